#include "server/enrich/covers.h"

// Covers come from the web or from files; until that is here, nothing is offered and a
// fetch says so.
namespace enrich {

bool fetch_cover_image(const std::string&, const std::string&, CoverImage&, std::string& message) {
  message = "cover pictures cannot be fetched yet";
  return false;
}

bool save_album_cover(const std::string&, const std::string&, std::string& message) {
  message = "cover pictures cannot be fetched yet";
  return false;
}

std::vector<LocalOffer> local_offers(const library::Index&, const std::vector<UntaggedAlbum>&) { return {}; }

void album_now(const library::Index&, const UntaggedAlbum&, std::string& cover_now, std::string& genre_now) {
  cover_now.clear();
  genre_now.clear();
}

}  // namespace enrich
