/*
 * Turns a picture from the web or a music folder into a JPEG of limited size, keeps the latest one
 * per album in memory, and saves it as the album's cover. Saving goes through the same fetch as
 * showing, so a cover the user has just looked at is normally not fetched twice. The second half
 * compares untagged albums with their copies in the library and works out which covers and genres
 * could be taken over; it only reads, and apply_local_offers does the writing. The cache has its
 * own mutex, while the enrich state is read under the caller's lock.
 */
#include "server/enrich/covers.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/fs/files.h"
#include "platform/fs/local_file.h"
#include "platform/fs/writable_file.h"
#include "platform/images/images.h"
#include "server/base/server_log.h"
#include "server/enrich/cover_names.h"
#include "server/enrich/web_fetch.h"
#include "server/library/folder_walk.h"
#include "server/library/library_scanner.h"
#include "server/library/library_state.h"
#include "server/library/music_folders.h"
#include "shared/log/process_log.h"

namespace enrich {
namespace {

constexpr const char* kCategory = "enrich";
constexpr uint64_t kMaxLocalBytes = 26214400;  // 25 MiB, as for downloads
// A JPEG above this size is encoded again even when its sides are within the limit.
constexpr size_t kPassThroughBytes = 1048576;
constexpr int kJpegQuality = 92;
constexpr const char* kTempSuffix = ".orvanetmp";

// Holds one image per album; its source is compared on a hit, so choosing another picture replaces
// the entry instead of adding one. The mutex guards the map.
struct CoverCache {
  std::mutex mutex;
  std::map<std::string, CoverImage> images;  // by album key
};
CoverCache& cover_cache() {
  // Never deleted, so no destructor runs at exit while another thread may still be using the
  // cache.
  static auto* c = new CoverCache;
  return *c;
}

bool info_on() { return log_enabled() && log_info_on(); }

std::string with_detail(const char* text, const platform::ImageError& e) {
  return e.detail.empty() ? std::string(text) : std::string(text) + " (" + e.detail + ")";
}

// Tells data that is no image at all from an image that is damaged or can't be handled, since the
// user can act on the difference.
std::string decode_failure_text(const platform::ImageError& e) {
  if (e.failure == platform::ImageFailure::kNotAnImage) return with_detail("not an image the server can read", e);
  return with_detail("the image can't be decoded", e);
}

// The whole of a local picture file; false with the message when it cannot be had. Only
// regular files inside the music folders are read, whatever links led there: the image
// route is open to any page a user visits, and anything else answers as missing so that
// it tells nothing of the rest of the disk.
bool read_local_picture(const std::string& source, std::string& bytes, std::string& message) {
  const std::string missing = "file not found: " + source;
  const std::vector<std::string> folders = library::real_music_folders(*library::library_snapshot());
  platform::LocalOpenFailure why = platform::LocalOpenFailure::kNone;
  int error = 0;
  uint64_t size = 0;
  std::string real;
  if (!platform::real_path(source, real) || !library::inside_folders(real, folders)) {
    message = missing;
    return false;
  }
  const int fd = platform::open_regular_file(real, why, error, &size);
  if (fd < 0) {
    message = missing;
    return false;
  }
  // The path may have been swapped for a link since it was resolved: what the handle
  // reads is what counts.
  std::string opened;
  if (!platform::local_file_real_path(fd, opened) || !library::inside_folders(opened, folders)) {
    platform::local_file_close(fd);
    message = missing;
    return false;
  }
  // Checked before the buffer is allocated. Exactly 26214400 bytes still passes; one more is
  // refused.
  if (size == 0 || size > kMaxLocalBytes) {
    platform::local_file_close(fd);
    message = "not an image file (or larger than 25 MB)";
    return false;
  }
  bytes.assign(size, '\0');
  size_t done = 0;
  // A read may return fewer bytes than asked, so done serves as both file offset and buffer
  // position. An error or early end leaves the loop and is caught by the total below.
  while (done < bytes.size()) {
    const long n = platform::local_file_read_at(fd, done, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  platform::local_file_close(fd);
  if (done != bytes.size()) {
    bytes.clear();
    message = "could not read " + source;
    return false;
  }
  return true;
}

// Rounds to the nearest pixel and never gives 0: a side of 1 at factor 1/3 is 0.83 after adding
// the half, cut to 0, and returned as 1.
uint32_t scaled_side(uint32_t side, double factor) {
  const uint32_t n = static_cast<uint32_t>(side * factor + 0.5);
  return n ? n : 1;
}

// True only when exactly one album of the list has tracks in the folder; a folder that was not
// counted gives false.
bool folder_is_exclusive(const std::map<uint64_t, size_t>& users, uint64_t folder) {
  auto it = users.find(folder);
  return it != users.end() && it->second == 1;
}

std::string leaf_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The most frequent first genre of the copy's own tags; the earliest to reach a count wins.
std::string copy_genre(const UntaggedAlbum& copy) {
  // Rock, Pop, Pop, Rock gives Pop: it reaches 2 first, and Rock's later 2 is not greater. Genres
  // that the server filled in are skipped, so only the files' own tags are passed on to other
  // albums.
  std::map<std::string, int> counts;
  std::string choice;
  int best = 0;
  for (const auto& t : copy.tracks) {
    if (t.tags.genres.empty() || (t.filled_fields & kFilledGenres) || is_placeholder_genre(t.tags.genres.front()))
      continue;
    const int n = ++counts[t.tags.genres.front()];
    if (n > best) {
      best = n;
      choice = t.tags.genres.front();
    }
  }
  return choice;
}

}  // namespace

// Decodes the picture in full even if its bytes may be passed on, because the size and the clean
// flag come from decoding. On failure image is untouched and error says why; image.source is left
// to the caller.
bool load_cover_image(const std::string& bytes, uint32_t max_side, CoverImage& image, std::string& error) {
  if (bytes.empty()) {
    error = "no image";
    return false;
  }
  platform::RgbImage pixels;
  platform::ImageError e;
  bool clean = false;
  platform::ImageHeader header;
  if (!platform::read_image_header(bytes, header, e) ||
      !platform::decode_image(bytes, kCoverMaxPixels, pixels, clean, e)) {
    error = decode_failure_text(e);
    return false;
  }
  const uint32_t longer = std::max(pixels.width, pixels.height);
  // A JPEG that decoded whole and without corrections may go on as it is.
  std::string full;
  // Other formats, and JPEGs that needed corrections, are encoded anew from the decoded pixels, so
  // what goes out is a whole JPEG.
  if (header.format == platform::ImageFormat::kJpeg && clean) {
    full = bytes;
  } else if (!platform::encode_jpeg(pixels, kJpegQuality, full, e)) {
    error = with_detail("the cover can't be encoded as JPEG", e);
    return false;
  }
  // Both limits must hold: a small picture with too many bytes goes on to be encoded again.
  if (longer <= max_side && full.size() <= kPassThroughBytes) {
    image.jpeg = std::move(full);
    image.width = pixels.width;
    image.height = pixels.height;
    return true;
  }
  // With max_side 1000, a 3000 x 2000 picture has factor 1/3 and becomes 1000 x 667. The factor
  // stays 1 when only the byte size was too large, so pictures are not enlarged.
  const double factor = longer > max_side ? static_cast<double>(max_side) / longer : 1.0;
  const uint32_t w = scaled_side(pixels.width, factor), h = scaled_side(pixels.height, factor);
  platform::RgbImage scaled;
  // The sides were already copied into w and h, so moving pixels away here loses nothing that is
  // needed later.
  if (w == pixels.width && h == pixels.height) {
    scaled = std::move(pixels);
  } else if (!platform::scale_image(pixels, w, h, scaled, e)) {
    error = with_detail("the cover can't be scaled", e);
    return false;
  }
  std::string jpeg;
  if (!platform::encode_jpeg(scaled, kJpegQuality, jpeg, e)) {
    error = with_detail("the cover can't be encoded as JPEG", e);
    return false;
  }
  image.jpeg = std::move(jpeg);
  image.width = w;
  image.height = h;
  return true;
}

// Answers from the cache when the album's last picture came from the same source. The lock is not
// held while fetching and decoding, so a slow site doesn't block other albums; two requests at
// once may both fetch, and the later one to finish stays in the cache. Failures are not stored, so
// the next request tries again.
bool fetch_cover_image(const std::string& album_key, const std::string& source, CoverImage& image,
                       std::string& message) {
  CoverCache& cache = cover_cache();
  {
    std::lock_guard<std::mutex> lk(cache.mutex);
    auto it = cache.images.find(album_key);
    if (it != cache.images.end() && it->second.source == source) {
      image = it->second;
      return true;
    }
  }
  std::string bytes;
  if (source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0) {
    WebResponse response;
    std::string error;
    if (!fetch_image(source, response, error)) {
      message = "image not fetched: " + error;
      return false;
    }
    bytes = std::move(response.body);
    if (info_on())
      log_line(kLogInfo, kCategory,
               "cover image fetched: " + source + " (" + std::to_string(bytes.size()) + " bytes)");
  } else if (!read_local_picture(source, bytes, message)) {
    return false;
  }
  CoverImage converted;
  if (!load_cover_image(bytes, kCoverMaxSide, converted, message)) return false;
  // Must be the string as requested, since the lookup above compares it with the next request.
  converted.source = source;
  {
    std::lock_guard<std::mutex> lk(cache.mutex);
    cache.images[album_key] = converted;
  }
  image = std::move(converted);
  return true;
}

// Writes the JPEG to a temporary file and then puts it in place of the target, so a failed write
// leaves the existing cover as it was.
bool save_album_cover(const std::string& album_key, const std::string& source, std::string& message) {
  std::string folder;
  if (!album_folder(album_key, folder)) {
    message = "the album is no longer in the library";
    return false;
  }
  CoverImage image;
  if (!fetch_cover_image(album_key, source, image, message)) return false;
  const std::string target = folder + "/" + kCoverFileName;
  // Kept in the album's own folder, so that replacing the target does not have to cross file
  // systems.
  const std::string temp = target + kTempSuffix;
  // Made anew, never through whatever is already at the temporary path (a link planted
  // there would send the write elsewhere).
  std::remove(temp.c_str());
  platform::WritableFile out;
  if (!out.create_new(temp)) {
    message = "can't write in " + folder + " (error " + std::to_string(out.last_error()) + ")";
    return false;
  }
  // Synced before the replacement, so that the new name doesn't come to stand for data not yet on
  // disk.
  const bool written = out.write_at(0, image.jpeg.data(), image.jpeg.size()) && out.sync();
  // Closed in a statement of its own, so that the handle is released even when writing failed.
  const bool closed = out.close();
  if (!written || !closed || !platform::replace_file(temp, target, true)) {
    std::remove(temp.c_str());
    message = "could not save " + target;
    return false;
  }
  // Comes after the replacement, so a failed save doesn't cost the album a cover stored under
  // another spelling.
  remove_other_case_variants(folder, kCoverFileName);
  const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
  if (info_on()) log_line(kLogInfo, kCategory, "cover saved: " + target + " (" + size + ") from " + source);
  library::request_library_scan();
  message = "saved " + target + " (" + std::to_string(image.width) + " x " + std::to_string(image.height) + " px)";
  return true;
}

// Gives each album at most one cover offer and one genre offer, from the first suitable copy with
// the same matchKey. It reads enrich_state() without locking, so the caller must hold
// enrich_mutex(). The ids, "cover:" or "genre:" and the album key, are what apply_local_offers and
// reject_local_offers take back.
std::vector<LocalOffer> local_offers(const library::Index& index, const std::vector<UntaggedAlbum>& list) {
  std::map<uint64_t, size_t> users;  // folder id -> albums of the list with tracks in it
  std::map<std::string, std::vector<const UntaggedAlbum*>> groups;
  for (const auto& a : list) {
    for (uint64_t f : a.folderIds) ++users[f];
    // The groups point into list, which must not change while the offers are built.
    groups[a.matchKey].push_back(&a);
  }
  const EnrichState& state = enrich_state();
  std::vector<LocalOffer> offers;
  for (const auto& a : list) {
    auto rec = state.albumLookups.find(a.key);
    const bool cover_refused = rec != state.albumLookups.end() && rec->second.coverRefused;
    const bool genre_refused = rec != state.albumLookups.end() && rec->second.genreRefused;

    // The folders that would receive a cover: those that belong to this album alone and have none
    // yet. A picture put in a shared folder would also show up for the other albums there.
    std::vector<const library::LibraryEntry*> targets;
    for (uint64_t f : a.folderIds) {  // std::set: ascending
      if (!folder_is_exclusive(users, f)) continue;
      const library::LibraryEntry* folder = library::find_track(index, f);
      if (folder && !library::find_cover_art(index, *folder).holder) targets.push_back(folder);
    }
    bool want_cover = !targets.empty() && !cover_refused;
    // One track with any genre is enough to rule out a genre offer.
    bool all_without_genre = true;
    for (const auto& t : a.tracks)
      if (!t.tags.genres.empty()) all_without_genre = false;
    bool want_genre = all_without_genre && !genre_refused;
    if (!want_cover && !want_genre) continue;

    LocalOffer base;
    base.album = a.album.title + " - " + a.album.artist;
    base.folder = a.album.folder_path;
    album_now(index, a, base.coverNow, base.genreNow);

    for (const UntaggedAlbum* copy : groups[a.matchKey]) {
      if (!want_cover && !want_genre) break;
      if (copy == &a) continue;
      // A copy that shares even one folder with another album is passed over, since the cover
      // found there might not be its own.
      bool exclusive = true;
      for (uint64_t f : copy->folderIds)
        if (!folder_is_exclusive(users, f)) exclusive = false;
      if (!exclusive) continue;

      if (want_cover) {
        for (uint64_t f : copy->folderIds) {
          const library::LibraryEntry* folder = library::find_track(index, f);
          if (!folder) continue;
          const library::CoverArt art = library::find_cover_art(index, *folder);
          if (!art.holder) continue;
          // Copied rather than moved, because base may be needed again for the genre offer.
          LocalOffer o = base;
          o.id = "cover:" + a.key;
          o.coverSource = *art.holder;
          o.hasCoverSource = true;
          // Anything but png is named jpg. The extension matters because apply_local_offers copies
          // the bytes without converting them.
          o.coverExt = art.extension == "png" ? "png" : "jpg";
          for (const auto* t : targets) o.targets.push_back(t->path + "/cover." + o.coverExt);
          // For a folder this is the picture file that will be read; for a track it is the audio
          // file, and the picture comes from coverSource instead.
          o.from = art.holder->is_folder ? art.holder->extras.get().cover_path : art.holder->path;
          offers.push_back(std::move(o));
          want_cover = false;
          break;
        }
      }
      // Separate from the cover search, so the cover may come from one copy and the genre from a
      // later one.
      if (want_genre) {
        std::string genre = copy_genre(*copy);
        if (!genre.empty()) {
          LocalOffer o = base;
          o.id = "genre:" + a.key;
          o.from = copy->album.folder_path;
          o.genre = std::move(genre);
          o.genreTracks = a.tracks;
          offers.push_back(std::move(o));
          want_genre = false;
        }
      }
    }
  }
  return offers;
}

// Describes what the album shows at present: the cover of its first folder that has one and the
// genre of its first track that has one. Both stay empty when nothing is found.
void album_now(const library::Index& index, const UntaggedAlbum& album, std::string& cover_now,
               std::string& genre_now) {
  cover_now.clear();
  genre_now.clear();
  for (uint64_t f : album.folderIds) {
    const library::LibraryEntry* folder = library::find_track(index, f);
    if (!folder) continue;
    const library::CoverArt art = library::find_cover_art(index, *folder);
    if (!art.holder) continue;
    cover_now = art.holder->is_folder ? leaf_of(art.holder->extras.get().cover_path) : "embedded in the tracks";
    break;
  }
  for (const auto& t : album.tracks) {
    if (t.tags.genres.empty()) continue;
    genre_now = t.tags.genres.front();
    // The note sets a genre from the server's own records apart from one stored in the file.
    if (t.filled_fields & kFilledGenres) genre_now += " (filled in by the server)";
    break;
  }
}

}  // namespace enrich
