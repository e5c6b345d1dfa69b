#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/enrich/web_fetch.h"
#include "server/library/library_index.h"

struct XmlElement;

// Completing an untagged album from the MusicBrainz database: the two jobs the enrichment
// worker runs, and the reading of the service's XML answers.
namespace enrich {

inline constexpr int kMusicBrainzTimeoutMs = 20000;
inline constexpr uint64_t kMusicBrainzMaxBytes = 8388608;  // 8 MiB
inline constexpr int kMusicBrainzSpacingMs = 2000;
inline constexpr int kMusicBrainzPauseSeconds = 600;
inline constexpr size_t kMaxDiscCandidates = 15;
inline constexpr int kMinSearchScore = 80;
inline constexpr int kLengthSlackMs = 3000;

struct ReleaseTrack {
  std::string title, artist;
  int32_t lengthMs = 0;
  int32_t position = 0;
  int32_t medium = 0;
  std::vector<std::string> composers;
};

struct MusicBrainzRelease {
  std::string id, title, artist, date, year, country, label, barcode;
  int mediumCount = 0;
  std::vector<ReleaseTrack> tracks;
};

// The service root the requests are made under ("https://musicbrainz.org/ws/2/").
void set_musicbrainz_base(const std::string& url);

void lookup_album_job(const std::string& album_key);
void fetch_release_job(const std::string& album_key, const std::string& release_id);

WebResponse musicbrainz_get(const std::string& url);
// The disc's table of contents from CD-format tracks numbered 1..n; empty when none.
std::string disc_toc(const std::vector<library::LibraryEntry>& tracks);
MusicBrainzRelease parse_release_xml(const XmlElement& release);
std::string artist_credit_text(const XmlElement* credit);
std::vector<ReleaseTrack> select_release_tracks(const MusicBrainzRelease& release,
                                                const std::vector<library::LibraryEntry>& files);
bool lengths_agree(const std::vector<ReleaseTrack>& tracks, const std::vector<library::LibraryEntry>& files);
std::string search_term_quote(const std::string& text);

// Tests run the rate rule on their own clock: now in ms and a sleep.
void set_musicbrainz_clock_for_tests(int64_t (*now_ms)(), void (*sleep_ms)(int64_t));

}  // namespace enrich
