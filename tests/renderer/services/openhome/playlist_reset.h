#pragma once
#include <mutex>
#include <string>

#include "renderer/services/playlist_state.h"

// The process-wide playlist as a fresh start leaves it, saving to `path`.
inline void reset_playlist(const std::string& path) {
  PlaylistState& s = playlist_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries.clear();
  s.nextId = 1;
  s.currentId = s.queuedId = 0;
  s.repeat = s.shuffle = s.active = s.userStop = false;
  s.trackCount = 0;
  s.idArrayToken = 1;
  s.filePath = path;
  std::lock_guard<std::mutex> save_lock(s.saveMutex);
  s.dirty = s.changed = false;  // what earlier tests left unsaved
}
