#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/library/library_scanner.h"
#include "server/library/library_state.h"
#include "tests/server/library/scan/scan_fixture.h"

namespace {

using namespace library;

// Start-up with a valid cache and an unchanged disk: the cached snapshot is served at
// once, and the scanner thread's first scan reuses every track and changes nothing.
TEST(LibraryStart, CachedSnapshotFirstThenAQuietScan) {
  scantest::MusicTree tree;
  tree.flac("music/A/1.flac", {"ALBUM=A", "TRACKNUMBER=1"});
  tree.flac("music/A/2.flac", {"ALBUM=A", "TRACKNUMBER=2"});
  const std::string cache = tree.dir.file("library.cache");
  LibraryState& s = library_state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cache_path = cache;
  }
  library_scan({tree.at("music")}, false);
  const uint32_t saved = system_update_id();
  {
    // As in a new process.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.current = std::make_shared<const Index>();
    s.last_fingerprint = 0;
    s.lastScan.clear();
  }
  std::atomic<int> callbacks{0};
  // What the cached snapshot needs prepared is made before the start returns, so before
  // the server can take a request, and before the scan.
  std::atomic<int> prepared{0};
  std::atomic<bool> prepared_before_scan{false};
  library_start({tree.at("music")}, cache, [&] { ++callbacks; },
                [&] {
                  ++prepared;
                  prepared_before_scan = library_status().lastScan.empty();
                });
  EXPECT_EQ(prepared.load(), 1);
  EXPECT_TRUE(library_status().fromCache);
  EXPECT_EQ(system_update_id(), saved + 1);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  LibraryStatus st;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st = library_status();
  } while ((st.scanning || st.lastScan.empty()) && std::chrono::steady_clock::now() < deadline);
  EXPECT_FALSE(st.lastScan.empty());
  EXPECT_EQ(st.lastScanRead, 0u);
  EXPECT_EQ(st.tracks, 2u);
  EXPECT_EQ(st.updateId, saved + 1);
  EXPECT_EQ(callbacks.load(), 0);
  EXPECT_EQ(prepared.load(), 1);
  EXPECT_TRUE(prepared_before_scan.load());

  // A request from any thread wakes the scanner; a full one reads every file.
  request_library_rescan({tree.at("music")}, true);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (callbacks.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(callbacks.load(), 1);
  do {
    st = library_status();
  } while (st.scanning && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(st.lastScanFull);
  EXPECT_EQ(st.lastScanRead, 2u);
}

}  // namespace
