// Fuzz entry for the audio header and tag readers: the first byte picks the audio type
// and how much larger the directory listing claims the file to be; the rest is the file.
#include <cstddef>
#include <cstdint>

#include "server/library/audio_header.h"
#include "server/library/tag_reader.h"
#include "server/library/wav_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t type = (data[0] & 7) + 1;  // 1..8; 8 reads nothing
  const uint64_t claimed_extra = (data[0] >> 3) == 31 ? (1ULL << 40) : (data[0] >> 3) * 4096u;
  const uint8_t* image = data + 1;
  const size_t n = size - 1;
  library::MemoryTrackFile file(image, n);
  {
    library::AudioFacts facts;
    library::TrackTags tags;
    library::read_audio_header_from(file, type, n, facts, tags);
  }
  {
    // The listing's size may be larger than what can be read.
    library::AudioFacts facts;
    library::TrackTags tags;
    library::read_audio_header_from(file, type, n + claimed_extra, facts, tags);
  }
  library::TrackTags tags;
  library::parse_vorbis_comments(image, n, tags);
  library::read_riff_info_tags(image, n, tags);
  return 0;
}
