/*
 * Turns a library index into a list of albums with keys, finds tagged copies of an album in that
 * list, and holds the shared enrichment records and the job queue. The smallest track path keys an
 * album's record, while artist and title form the key that pairs copies. The records are guarded
 * by enrich_mutex() and the queue by a mutex of its own. Pushed jobs run one by one on a detached
 * worker that a push starts when none is running.
 */
#include "server/enrich/enrich_state.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <thread>

#include <unicode/uchar.h>

#include "platform/thread/thread_priority.h"
#include "server/enrich/enrich_file.h"
#include "server/enrich/format_suffix.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"

namespace enrich {
namespace {

constexpr double kCopyDurationSlackSeconds = 3.0;

struct JobQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  // True from the push that starts a worker until that worker finds the queue empty; read and
  // changed under the mutex.
  bool running = false;
};
JobQueue& job_queue() {
  static auto* q = new JobQueue;  // the worker may outlive main
  return *q;
}

bool letter_or_digit(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

void worker() {
  platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
  JobQueue& q = job_queue();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> lk(q.mutex);
      if (q.jobs.empty()) {
        // Cleared under the lock that saw the queue empty: a later push sees false and starts a
        // new worker, so no job is stranded.
        q.running = false;
        return;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    // The queue lock is released by now, so a job may push further jobs.
    job();
  }
}

// Compare stems byte-wise, shorter first on a common prefix (std::string order).
bool track_before(const library::LibraryEntry& a, const library::LibraryEntry& b) {
  // A missing disc or track number is 0 and therefore sorts first.
  if (a.tags.disc_number != b.tags.disc_number) return a.tags.disc_number < b.tags.disc_number;
  if (a.tags.track_number != b.tags.track_number) return a.tags.track_number < b.tags.track_number;
  return a.name < b.name;
}

}  // namespace

const char* album_status_name(int status) {
  // The order follows the values of AlbumStatus; a new status needs its word here and a higher
  // bound below.
  static const char* kNames[] = {"none", "queued", "busy", "choose", "preview",
                                 "notfound", "failed", "used", "written", "discarded"};
  return status >= 0 && status <= 9 ? kNames[status] : "none";
}

std::mutex& enrich_mutex() {
  // Never freed, like the state below, so the detached worker can still use it while the process
  // exits.
  static auto* m = new std::mutex;
  return *m;
}

EnrichState& enrich_state() {
  static auto* s = new EnrichState;
  return *s;
}

std::string normalise_text(const std::string& text) {
  std::u16string wide = to_lower_wide(text);
  std::u16string out;
  bool pending_blank = false;
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF;
    // Joins a surrogate pair before the letter test: D835 DC00 gives 0x10000 + (0x35 << 10) + 0 =
    // 0x1D400.
    if (pair) c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
    if (letter_or_digit(c)) {
      // The blank is written only once another letter or digit follows, so none lands at either
      // end: " AC/DC - Live!" becomes "ac dc live".
      if (pending_blank && !out.empty()) out += u' ';
      pending_blank = false;
      out += wide[i];
      if (pair) out += wide[++i];
    } else {
      pending_blank = true;
    }
  }
  return wide_to_utf8(out);
}

// Only letters and digits count, so "(Other)" and "<Unknown>" match, as does a genre that is empty
// or all punctuation.
bool is_placeholder_genre(const std::string& genre) {
  std::u16string kept;
  for (char16_t c : to_lower_wide(genre))
    if (letter_or_digit(c)) kept += c;
  return kept.empty() || kept == u"unknown" || kept == u"other";
}

bool tags_all_filled(const library::LibraryEntry& e) {
  const uint16_t f = e.filled_fields;
  auto empty_or = [f](bool empty, uint16_t bit) { return empty || (f & bit) != 0; };
  // The title must have been filled in; each other field may be either empty or filled in.
  return (f & kFilledTitle) && empty_or(e.tags.album.empty(), kFilledAlbum) &&
         empty_or(e.tags.artists.empty(), kFilledArtists) &&
         empty_or(e.tags.album_artists.empty(), kFilledAlbumArtists) && empty_or(e.tags.date.empty(), kFilledDate) &&
         empty_or(e.tags.genres.empty(), kFilledGenres) && empty_or(e.tags.composers.empty(), kFilledComposers) &&
         empty_or(e.tags.track_number == 0, kFilledTrack);
}

