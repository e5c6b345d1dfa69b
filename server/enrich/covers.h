#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/enrich/enrich_state.h"
#include "server/library/library_index.h"

// Cover pictures for untagged albums: fetched from a URL or a local file, converted to a
// JPEG of at most 1000 pixels on its longer side, saved as Cover.jpg; and the covers and
// genres that other copies of an album in the library offer.
namespace enrich {

inline constexpr uint32_t kCoverMaxSide = 1000;
inline constexpr const char* kCoverFileName = "Cover.jpg";
// Pictures declaring more pixels are refused before they are decoded.
inline constexpr uint64_t kCoverMaxPixels = 50000000;

struct CoverImage {
  std::string source;
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct LocalOffer {
  std::string id;      // "cover:" or "genre:" + the receiving album's key
  std::string album;   // title - artist
  std::string folder;
  std::vector<std::string> targets;  // cover files to create
  library::LibraryEntry coverSource;  // folder with a cover file, or track with a picture
  bool hasCoverSource = false;
  std::string coverExt;
  std::string from;
  std::string genre;
  std::vector<library::LibraryEntry> genreTracks;
  std::string coverNow;
  std::string genreNow;
};

// Decodes the picture whole and hands back a JPEG of at most `max_side` pixels on its
// longer side (without `source`); a clean JPEG that fits and is at most 1 MiB is kept byte
// for byte.
bool load_cover_image(const std::string& bytes, uint32_t max_side, CoverImage& image, std::string& error);
bool fetch_cover_image(const std::string& album_key, const std::string& source, CoverImage& image,
                       std::string& message);
bool save_album_cover(const std::string& album_key, const std::string& source, std::string& message);
// Callers hold enrich_mutex().
std::vector<LocalOffer> local_offers(const library::Index& index, const std::vector<UntaggedAlbum>& list);
void album_now(const library::Index& index, const UntaggedAlbum& album, std::string& cover_now,
               std::string& genre_now);

}  // namespace enrich
