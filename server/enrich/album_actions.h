#pragma once
#include <string>
#include <vector>

#include "server/enrich/covers.h"

// What the untagged-albums page may do to an album: look it up, choose a release or a
// tagged copy, discard the lookup, apply or refuse what other copies offer, and show a
// cover. Each answers ok and a message for the page.
namespace enrich {

bool queue_album_lookup(const std::string& key, std::string& message);
bool choose_release(const std::string& key, const std::string& choice, std::string& message);
bool discard_album_lookup(const std::string& key, std::string& message);
bool apply_local_offers(const std::vector<std::string>& ids, std::string& message);
bool reject_local_offers(const std::vector<std::string>& ids, std::string& message);
bool untagged_cover_image(const std::string& key, const std::string& source, CoverImage& image,
                          std::string& message);

}  // namespace enrich
