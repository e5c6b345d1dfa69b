/*
 * Reads XML text into a tree in one forward pass and looks elements up in it. One cursor is shared
 * by the whole recursion: each element call starts at its '<' and leaves the cursor after what it
 * consumed, so its parent goes on from there. Names lose their prefix while parsing, so lookups
 * compare local names. The pointers that lookups return belong to the tree and live only as long
 * as it does.
 */
#include "server/upnp/xml_reader.h"

#include <cstdint>
#include <string_view>

#include "shared/xml/xml_text.h"

namespace {

struct XmlParser {
  const std::string& text;
  size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  // Needs pos no greater than the text size, since compare throws beyond it; exactly at the end
  // the answer is false.
  bool at(std::string_view s) const { return text.compare(pos, s.size(), s) == 0; }
  // Moves past the next occurrence of s, or to the end when there is none.
  void skip_past(std::string_view s) {
    const size_t found = text.find(s, pos);
    pos = found == std::string::npos ? text.size() : found + s.size();
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skip_space(XmlParser& p) {
  while (!p.at_end() && is_space(p.text[p.pos])) ++p.pos;
}

void xml_skip_misc(XmlParser& p) {
  while (true) {
    skip_space(p);
    if (p.at("<!--"))
      p.skip_past("-->");
    else if (p.at("<?"))
      p.skip_past("?>");
    else if (p.at("<!DOCTYPE"))
      p.skip_past(">");
    else
      return;
  }
}

// The root has depth 0, so depth 200 is still entered and 201 is refused. Null means the start tag
// could not be read; once past it, the element is returned even if its content is cut short.
std::unique_ptr<XmlElement> xml_parse_element(XmlParser& p, int depth) {
  if (depth > kMaxXmlDepth || p.at_end() || p.text[p.pos] != '<') return nullptr;
  auto element = std::make_unique<XmlElement>();
  ++p.pos;
  const size_t name_start = p.pos;
  while (!p.at_end() && !is_space(p.text[p.pos]) && p.text[p.pos] != '>' && p.text[p.pos] != '/') ++p.pos;
  element->name = xml_local_name(p.text.substr(name_start, p.pos - name_start));

  while (true) {
    skip_space(p);
    if (p.at_end()) return nullptr;
    const char c = p.text[p.pos];
    if (c == '/') {
      p.pos += 2;
      return element;
    }
    if (c == '>') {
      ++p.pos;
      break;
    }
    const size_t attr_start = p.pos;
    while (!p.at_end() && p.text[p.pos] != '=' && !is_space(p.text[p.pos]) && p.text[p.pos] != '>') ++p.pos;
    const std::string attr_name = p.text.substr(attr_start, p.pos - attr_start);
    skip_space(p);
    // A name without '=' is dropped, and the loop goes on with whatever follows it.
    if (p.at_end() || p.text[p.pos] != '=') continue;
    ++p.pos;
    skip_space(p);
    if (p.at_end()) return nullptr;
    const char quote = p.text[p.pos];
    if (quote != '"' && quote != '\'') continue;
    const size_t close = p.text.find(quote, p.pos + 1);
    if (close == std::string::npos) return nullptr;
    // Names that match once the prefix is gone share one entry, and the later value wins.
    element->attributes[xml_local_name(attr_name)] =
        xml_unescape(p.text.substr(p.pos + 1, close - p.pos - 1));
    p.pos = close + 1;
  }

  while (true) {
    if (p.at_end()) return element;
    // The end tag's name is not compared: whichever comes next closes this element.
    if (p.at("</")) {
      p.skip_past(">");
      return element;
    }
    // CDATA is taken literally, without unescaping; when unterminated it runs to the end of the
    // text.
    if (p.at("<![CDATA[")) {
      p.pos += 9;
      const size_t end = p.text.find("]]>", p.pos);
      element->text += p.text.substr(p.pos, end == std::string::npos ? std::string::npos : end - p.pos);
      p.pos = end == std::string::npos ? p.text.size() : end + 3;
    } else if (p.at("<!--") || p.at("<?")) {
      xml_skip_misc(p);
    } else if (p.text[p.pos] == '<') {
      std::unique_ptr<XmlElement> child = xml_parse_element(p, depth + 1);
      // Keeps what was gathered so far; the caller resumes where the child stopped.
      if (!child) return element;
      element->children.push_back(std::move(child));
    } else {
      const size_t end = p.text.find('<', p.pos);
      const size_t stop = end == std::string::npos ? p.text.size() : end;
      element->text += xml_unescape(p.text.substr(p.pos, stop - p.pos));
      p.pos = stop;
    }
  }
}

}  // namespace

std::unique_ptr<XmlElement> xml_parse_document(const std::string& text) {
  XmlParser p{text};
  xml_skip_misc(p);
  return xml_parse_element(p, 0);
}

// Looks at direct children only; the first match wins, null when there is none.
const XmlElement* xml_child(const XmlElement& element, const std::string& name) {
  for (const auto& c : element.children)
    if (c->name == name) return c.get();
  return nullptr;
}

// A missing child and one without text both give an empty string.
std::string xml_child_text(const XmlElement& element, const std::string& name) {
  const XmlElement* c = xml_child(element, name);
  return c ? c->text : std::string();
}

std::vector<const XmlElement*> xml_children(const XmlElement& element, const std::string& name) {
  std::vector<const XmlElement*> out;
  for (const auto& c : element.children)
    if (c->name == name) out.push_back(c.get());
  return out;
}

// Appends to out without clearing it, each match before its own descendants.
void xml_find_all(const XmlElement& element, const std::string& name, std::vector<const XmlElement*>& out) {
  for (const auto& c : element.children) {
    if (c->name == name) out.push_back(c.get());
    xml_find_all(*c, name, out);
  }
}

// Cuts at the first colon: "s:Body" gives "Body".
std::string xml_local_name(const std::string& name) {
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}