// Takes the albums in index order without looking at their tags; callers pick the ones they need.
std::vector<UntaggedAlbum> untagged_album_list(const library::Index& index) {
  std::vector<UntaggedAlbum> out;
  for (uint64_t album_id : index.album_order) {
    auto a = index.albums.find(album_id);
    if (a == index.albums.end()) continue;
    UntaggedAlbum u;
    u.album = a->second;
    std::u16string smallest;
    bool have = false;
    for (uint64_t id : a->second.track_ids) {
      auto e = index.entries.find(id);
      if (e == index.entries.end()) continue;
      u.tracks.push_back(e->second);
      u.folderIds.insert(e->second.parent_id);
      std::u16string lower = to_lower_wide(e->second.path);
      if (!have || lower < smallest) smallest = std::move(lower);
      have = true;
    }
    // An album with no track left in the index has no path to make a key from.
    if (!have) continue;
    std::stable_sort(u.tracks.begin(), u.tracks.end(), track_before);
    // The smallest lower-cased path does not depend on track order, but renaming or moving that
    // file changes the key.
    u.key = wide_to_utf8(smallest);
    // The separator keeps artist and title apart; normalise_text turns such a character into a
    // blank, so it can't occur inside either half.
    u.matchKey = normalise_text(u.album.artist) + "\x1f" +
                 normalise_text(wide_to_utf8(strip_format_suffix(utf8_to_wide(u.album.title))));
    out.push_back(std::move(u));
  }
  return out;
}

bool album_folder(const std::string& key, std::string& folder) {
  auto snapshot = library::library_snapshot();
  if (!snapshot) return false;
  for (const auto& a : untagged_album_list(*snapshot)) {
    if (a.key != key) continue;
    folder = a.album.folder_path;
    // An album found without a folder path counts as a failure too.
    return !folder.empty();
  }
  return false;
}

bool album_lookup_tracks(const std::string& key, UntaggedAlbum& album,
                         std::shared_ptr<const library::Index>& snapshot) {
  snapshot = library::library_snapshot();
  if (!snapshot) return false;
  for (auto& a : untagged_album_list(*snapshot)) {
    if (a.key != key) continue;
    album = std::move(a);
    return true;
  }
  return false;
}

// Both track lists must be in track_before order, because lengths are compared position by
// position.
std::vector<UntaggedAlbum> tagged_copies(const UntaggedAlbum& album, const std::vector<UntaggedAlbum>& list) {
  std::vector<UntaggedAlbum> out;
  for (const auto& c : list) {
    if (c.key == album.key || c.matchKey != album.matchKey) continue;
    if (c.tracks.size() != album.tracks.size()) continue;
    bool tagged = true;
    for (const auto& t : c.tracks) {
      // Title and album must come from the file itself; filled-in values don't make a copy a
      // source.
      if (t.tags.title.empty() || (t.filled_fields & kFilledTitle) || t.tags.album.empty() ||
          (t.filled_fields & kFilledAlbum)) {
        tagged = false;
        break;
      }
    }
    if (!tagged) continue;
    bool same_lengths = true;
    for (size_t i = 0; i < c.tracks.size() && same_lengths; ++i) {
      double a = album.tracks[i].facts.duration_seconds, b = c.tracks[i].facts.duration_seconds;
      // An unknown length (0) rules the copy out; 200 s against 203 s still passes, 203.5 s does
      // not.
      same_lengths = a > 0 && b > 0 && std::fabs(a - b) <= kCopyDurationSlackSeconds;
    }
    if (same_lengths) out.push_back(c);
  }
  return out;
}

void set_album_status(const std::string& key, int status, const std::string& note) {
  // Held through the save, which reads the records; a caller already holding this mutex would
  // deadlock.
  std::lock_guard<std::mutex> lk(enrich_mutex());
  AlbumLookup& a = enrich_state().albumLookups[key];
  a.status = status;
  a.note = note;
  save_enrich_file();
}

void enrich_queue_push(std::function<void()> job) {
  JobQueue& q = job_queue();
  std::lock_guard<std::mutex> lk(q.mutex);
  q.jobs.push_back(std::move(job));
  if (!q.running) {
    q.running = true;
    std::thread(worker).detach();
  }
}

void enrich_queue_state(size_t& waiting, bool& running) {
  JobQueue& q = job_queue();
  std::lock_guard<std::mutex> lk(q.mutex);
  waiting = q.jobs.size();
  running = q.running;
}

}  // namespace enrich
