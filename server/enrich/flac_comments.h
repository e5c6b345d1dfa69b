#pragma once
#include <string>
#include <vector>

#include "server/enrich/enrich_state.h"

// Tags for FLAC files: a copy with every metadata block but the old comment and padding, a
// new Vorbis comment that keeps the old one's vendor and comments, 8 KiB of padding, and
// the audio frames unchanged.
namespace enrich {

inline constexpr size_t kFlacPaddingBytes = 8192;
inline constexpr size_t kFlacCopyPieceBytes = 1048576;
inline constexpr const char* kOurVendor = "Orvane Lumetra Media Server";

void vorbis_comment_append(std::vector<std::string>& comments, const std::string& name, const std::string& value);
std::string build_vorbis_comment(const FilledTags& tags, const std::string& old_body);
bool rewrite_flac_comments(const std::string& source, const std::string& copy_path, const FilledTags& tags,
                           std::string& reason);

}  // namespace enrich
