#pragma once
#include <cstdint>
#include <string>

// Text rules shared by the programs' ini readers.

// True for exactly "1", "true", "yes" and "on" (case-sensitive, whole text).
bool parse_ini_bool(const std::string& text);
// Removes blanks, tabs, CR and LF at both ends.
std::string trim_whitespace(const std::string& text);
// Lenient decimal: leading blanks, an optional sign, digits up to the first other
// character; no digits give 0. Values beyond 32 bits saturate.
int32_t parse_lenient_int(const std::string& text);
// Removes CR and LF from a value about to be written as one ini line, so that no value
// can add a line (and with it a key) of its own.
std::string ini_single_line(const std::string& value);

// One line of an ini file as the readers take it, blanks trimmed: a section header gives its
// name (to the end of the line when ']' is missing), key=value its key and value; blank
// lines, comments (# or ;) and lines without '=' are Other.
enum class IniLine { Other, Section, Entry };
IniLine parse_ini_line(const std::string& raw, std::string& name, std::string& value);
