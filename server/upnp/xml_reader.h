#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

// A small, lenient, non-validating XML reader for web service answers. It never fails:
// a document it cannot read gives no tree, damage inside one shortens the tree.

struct XmlElement {
  std::string name;                               // local name, prefix removed
  std::map<std::string, std::string> attributes;  // local names to decoded values
  std::vector<std::unique_ptr<XmlElement>> children;
  std::string text;  // character data directly inside, in document order
};

// Elements nested deeper than this are not entered; the recursion stays bounded.
inline constexpr int kMaxXmlDepth = 200;

std::unique_ptr<XmlElement> xml_parse_document(const std::string& text);
const XmlElement* xml_child(const XmlElement& element, const std::string& name);
std::string xml_child_text(const XmlElement& element, const std::string& name);
std::vector<const XmlElement*> xml_children(const XmlElement& element, const std::string& name);
// Every descendant with that name, depth first in document order, the element itself excluded.
void xml_find_all(const XmlElement& element, const std::string& name, std::vector<const XmlElement*>& out);
std::string xml_local_name(const std::string& name);
