#include "server/enrich/musicbrainz.h"

#include "server/enrich/enrich_state.h"

namespace enrich {

void lookup_album_job(const std::string& album_key) {
  set_album_status(album_key, kStatusFailed, "MusicBrainz lookups are not available yet");
}

void fetch_release_job(const std::string& album_key, const std::string&) {
  set_album_status(album_key, kStatusFailed, "MusicBrainz lookups are not available yet");
}

}  // namespace enrich
