#pragma once
#include <string>

// Completing an untagged album from the MusicBrainz database: the two jobs the enrichment
// worker runs.
namespace enrich {

// Finds candidate releases for the album (by its disc's table of contents, else by text).
void lookup_album_job(const std::string& album_key);
// Fetches the chosen release and stores a per-file preview of filled-in tags.
void fetch_release_job(const std::string& album_key, const std::string& release_id);

}  // namespace enrich
