/*
 * Holds the OpenHome playlist in memory, picks the entry that follows a given one, and keeps the
 * list in an XML file between runs. Setup loads the file first and then starts the save thread.
 * playlist_mark_dirty wakes that thread, which waits for a pause in the changes, takes the text
 * under the playlist mutex and writes the file with no lock held. One mutex covers the list and a
 * second, saveMutex, covers the save flags and the clock. Loading, serializing and looking up
 * entries take no lock themselves and rely on the caller for the playlist mutex.
 */
#include "renderer/services/playlist_state.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/fs/files.h"
#include "platform/paths/program_paths.h"
#include "renderer/base/renderer_paths.h"
#include "shared/log/process_log.h"
#include "shared/xml/xml_text.h"

namespace {

std::atomic<uint64_t> g_save_count{0};
PlaylistSaveClock g_save_clock = default_playlist_save_clock();  // guarded by the save mutex
std::once_flag g_save_thread_once;

void log_openhome(int level, const std::string& text) {
  if (log_enabled()) log_line(level, "openhome", text);
}

// One generator for the process, seeded once from the system's random source.
std::mt19937& shuffle_generator() {
  static std::mt19937 generator(std::random_device{}());
  return generator;
}

// The root of a file we wrote is Playlist, and a whole file ends with its end tag. A file
// that is neither (another program's, or one cut short) is kept aside rather than loaded
// in part and then overwritten by the next save.
bool looks_like_our_file(const std::string& text) {
  size_t p = 0;
  if (text.compare(0, 5, "<?xml") == 0) {
    p = text.find("?>");
    if (p == std::string::npos) return false;
    p += 2;
  }
  while (p < text.size() && (text[p] == '\n' || text[p] == '\r' || text[p] == ' ' || text[p] == '\t')) ++p;
  if (text.compare(p, 9, "<Playlist") != 0) return false;
  // The name must end here, so a root such as Playlists, with an s as its tenth character, is
  // refused.
  const char after = p + 9 < text.size() ? text[p + 9] : '\0';
  if (after != ' ' && after != '>' && after != '\t' && after != '\n' && after != '\r') return false;
  return text.find("</Playlist>", p) != std::string::npos;
}

void set_aside(const std::string& path, const std::string& why) {
  const std::string aside = path + ".damaged";
  if (platform::replace_file(path, aside, false)) {
    log_openhome(kLogWarn, path + " " + why + "; kept as " + aside + ", starting with an empty playlist");
  } else {
    log_openhome(kLogWarn, path + " " + why + " and could not be moved aside (error " +
                               std::to_string(errno) + "); starting with an empty playlist");
  }
}

}  // namespace

PlaylistState& playlist_state() {
  static PlaylistState* state = new PlaylistState();  // lives to process end
  return *state;
}

// Uses the first opening mark and the first closing mark after it. A missing mark and an empty
// value both give an empty string, so callers cannot tell them apart.
std::string text_between(const std::string& text, const std::string& open, const std::string& close) {
  size_t start = text.find(open);
  if (start == std::string::npos) return {};
  start += open.size();
  size_t end = text.find(close, start);
  if (end == std::string::npos) return {};
  return text.substr(start, end - start);
}

// Stops at the first character that is not a digit: "12ab" gives 12, while "" and "x" give 0. The
// limit is tested after each digit, so the 64-bit value cannot overflow, and 4294967296 gives
// 4294967295.
uint32_t parse_u32_prefix(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(v);
}

void openhome_setup(const Config& cfg, const std::string& advertised_ip, const std::string& file_path) {
  PlaylistState& s = playlist_state();
  s.roomName = cfg.friendlyName;
  s.imageUri = "http://" + advertised_ip + ":" + std::to_string(cfg.httpPort) +
               "/renderer/images/Orvane-icon-335.png";
  {
    // playlist_load takes no lock, so the mutex is held for it here.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.filePath = file_path;
    playlist_load();
  }
  // A repeated setup loads the file again but does not start a second save thread.
  std::call_once(g_save_thread_once, [] { std::thread(playlist_save_thread).detach(); });
  log_openhome(kLogInfo, "OpenHome on: Product, Playlist, Info, Time, Volume");
}

