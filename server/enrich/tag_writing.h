#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/enrich/enrich_state.h"
#include "server/library/library_index.h"

// Turns an album's preview into lasting tags: "use" keeps them as filled-in tags of the
// server; "write" also writes them into the WAV, AIFF and FLAC files, on a thread of its
// own, through a copy that replaces each file whole.
namespace enrich {

struct TagWriteItem {
  std::string path;
  uint64_t size = 0;
  uint64_t lastWrite = 0;
  uint32_t format = 0;  // library audio type: WAV, FLAC or AIFF
  FilledTags tags;
};

struct TagWriteJob {
  std::string albumKey;
  std::vector<TagWriteItem> items;
};

inline constexpr const char* kTagCopySuffix = ".orvanetags.tmp";

bool use_filled_tags(const std::string& album_key, bool write, std::string& message);
void tag_write_job(TagWriteJob job);
bool can_write_tags(const library::LibraryEntry& entry, std::string& reason);
bool write_tags_to_file(const TagWriteItem& item, std::string& reason);

}  // namespace enrich
