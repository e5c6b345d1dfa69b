#pragma once
#include <map>
#include <string>

// Plain-text XML helpers shared by the SOAP, DIDL-Lite, GENA and description code.
// None of them parses XML: they scan text, which is all the control messages need.

// Replaces & < > and " by their entities; every other byte (the apostrophe too) is copied.
std::string xml_escape(const std::string& text);
// Replaces the five named entities and numeric character references in one left-to-right
// pass; anything that is not a valid reference stays as written.
std::string xml_unescape(const std::string& text);
// The raw value of attribute `name` in the text of a start tag; empty when absent.
std::string xml_attribute(const std::string& tag_text, const std::string& name);
// The raw inner text of the first element `name`; empty when absent or self-closing.
std::string xml_element_text(const std::string& text, const std::string& name);
// Argument name to unescaped text for each plain <Name>...</Name> element of a SOAP body.
std::map<std::string, std::string> parse_soap_args(const std::string& body);
