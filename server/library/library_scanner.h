#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace library {

// The library state as the setup site shows it.
struct LibraryStatus {
  bool scanning = false;
  bool full = false;
  double scanSec = 0;
  bool lastScanFull = false;
  uint64_t filesSeen = 0;
  uint64_t tracks = 0;
  uint64_t folders = 0;
  uint64_t albums = 0;
  uint64_t artists = 0;
  uint64_t tagged = 0;
  uint64_t embeddedArt = 0;
  std::string lastScan;
  double lastScanSec = 0;
  uint64_t lastScanRead = 0;
  bool fromCache = false;
  uint32_t updateId = 0;
  std::vector<std::string> problems;
};

// Publishes the cached snapshot (when the cache can be read), starts the scanner thread
// and asks it for a first, ordinary scan. When the snapshot came from the cache,
// cache_loaded runs before this returns: what a change would have prepared for the new
// snapshot (the search texts) is ready before the server answers anyone, so the first
// Search does not build it, nor wait behind a scanner thread starved on a busy machine.
void library_start(const std::vector<std::string>& folders, const std::string& cache_path,
                   std::function<void()> change_callback, std::function<void()> cache_loaded = {});
// Loads the cache file into the published snapshot; false when it cannot be used.
bool library_load_cache(const std::string& cache_path);
void request_library_scan();
void request_library_rescan(const std::vector<std::string>& folders, bool full);
// Raises SystemUpdateID and runs the change callback, without a scan.
void announce_library_change();
LibraryStatus library_status();

// One scan of the folders on the calling thread: walk, complete, publish, and on a
// change raise SystemUpdateID, save the cache and run the callback.
void library_scan(const std::vector<std::string>& folders, bool full);

}  // namespace library
