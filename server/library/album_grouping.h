#pragma once
#include <cstdint>
#include <string>

#include "server/library/library_index.h"

namespace library {

inline constexpr const char* kVariousArtists = "Various Artists";

// Groups the tracks of an index whose entries are complete into albums, labels the
// copies, orders the albums and fills the tag views. Replaces albums, album_order and
// views whole.
void build_library_index(Index& index);

// The disc number a "CD1" / "Disc 2 of 3" / "Title (Disc 2)" marker in the name gives,
// 0 when there is none; remainder (optional) receives the name without the marker.
int disc_folder_match(const std::u16string& name, std::u16string* remainder);
// Trims space, tab and "-_,.:;()[]{}" from both ends.
std::u16string trim_label_punct(const std::u16string& text);
// The first four bytes of a date when they are ASCII digits, else empty.
std::string year_of_date(const std::string& date);
// The first artist shared (without regard to case) by every track of the album, in the
// first track's spelling; empty when any track has none or they differ.
std::string common_first_artist(const Index& index, const Album& album, bool album_artists);

// Id of an album: its lower-cased title and the album folder's id.
uint64_t album_id(const std::u16string& title, uint64_t album_folder_id);

}  // namespace library
