#pragma once
#include <string>

// Copies of one album often differ only by a format or resolution word at the end of the
// title ("Album (24-96)", "Album [flac]", "Album - DSD64"); album comparisons drop them.
std::u16string strip_format_suffix(const std::u16string& title);
