#pragma once
#include <string>
#include <vector>

#include "server/library/library_index.h"

namespace library {

// Format text of a track: "FLAC 24/96", "DSF DSD64", "M4A ALAC 16/44.1", "MP3".
std::string audio_format_label(const LibraryEntry& entry);
// Sets the label of every album that shares its title and artist with another.
void label_album_copies(std::unordered_map<uint64_t, Album>& albums);
// A label from the folder path parts that tell this album from the others of its group;
// same_format_only looks at the copies of the same format text only.
std::u16string copy_label(const Album& album, const std::vector<const Album*>& group,
                          bool same_format_only, const std::u16string& lower_title,
                          const std::u16string& lower_artist);
// One folder name without the disc marker, title and artist words it repeats.
std::u16string clean_copy_label(const std::u16string& component, const std::u16string& lower_title,
                                const std::u16string& lower_artist);
// Split at every '\' and '/', empty parts dropped.
std::vector<std::u16string> split_path_components(const std::string& path);
// The title, followed by " [label]" when the album has a label.
std::string album_display_title(const Album& album);

}  // namespace library
