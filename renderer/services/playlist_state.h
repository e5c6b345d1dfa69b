#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "renderer/base/config.h"

// The playlist the renderer keeps for OpenHome control points, and Playlist.xml, the
// file in which it survives a restart.

struct PlaylistEntry {
  uint32_t id = 0;       // never 0
  std::string uri;       // never empty
  std::string metadata;  // DIDL-Lite exactly as the control point sent it
};

struct PlaylistState {
  // Guarded by `mutex`. Lock order: this mutex first, then the engine client's, the
  // player state store's, the events mutex and the save mutex.
  std::vector<PlaylistEntry> entries;
  uint32_t nextId = 1;
  uint32_t currentId = 0;
  uint32_t queuedId = 0;  // the entry queued in the engine as its next track
  bool repeat = false;
  bool shuffle = false;
  bool active = false;    // the playlist drives playback
  bool userStop = false;  // stopped by the user or at the end: an engine stop is final
  int32_t trackCount = 0;
  int32_t idArrayToken = 1;
  std::string filePath;
  std::mutex mutex;

  // Set once at set-up, before any service runs.
  std::string roomName;
  std::string imageUri;

  // Guarded by saveMutex.
  std::mutex saveMutex;
  std::condition_variable saveCondition;
  bool dirty = false;
  bool changed = false;
};

inline constexpr size_t kPlaylistTracksMax = 1000;
// A file larger than this is not one we wrote.
inline constexpr size_t kPlaylistFileMaxBytes = 64u * 1024 * 1024;

PlaylistState& playlist_state();

// Set-up at start when openHome is on: room, image, file, load, save thread.
void openhome_init(const Config& cfg, const std::string& advertised_ip);
// The same with the file named (openhome_init uses the data folder's Playlist.xml).
void openhome_setup(const Config& cfg, const std::string& advertised_ip, const std::string& file_path);

// The caller holds the playlist mutex for these.
void playlist_load();
std::string playlist_write();
uint32_t playlist_next_id(uint32_t id);
int playlist_index_of(uint32_t id);

// Takes the save mutex itself; may be called with the playlist mutex held.
void playlist_mark_dirty();
// Never returns.
void playlist_save_thread();
// Writes the current playlist now, as one turn of the save thread does.
void playlist_save_now();
// How many times the file has been replaced since the program started.
uint64_t playlist_save_count();

// The quiet time after the last change before the file is written.
inline constexpr int kPlaylistQuietWindowMs = 2000;

// What the save thread asks of the clock, so tests can run its quiet window on a clock of
// their own.
struct PlaylistSaveClock {
  // Waits on `cv`, whose mutex `lock` holds, until `until()` is true or, when `ms` is not
  // negative, `ms` have passed. Answers `until()`.
  std::function<bool(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                     const std::function<bool()>& until, int ms)>
      wait;
};
PlaylistSaveClock default_playlist_save_clock();
// For tests: the clock of the save thread's next wait.
void playlist_set_save_clock(PlaylistSaveClock clock);

// The text after the first `open` up to the next `close`; "" when either is missing.
std::string text_between(const std::string& text, const std::string& open, const std::string& close);
// Leading decimal digits as an unsigned 32-bit number (saturating); "" or no digit gives 0.
uint32_t parse_u32_prefix(const std::string& text);