void openhome_init(const Config& cfg, const std::string& advertised_ip) {
  openhome_setup(cfg, advertised_ip, platform::path_join(data_directory(), "Playlist.xml"));
}

// Replaces the list only once the file has passed the checks; each early return leaves the state
// in memory as it was.
void playlist_load() {
  PlaylistState& s = playlist_state();
  std::error_code ec;
  // The size is checked before reading, so an oversized file is not pulled into memory. An error
  // here, such as for a missing file, falls through to the read, which then returns quietly.
  const auto size = std::filesystem::file_size(s.filePath, ec);
  if (!ec && size > kPlaylistFileMaxBytes) {
    set_aside(s.filePath, "is too large to be a playlist");
    return;
  }
  std::string text;
  if (!platform::read_file(s.filePath, text)) return;
  if (!looks_like_our_file(text)) {
    set_aside(s.filePath, "is damaged or not a playlist");
    return;
  }
  const std::string header = text_between(text, "<Playlist", ">");
  s.nextId = parse_u32_prefix(xml_attribute(header, "nextId"));
  s.currentId = parse_u32_prefix(xml_attribute(header, "current"));
  s.repeat = xml_attribute(header, "repeat") == "1";
  s.shuffle = xml_attribute(header, "shuffle") == "1";
  s.entries.clear();
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find("<Entry>", pos);
    if (open == std::string::npos) break;
    const size_t close = text.find("</Entry>", open);
    if (close == std::string::npos) break;
    const std::string entry = text.substr(open, close - open);
    PlaylistEntry e;
    e.id = parse_u32_prefix(text_between(entry, "<Id>", "</Id>"));
    e.uri = xml_unescape(text_between(entry, "<Uri>", "</Uri>"));
    e.metadata = xml_unescape(text_between(entry, "<Metadata>", "</Metadata>"));
    // Id 0 stands for no entry, so an entry with an id that is missing, zero or unreadable is
    // skipped, as is one without a URI.
    if (e.id != 0 && !e.uri.empty()) {
      // Keeps new ids clear of loaded ones: with nextId 5 in the header and an entry 9, nextId
      // becomes 10.
      if (e.id >= s.nextId) s.nextId = e.id + 1;
      s.entries.push_back(std::move(e));
    }
    // Steps over the 8 characters of the end tag.
    pos = close + 8;
  }
  if (s.nextId == 0) s.nextId = 1;
  // A current id whose entry was not loaded would point at nothing, so it falls back to no entry.
  if (playlist_index_of(s.currentId) < 0) s.currentId = 0;
  log_openhome(kLogInfo, "playlist loaded: " + std::to_string(s.entries.size()) + " track(s) from " +
                             s.filePath);
}

std::string playlist_write() {
  const PlaylistState& s = playlist_state();
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Playlist nextId=\"" +
                    std::to_string(s.nextId) + "\" current=\"" + std::to_string(s.currentId) +
                    "\" repeat=\"" + (s.repeat ? "1" : "0") + "\" shuffle=\"" + (s.shuffle ? "1" : "0") +
                    "\">\n";
  for (const auto& e : s.entries) {
    // URI and metadata are escaped because DIDL-Lite metadata is itself XML, whose tags would
    // otherwise mix with those playlist_load searches for.
    out += "<Entry><Id>" + std::to_string(e.id) + "</Id><Uri>" + xml_escape(e.uri) + "</Uri><Metadata>" +
           xml_escape(e.metadata) + "</Metadata></Entry>\n";
  }
  out += "</Playlist>\n";
  return out;
}

int playlist_index_of(uint32_t id) {
  const auto& entries = playlist_state().entries;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].id == id) return static_cast<int>(i);
  return -1;
}

