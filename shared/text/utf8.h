#pragma once
#include <string>

// Appends the UTF-8 bytes of one code point. The caller passes a Unicode scalar value
// (not a surrogate, at most U+10FFFF); anything else is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
