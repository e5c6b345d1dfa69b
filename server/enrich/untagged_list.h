#pragma once
#include <string>

#include "server/enrich/enrich_state.h"

// The one document the untagged-albums page shows: the offers from other copies, every
// untagged album with its lookup, candidates, copies and per-file preview, and the queue.
namespace enrich {

std::string untagged_albums_json();
bool file_in_album_folder(const library::Album& album, const std::string& name);

}  // namespace enrich
