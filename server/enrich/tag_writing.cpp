/*
 * Applies an album's preview: the tags are stored as filled-in tags and, on request, written into
 * the files themselves. Under the enrichment mutex the preview is moved into the lasting state and
 * a list of writable files is collected with the size and time the library knows. A separate
 * thread then works through that list without the mutex, making a tagged copy next to each file
 * and putting it in the file's place. A file that no longer matches its recorded size and time is
 * left alone.
 */
#include "server/enrich/tag_writing.h"

#include <cstdio>
#include <thread>

#include "platform/fs/files.h"
#include "platform/fs/writable_file.h"
#include "platform/thread/thread_priority.h"
#include "server/base/server_log.h"
#include "server/enrich/enrich_file.h"
#include "server/enrich/flac_comments.h"
#include "server/enrich/id3_chunk.h"
#include "server/library/library_scanner.h"
#include "server/library/text_convert.h"
#include "shared/log/process_log.h"

namespace enrich {
namespace {

constexpr const char* kCategory = "enrich";

void info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}

std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Sets the reason only when it refuses. The last check keeps tags that came with the file from
// being overwritten.
bool can_write_tags(const library::LibraryEntry& e, std::string& reason) {
  if (e.audio_type != library::kAudioWav && e.audio_type != library::kAudioFlac &&
      e.audio_type != library::kAudioAiff) {
    reason = "not WAV/FLAC/AIFF";
    return false;
  }
  if (e.facts.sample_rate != 44100 || e.facts.bits_per_sample != 16) {
    reason = "not CD format (16-bit/44.1 kHz)";
    return false;
  }
  if (!tags_all_filled(e)) {
    reason = "the file has tags";
    return false;
  }
  return true;
}

// The original stays untouched until the final replacement, so a failure before that costs only
// the copy, which is removed.
bool write_tags_to_file(const TagWriteItem& item, std::string& reason) {
  uint64_t size = 0, last_write = 0;
  if (!platform::file_facts(item.path, size, last_write)) {
    reason = "file not found";
    return false;
  }
  // The size and time come from the library index, so a file edited since its last scan is refused
  // here, before the work of copying.
  if (size != item.size || last_write != item.lastWrite) {
    reason = "the file changed since the preview";
    return false;
  }
  // The copy lies in the same folder as the original, so the replacement does not have to cross
  // file systems.
  const std::string copy = item.path + kTagCopySuffix;
  bool written = item.format == library::kAudioFlac
                     ? rewrite_flac_comments(item.path, copy, item.tags, reason)
                     : add_id3_chunk(item.path, copy, item.format == library::kAudioAiff, build_id3v2_tag(item.tags),
                                     reason);
  if (!written) {
    std::remove(copy.c_str());
    return false;
  }
  // The copy belongs to whoever owned the music file, with its permissions.
  platform::copy_owner_and_mode(item.path, copy);
  // The file may have changed while the copy was made: then the copy is stale.
  uint64_t size_now = 0, last_write_now = 0;
  if (!platform::file_facts(item.path, size_now, last_write_now) || size_now != item.size ||
      last_write_now != item.lastWrite) {
    std::remove(copy.c_str());
    reason = "the file changed since the preview";
    return false;
  }
  if (!platform::replace_file(copy, item.path, true)) {
    // Read before std::remove, which could overwrite the system's error code.
    int err = platform::last_system_error();
    std::remove(copy.c_str());
    reason = "can't replace the file (error " + std::to_string(static_cast<unsigned>(err)) + ")";
    return false;
  }
  return true;
}

// Takes the job by value because it runs on a detached thread that outlives the caller. One failed
// file does not stop the others.
void tag_write_job(TagWriteJob job) {
  platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
  size_t written = 0;
  std::string failures;
  for (const auto& item : job.items) {
    std::string reason;
    if (write_tags_to_file(item, reason)) {
      ++written;
      info("tags written: " + item.path);
    } else {
      failures += "; " + file_name(item.path) + ": " + reason;
      if (log_enabled()) log_line(kLogWarn, kCategory, "tags not written: " + item.path + ": " + reason);
    }
  }
  // The status is the same even if some files failed; the note tells them apart, as in "tags
  // written into 11 of 12 file(s); 07.flac: file not found".
  set_album_status(job.albumKey, kStatusWritten,
                   "tags written into " + std::to_string(written) + " of " + std::to_string(job.items.size()) +
                       " file(s)" + failures);
  library::request_library_scan();
}

// Succeeds once per preview: the preview is cleared and the status changed under the same lock
// that checked them, so a second call finds nothing to use. When writing, true means that the work
// was started, not that it is finished.
bool use_filled_tags(const std::string& album_key, bool write, std::string& message) {
  UntaggedAlbum album;
  std::shared_ptr<const library::Index> snapshot;
  if (!album_lookup_tracks(album_key, album, snapshot)) {
    message = "the album is no longer in the library";
    return false;
  }
  TagWriteJob job;
  job.albumKey = album_key;
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    EnrichState& s = enrich_state();
    auto found = s.albumLookups.find(album_key);
    if (found == s.albumLookups.end() || found->second.status != kStatusPreview || found->second.preview.empty()) {
      message = "nothing to use - look it up and choose a release first";
      return false;
    }
    AlbumLookup& a = found->second;
    for (const auto& t : album.tracks) {
      const std::u16string key = to_lower_wide(t.path);
      auto p = a.preview.find(key);
      if (p == a.preview.end()) continue;
      FilledTags tags = p->second;
      // A preview from fetch_release_job has no genres, so genres filled in earlier are kept, or
      // else those in the library index.
      if (tags.genres.empty()) {
        auto old = s.filledTags.find(key);
        tags.genres = old != s.filledTags.end() && !old->second.genres.empty() ? old->second.genres : t.tags.genres;
      }
      s.filledTags[key] = tags;
      std::string why;
      // Stricter than the store above: a track that fails these checks still gets its filled-in
      // tags but its file is not changed.
      if (write && a.lengthsOk && can_write_tags(t, why))
        job.items.push_back({t.path, t.file_size, t.last_write_time, t.audio_type, tags});
    }
    a.status = write ? kStatusWritten : kStatusUsed;
    a.note = write ? "writing " + std::to_string(job.items.size()) + " file(s)" : "in use for browsing (files unchanged)";
    a.preview.clear();
    ++s.generation;
    save_enrich_file();
  }
  info(std::string(write ? "write into files: " : "use for browsing: ") + album.album.folder_path);
  if (write) {
    message = "writing tags into " + std::to_string(job.items.size()) + " file(s)";
    // Started after the lock is released, and after the message has read the item count, since the
    // job is moved away here. The library scan is left to the end of that job, when the files have
    // their new tags.
    std::thread(tag_write_job, std::move(job)).detach();
  } else {
    library::request_library_scan();
    message = "in use for browsing - control points are told the library changed";
  }
  return true;
}

}  // namespace enrich
