#pragma once
#include <string>

namespace library {

// The library's natural order of UTF-16 texts: runs of decimal digits compare by their
// value, other code units without regard to case. Texts that differ only in case or in
// leading zeros compare equal, so this is a strict weak ordering usable by std::sort.
// Negative, 0 or positive like strcmp.
int natural_compare(const std::u16string& a, const std::u16string& b);
inline bool natural_less(const std::u16string& a, const std::u16string& b) {
  return natural_compare(a, b) < 0;
}
// Equality without regard to letter case, code unit by code unit after lower-casing.
bool wide_iequal(const std::u16string& a, const std::u16string& b);
// Equality without regard to the case of ASCII letters only.
bool ascii_iequal(const std::u16string& a, const std::u16string& b);

}  // namespace library
