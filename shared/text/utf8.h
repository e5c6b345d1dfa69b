#pragma once
#include <cstddef>
#include <string>

// Appends the UTF-8 bytes of one code point. The caller passes a Unicode scalar value
// (not a surrogate, at most U+10FFFF); anything else is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp);
// The length of the well-formed sequence at `i` and its value in `cp`; 0 when the bytes
// there are malformed (a stray continuation, an overlong form, a surrogate, a value past
// U+10FFFF or a cut sequence).
size_t decode_utf8(const std::string& text, size_t i, char32_t& cp);
// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(const std::string& text);

// True when the text holds a C0 control byte or DEL: such text is refused wherever a name
// or path is taken from a form (it would tear lines in the ini file and logs apart).
bool has_control_byte(const std::string& text);
