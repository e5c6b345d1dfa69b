#pragma once
#include <map>
#include <string>
#include <string_view>

// Plain-text XML helpers shared by the SOAP, DIDL-Lite, GENA and description code.
// None of them parses XML: they scan text, which is all the control messages need.

// A control byte that XML does not allow anywhere (all below 0x20 but tab, LF and CR).
constexpr bool xml_forbidden_byte(char c) {
  return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
}
// Replaces & < > and " by their entities and leaves out the bytes XML forbids; every
// other byte (the apostrophe too) is copied.
std::string xml_escape(const std::string& text);
// The same, appended to out.
void xml_escape_append(std::string& out, std::string_view text);
// "<name attributes>escaped value</name>" appended to out.
void xml_element_append(std::string& out, std::string_view name, std::string_view value,
                        std::string_view attributes = {});
// Replaces the five named entities and numeric character references in one left-to-right
// pass; anything that is not a valid reference stays as written.
std::string xml_unescape(const std::string& text);
// The raw value of attribute `name` in the text of a start tag; empty when absent.
std::string xml_attribute(const std::string& tag_text, const std::string& name);
// The raw inner text of the first element `name`; empty when absent or self-closing.
std::string xml_element_text(const std::string& text, const std::string& name);
// How the two programs read the argument elements of a SOAP body.
struct SoapArgumentRules {
  // <Name attr="..."> is an argument too, and <Name /> one with an empty value.
  bool attributes = false;
  // An unprefixed element of this name wraps the arguments: its children are read, not its text.
  std::string_view wrapper;
};
// Argument name to unescaped text for each unprefixed element of a SOAP body, in one pass
// over the body whatever it holds. A later element of a name replaces an earlier one;
// the elements inside an argument are part of its text, not arguments of their own.
std::map<std::string, std::string> soap_argument_values(const std::string& body, const SoapArgumentRules& rules);
// The renderer's form: each plain <Name>...</Name> element.
std::map<std::string, std::string> parse_soap_args(const std::string& body);
