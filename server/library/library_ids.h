#pragma once
#include <cstdint>
#include <string>

namespace library {

// The library's own FNV-1a offset basis; cache files and control points hold ids made
// with it, so it must never change.
inline constexpr uint64_t kIdOffsetBasis = 0x14650fb0739d0383ULL;
inline constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// FNV-1a 64 over the UTF-16LE bytes of the text as given; 0 becomes 1.
uint64_t hash_wide(const std::u16string& text);
// The id of a path: hash_wide of the lower-cased path. Letter case never changes it.
uint64_t path_id(const std::u16string& path);
uint64_t path_id(const std::string& utf8_path);
// 16 lower-case hex digits, zero-padded.
std::string format_id(uint64_t id);

}  // namespace library
