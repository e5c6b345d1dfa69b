#pragma once
#include <string>
#include <vector>

#include "server/enrich/enrich_state.h"

// Tags for WAV and AIFF files: an ID3v2.4 tag in a chunk of its own at the end of a copy
// of the file, the container's size raised to match. Audio and chunks stay where they are.
namespace enrich {

std::string build_id3v2_tag(const FilledTags& tags);
// One UTF-8 text frame; nothing when every value is empty.
void id3_text_frame(std::string& body, const char* id, const std::vector<std::string>& values);
// Checks the source, copies it to `copy_path` and appends the chunk there. On failure the
// reason is set; a copy made by then is left for the caller to delete.
bool add_id3_chunk(const std::string& source, const std::string& copy_path, bool is_aiff, const std::string& tag,
                   std::string& reason);

}  // namespace enrich
