/*
 * Carries out the album page's requests against the shared enrich state, which is read and changed
 * under enrich_mutex(). Lookups and release fetches are only marked as queued here and handed to
 * the job queue; choosing a tagged copy, discarding, and applying or refusing offers are finished
 * within the call. A record's status is the gate between the two: while it is queued or busy, a
 * new lookup, choice or discard is turned away. Finished changes are saved to the enrich file
 * before the lock is released.
 */
#include "server/enrich/album_actions.h"

#include <cstdio>
#include <set>

#include "platform/fs/files.h"
#include "platform/fs/random_access_file.h"
#include "platform/fs/writable_file.h"
#include "server/base/server_log.h"
#include "server/enrich/cover_names.h"
#include "server/enrich/enrich_file.h"
#include "server/enrich/musicbrainz.h"
#include "server/library/library_scanner.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"
#include "shared/log/process_log.h"

namespace enrich {
namespace {

constexpr const char* kCategory = "enrich";
constexpr const char* kBusy = "busy - wait for the current step";
constexpr const char* kWaiting = "waiting for its turn";
// EIO: what a picture that could not be read or written whole reports.
constexpr int kNoPicture = 5;

void info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}

// Queued counts as well as busy, so a job still waiting its turn already owns the record.
bool in_flight(const AlbumLookup& a) { return a.status == kStatusQueued || a.status == kStatusBusy; }

// The album's record (made when missing), or null with the busy message while a job has
// it. Callers hold enrich_mutex().
AlbumLookup* idle_record(const std::string& key, std::string& message) {
  AlbumLookup& a = enrich_state().albumLookups[key];
  if (!in_flight(a)) return &a;
  message = kBusy;
  return nullptr;
}

// The picture embedded in a track, read whole; empty when it cannot be.
std::string embedded_picture(const library::LibraryEntry& track) {
  // The zero length is tested before the file is opened, and a short read gives an empty string
  // rather than part of a picture.
  platform::RandomAccessFile in;
  std::string bytes(track.tags.picture_length, '\0');
  if (track.tags.picture_length == 0 || !in.open(track.path) ||
      in.read_at(track.tags.picture_offset, bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size()))
    return {};
  return bytes;
}

// 0, or the error number; an existing target is never replaced.
int write_new_file(const std::string& path, const std::string& bytes) {
  platform::WritableFile out;
  if (!out.create_new(path)) return out.last_error();
  if (!out.write_at(0, bytes.data(), bytes.size()) || !out.close()) {
    // The error is taken before the second close and the remove, which could change it. The file
    // was created by this call, so removing the partial copy cannot delete somebody else's.
    int err = out.last_error();
    out.close();
    std::remove(path.c_str());
    return err ? err : kNoPicture;
  }
  return 0;
}

}  // namespace

bool queue_album_lookup(const std::string& key, std::string& message) {
  {
    // The status is set before the job is pushed, so a second request is refused at once and the
    // job's own status can't be overwritten by this one. The push itself happens after the lock is
    // released.
    std::lock_guard<std::mutex> lk(enrich_mutex());
    AlbumLookup& a = enrich_state().albumLookups[key];
    if (in_flight(a)) {
      message = "already being looked up";
      return false;
    }
    a.status = kStatusQueued;
    a.note = kWaiting;
  }
  info("lookup asked for " + key);
  enrich_queue_push([key] { lookup_album_job(key); });
  message = "queued";
  return true;
}

// A choice is either "lib:" and the key of a tagged copy, which fills the preview here, or the id
// of a release found earlier, which a job fetches.
bool choose_release(const std::string& key, const std::string& choice, std::string& message) {
  if (choice.rfind("lib:", 0) != 0) {
    {
      std::lock_guard<std::mutex> lk(enrich_mutex());
      AlbumLookup* a = idle_record(key, message);
      if (!a) return false;
      // Only ids stored by a lookup are accepted, so no other text from the page reaches the fetch
      // job.
      bool known = false;
      for (const auto& c : a->candidates)
        if (c.id == choice) known = true;
      if (!known) {
        message = "not one of the releases found";
        return false;
      }
      a->status = kStatusQueued;
      a->note = kWaiting;
    }
    enrich_queue_push([key, choice] { fetch_release_job(key, choice); });
    message = "queued";
    return true;
  }

  auto snapshot = library::library_snapshot();
  // album points into this list and copy into copies below, so both vectors must stay unchanged
  // until the function ends. Without a snapshot the list is empty and the album counts as gone.
  const std::vector<UntaggedAlbum> list = snapshot ? untagged_album_list(*snapshot) : std::vector<UntaggedAlbum>{};
  const UntaggedAlbum* album = nullptr;
  for (const auto& a : list)
    if (a.key == key) album = &a;
  if (!album) {
    message = "the album is no longer in the library";
    return false;
  }
  // The copies are worked out again from the current snapshot, since the library may have changed
  // after the page was shown.
  std::vector<UntaggedAlbum> copies = tagged_copies(*album, list);
  const UntaggedAlbum* copy = nullptr;
  for (const auto& c : copies)
    if ("lib:" + c.key == choice) copy = &c;
  if (!copy) {
    message = "that copy no longer matches";
    return false;
  }
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    AlbumLookup* record = idle_record(key, message);
    if (!record) return false;
    AlbumLookup& a = *record;
    a.preview.clear();
    // Tracks are paired by position: track 0 of the copy describes track 0 of the album.
    // copy->tracks must therefore be at least as long and in the same order.
    for (size_t i = 0; i < album->tracks.size(); ++i) {
      const library::LibraryEntry& from = copy->tracks[i];
      FilledTags t;
      t.title = from.tags.title;
      t.album = from.tags.album;
      t.date = from.tags.date;
      t.artists = from.tags.artists;
      t.albumArtists = from.tags.album_artists;
      t.composers = from.tags.composers;
      t.track = from.tags.track_number;
      t.disc = from.tags.disc_number;
      // When the first genre is a placeholder the whole genre list is left out.
      if (!from.tags.genres.empty() && !is_placeholder_genre(from.tags.genres.front())) t.genres = from.tags.genres;
      // The key is the path of the untagged track, not of the copy, lower-cased in the same way as
      // the filledTags keys in apply_local_offers.
      a.preview[to_lower_wide(album->tracks[i].path)] = std::move(t);
    }
    a.chosen = choice;
    a.lengthsOk = true;
    a.status = kStatusPreview;
    a.note = "from the tagged copy in " + copy->album.folder_path;
    save_enrich_file();
  }
  info("preview from the tagged copy " + copy->album.folder_path + " for " + album->album.folder_path);
  message = "from the tagged copy in " + copy->album.folder_path;
  return true;
}

