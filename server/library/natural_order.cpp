#include "server/library/natural_order.h"

#include "server/library/text_convert.h"

namespace library {

namespace {

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

int natural_compare(const std::u16string& a, const std::u16string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    bool da = is_digit(a[i]), db = is_digit(b[j]);
    if (da && db) {
      // Compare the runs by value: strip leading zeros, then length, then digits.
      size_t ei = i, ej = j;
      while (ei < a.size() && is_digit(a[ei])) ++ei;
      while (ej < b.size() && is_digit(b[ej])) ++ej;
      size_t si = i, sj = j;
      while (si < ei && a[si] == u'0') ++si;
      while (sj < ej && b[sj] == u'0') ++sj;
      size_t la = ei - si, lb = ej - sj;
      if (la != lb) return la < lb ? -1 : 1;
      for (; si < ei; ++si, ++sj) {
        if (a[si] != b[sj]) return a[si] < b[sj] ? -1 : 1;
      }
      i = ei;
      j = ej;
      continue;
    }
    // A digit run ranks as the code unit '0' against any other character, which keeps
    // the order total over the texts' token sequences.
    char16_t ca = da ? u'0' : lower_code_unit(a[i]);
    char16_t cb = db ? u'0' : lower_code_unit(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool wide_iequal(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_code_unit(a[i]) != lower_code_unit(b[i])) return false;
  }
  return true;
}

bool ascii_iequal(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  auto low = [](char16_t c) -> char16_t { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

}  // namespace library