// Returns 0 when nothing follows. An id of 0 or one not in the list starts at the first entry in
// list order. For ids 4, 7, 9 without shuffle, 4 gives 7, and 9 gives 4 with repeat or 0 without.
uint32_t playlist_next_id(uint32_t id) {
  const PlaylistState& s = playlist_state();
  const size_t n = s.entries.size();
  if (n == 0) return 0;
  const int a = id == 0 ? -1 : playlist_index_of(id);
  // A single entry takes this path even with shuffle on, since the draw below would never find an
  // entry other than the current one.
  if (!s.shuffle || n == 1) {
    if (a < 0) return s.entries[0].id;
    if (static_cast<size_t>(a) + 1 < n) return s.entries[a + 1].id;
    return s.repeat ? s.entries[0].id : 0;
  }
  size_t p;
  // Draws again until the entry differs from the current one: with 3 entries and index 1 current,
  // the result is index 0 or 2. Repeat is not consulted here, so shuffle does not reach an end.
  do {
    p = shuffle_generator()() % n;
  } while (static_cast<int>(p) == a);
  return s.entries[p].id;
}

void playlist_mark_dirty() {
  PlaylistState& s = playlist_state();
  {
    std::lock_guard<std::mutex> lock(s.saveMutex);
    // The first flag ends the save thread's idle wait, the second restarts its quiet window.
    s.dirty = true;
    s.changed = true;
  }
  s.saveCondition.notify_one();
}

void playlist_save_now() {
  PlaylistState& s = playlist_state();
  std::string text, path;
  {
    // Text and path are copied under the lock and the disk work follows outside it, so a slow
    // write does not block users of the list.
    std::lock_guard<std::mutex> lock(s.mutex);
    text = playlist_write();
    path = s.filePath;
  }
  if (path.empty()) return;
  bool rename_failed = false;
  if (!platform::write_file_whole(path, text, &rename_failed)) {
    if (rename_failed)
      log_openhome(kLogWarn, "could not save the playlist to " + path + " (error " + std::to_string(errno) + ")");
    else
      log_openhome(kLogWarn, "could not write " + path + ".tmp");
    // A failed save is logged and not counted; the next attempt comes with the next call.
    return;
  }
  ++g_save_count;
}

void playlist_save_thread() {
  PlaylistState& s = playlist_state();
  const std::function<bool()> dirty = [&s] { return s.dirty; };
  const std::function<bool()> changed = [&s] { return s.changed; };
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.saveMutex);
      // A copy: a clock set meanwhile takes over at the next wait.
      PlaylistSaveClock clock = g_save_clock;
      clock.wait(lock, s.saveCondition, dirty, -1);
      // The file is written once the changes have paused for a whole window.
      do {
        // Cleared before each wait, so it is true afterwards only if a change arrived during the
        // window. Changes at 0 and at half a window lead to a write at one and a half windows.
        s.changed = false;
        clock = g_save_clock;
        clock.wait(lock, s.saveCondition, changed, kPlaylistQuietWindowMs);
      } while (s.changed);
      // Cleared before the text is taken, so a change made during the write sets it again and
      // brings another save.
      s.dirty = false;
    }
    playlist_save_now();
  }
}

uint64_t playlist_save_count() { return g_save_count.load(); }

PlaylistSaveClock default_playlist_save_clock() {
  // A negative time waits without limit. Otherwise the result is that of the test, false when the
  // time ran out with no change.
  return {[](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::function<bool()>& until,
             int ms) {
    if (ms < 0) {
      cv.wait(lock, until);
      return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(ms), until);
  }};
}

// Does not wake a wait already running, which finishes on the clock it began with.
void playlist_set_save_clock(PlaylistSaveClock clock) {
  std::lock_guard<std::mutex> lock(playlist_state().saveMutex);
  g_save_clock = std::move(clock);
}