// Drops the candidates, the choice and the preview but leaves the refusal flags alone, so refused
// offers stay refused.
bool discard_album_lookup(const std::string& key, std::string& message) {
  std::lock_guard<std::mutex> lk(enrich_mutex());
  AlbumLookup* a = idle_record(key, message);
  if (!a) return false;
  a->preview.clear();
  a->candidates.clear();
  a->chosen.clear();
  a->status = kStatusDiscarded;
  a->note = "discarded - nothing changed";
  save_enrich_file();
  message = "discarded";
  return true;
}

// The ids only select: the offers are computed again under the lock, and an id that no longer
// matches one is passed over. A cover that can't be written is reported in the message and doesn't
// stop the rest.
bool apply_local_offers(const std::vector<std::string>& ids, std::string& message) {
  auto snapshot = library::library_snapshot();
  const library::Index empty_index;
  const library::Index& index = snapshot ? *snapshot : empty_index;
  const std::vector<UntaggedAlbum> list = untagged_album_list(index);
  const std::set<std::string> wanted(ids.begin(), ids.end());
  size_t covers = 0, genres = 0;
  std::string tail;
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    EnrichState& s = enrich_state();
    for (const auto& o : local_offers(index, list)) {
      if (!wanted.count(o.id)) continue;
      if (!o.genre.empty()) {
        // Assigns the genres alone, so other tags already filled in for the track are kept.
        for (const auto& t : o.genreTracks) s.filledTags[to_lower_wide(t.path)].genres = {o.genre};
        ++genres;
        info("genre filled: " + o.folder + ": " + o.genre + " (from " + o.from + ")");
        continue;
      }
      std::string picture;
      // A picture inside a track is read once for all targets; a folder's picture file is read
      // from o.from for each target.
      const bool from_track = o.hasCoverSource && !o.coverSource.is_folder;
      if (from_track) picture = embedded_picture(o.coverSource);
      for (const auto& target : o.targets) {
        int err = 0;
        if (!from_track) {
          std::string bytes;
          err = platform::read_file(o.from, bytes) ? write_new_file(target, bytes) : platform::last_system_error();
        } else {
          err = picture.empty() ? kNoPicture : write_new_file(target, picture);
        }
        if (err == 0) {
          // local_offers ends each target in "/cover." and an extension, so a slash is there to be
          // found. Other spellings are removed only after the new file is written.
          const size_t slash = target.rfind('/');
          remove_other_case_variants(target.substr(0, slash), target.substr(slash + 1));
          ++covers;
          info("cover copied: " + target + " from " + o.from);
        } else {
          tail += "; " + target + ": not written (error " + std::to_string(err) + ")";
          if (log_enabled()) log_line(kLogWarn, kCategory, "cover not written: " + target);
        }
      }
    }
    // The generation moves and the file is saved only if something changed; the scan is requested
    // after the lock is released.
    if (covers + genres > 0) {
      ++s.generation;
      save_enrich_file();
    }
  }
  if (covers + genres > 0) library::request_library_scan();
  message = std::to_string(covers) + " cover(s) copied, " + std::to_string(genres) + " genre(s) filled" + tail;
  return true;
}

bool reject_local_offers(const std::vector<std::string>& ids, std::string& message) {
  std::lock_guard<std::mutex> lk(enrich_mutex());
  for (const auto& id : ids) {
    // "cover:K" sets coverRefused on the record of album K, which local_offers checks before
    // offering again.
    auto colon = id.find(':');
    if (colon == std::string::npos) continue;
    AlbumLookup& a = enrich_state().albumLookups[id.substr(colon + 1)];
    const std::string kind = id.substr(0, colon);
    if (kind == "cover") a.coverRefused = true;
    if (kind == "genre") a.genreRefused = true;
  }
  save_enrich_file();
  message = std::to_string(ids.size()) + " item(s) will not be offered again";
  return true;
}

bool untagged_cover_image(const std::string& key, const std::string& source, CoverImage& image,
                          std::string& message) {
  // The folder is not used further; the call only makes sure that the key names an album still in
  // the library.
  std::string folder;
  if (!album_folder(key, folder)) {
    message = "the album is no longer in the library";
    return false;
  }
  return fetch_cover_image(key, source, image, message);
}

}  // namespace enrich
