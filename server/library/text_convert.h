#pragma once
#include <string>

#include "shared/text/utf8.h"  // is_valid_utf8

// Conversions between the library's UTF-8 records and UTF-16 texts. Both convert the
// whole length, embedded NULs included; malformed input becomes U+FFFD, never an error.
std::u16string utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::u16string& text);

// Simple lower-case mapping of one UTF-16 code unit; never changes the text's length.
char16_t lower_code_unit(char16_t c);
// Lower-cases the text in place over its whole length and hands it back.
std::u16string& lower_case_wide(std::u16string& text);
// utf8_to_wide followed by lower_case_wide.
std::u16string to_lower_wide(const std::string& text);
