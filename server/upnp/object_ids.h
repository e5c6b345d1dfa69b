#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "server/library/library_index.h"

// The ties between the library's 64-bit ids and ContentDirectory object ids.

// 16 lower-case hex digits, zero-padded.
std::string hex_id(uint64_t id);
using library::find_track;
// "F" for the only library folder, else "F" + hex_id.
std::string folder_object_id(const library::Index& index, uint64_t folder_id);
// "F" for a library folder, else folder_object_id of its parent.
std::string parent_object_id(const library::Index& index, const library::LibraryEntry& entry);
// The 16 characters as a base-16 number by the C library's rules; false unless there
// are exactly 16 and the conversion uses all of them.
bool parse_hex_id(std::string_view text, uint64_t& id);
