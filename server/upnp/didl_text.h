#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// DIDL-Lite text written either as it is or already escaped for the inside of an XML
// element, the Result of a SOAP answer: a page goes into its envelope in one pass instead
// of being escaped a second time there, tens of kilobytes of markup every few bytes.

// Markup in both forms: written as given, and with & < > " as entities.
struct Markup {
  std::string_view plain;
  std::string_view escaped;
};

// A markup literal whose escaped form the compiler makes.
template <size_t N>
struct MarkupText {
  char plain[N] = {};
  char escaped[6 * N] = {};  // "&quot;" is the longest entity
  size_t plainSize = 0;
  size_t escapedSize = 0;

  consteval MarkupText(const char (&text)[N]) { add(std::string_view(text, N - 1)); }
  consteval MarkupText(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    add(a);
    add(b);
    add(c);
    add(d);
  }
  constexpr operator Markup() const { return {{plain, plainSize}, {escaped, escapedSize}}; }

 private:
  consteval void add(std::string_view text) {
    for (char c : text) {
      plain[plainSize++] = c;
      const std::string_view entity = c == '&'   ? "&amp;"
                                      : c == '<' ? "&lt;"
                                      : c == '>' ? "&gt;"
                                      : c == '"' ? "&quot;"
                                                 : std::string_view();
      if (entity.empty())
        escaped[escapedSize++] = c;
      else
        for (char e : entity) escaped[escapedSize++] = e;
    }
  }
};

struct ElementMarkup {
  Markup open;
  Markup close;
};

// "<name attributes>" and "</name>" of an element.
template <size_t N, size_t A = 1>
struct ElementText {
  MarkupText<N + A + 1> open;
  MarkupText<N + 3> close;

  consteval ElementText(const char (&name)[N]) : ElementText(name, "") {}
  consteval ElementText(const char (&name)[N], const char (&attributes)[A])
      : open("<", std::string_view(name, N - 1), std::string_view(attributes, A - 1), ">"),
        close("</", std::string_view(name, N - 1), ">", "") {}
  constexpr operator ElementMarkup() const { return {open, close}; }
};
template <size_t N>
ElementText(const char (&)[N]) -> ElementText<N, 1>;

class DidlText {
 public:
  // `escaped`: for the inside of an XML element; every text is then escaped twice.
  DidlText(std::string& out, bool escaped) : out_(out), escaped_(escaped) {}

  bool escaped() const { return escaped_; }
  std::string& out() { return out_; }

  void markup(const Markup& m) { out_.append(escaped_ ? m.escaped : m.plain); }
  // Text without & < > or " (digits, fixed path pieces), the same in both forms.
  void raw(std::string_view text) { out_.append(text); }
  // A variable text, escaped.
  void text(std::string_view value);
  // "<name attributes>value</name>", or nothing for an empty value.
  void element(const ElementMarkup& e, std::string_view value) {
    if (value.empty()) return;
    markup(e.open);
    text(value);
    markup(e.close);
  }
  void number(uint64_t value);
  // 16 lower-case hex digits, zero-padded.
  void hex16(uint64_t value);
  // DIDL text made in its plain form elsewhere.
  void didl(std::string_view plain);

 private:
  std::string& out_;
  bool escaped_;
};
