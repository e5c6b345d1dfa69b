#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs/random_access_file.h"
#include "server/library/album_grouping.h"
#include "server/library/album_labels.h"
#include "server/library/filled_tag_links.h"
#include "server/library/library_cache.h"
#include "server/library/library_scanner.h"
#include "server/library/library_state.h"
#include "server/library/tags_from_names.h"
#include "tests/server/library/scan/scan_fixture.h"

namespace {

using namespace library;
using scantest::MusicTree;

// The scanner's process-wide state, pointed at a cache file of the test's own.
class Scanner : public ::testing::Test {
 protected:
  MusicTree tree;
  std::string cache;
  int callbacks = 0;
  void SetUp() override {
    cache = tree.dir.file("library.cache");
    tree.folder("music");
    LibraryState& s = library_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.current = std::make_shared<const Index>();
    s.last_fingerprint = 0;
    s.cache_path = cache;
    s.change_callback = [this] { ++callbacks; };
    s.fromCache = false;
  }
  void TearDown() override {
    LibraryState& s = library_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.change_callback = nullptr;
    s.cache_path.clear();
    set_tags_from_names(true);
    filled_tag_links() = {};
  }
  std::string music() const { return tree.at("music"); }
};

TEST_F(Scanner, ChangedAndUnchangedScans) {
  tree.flac("music/A/1.flac", {"ALBUM=A", "TRACKNUMBER=1"});
  tree.flac("music/A/2.flac", {"ALBUM=A", "TRACKNUMBER=2"});
  uint32_t id0 = system_update_id();

  library_scan({music()}, false);
  EXPECT_EQ(system_update_id(), id0 + 1);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(std::filesystem::exists(cache));
  LibraryStatus st = library_status();
  EXPECT_EQ(st.tracks, 2u);
  EXPECT_EQ(st.albums, 1u);
  EXPECT_EQ(st.lastScanRead, 2u);
  EXPECT_TRUE(st.problems.empty());
  EXPECT_FALSE(st.lastScan.empty());

  // Unchanged: published again, but no new id, no cache write, no callback, no open.
  std::filesystem::remove(cache);
  uint64_t opens = platform::random_access_open_count();
  library_scan({music()}, false);
  EXPECT_EQ(platform::random_access_open_count(), opens);
  EXPECT_EQ(library_status().lastScanRead, 0u);
  EXPECT_EQ(system_update_id(), id0 + 1);
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(std::filesystem::exists(cache));

  // The switch of tags from names is part of the fingerprint.
  set_tags_from_names(false);
  library_scan({music()}, false);
  EXPECT_EQ(system_update_id(), id0 + 2);
  EXPECT_EQ(callbacks, 2);

  // A full rescan always counts as a change and reads every file.
  library_scan({music()}, true);
  EXPECT_EQ(system_update_id(), id0 + 3);
  EXPECT_EQ(library_status().lastScanRead, 2u);
  EXPECT_TRUE(library_status().lastScanFull);
}

// What enrichment hands over through the links is laid over each new index, and a new
// generation of it alone makes the next scan a change.
TEST_F(Scanner, FilledInTagsAreLaidOverAndANewGenerationIsAChange) {
  tree.flac("music/A/1.flac", {"TRACKNUMBER=1"});
  uint64_t generation = 1;
  std::string album = "Filled";
  filled_tag_links().apply = [&album](Index& index) {
    for (auto& [id, e] : index.entries) {
      if (e.is_folder || !e.tags.album.empty()) continue;
      e.tags.album = album;
      e.filled_fields |= kFilledAlbum;
    }
  };
  filled_tag_links().generation = [&generation] { return generation; };
  auto track_album = [] {
    LibraryState& s = library_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& [id, e] : s.current->entries)
      if (!e.is_folder) return e.tags.album + (e.filled_fields & kFilledAlbum ? " (filled)" : "");
    return std::string("no track");
  };

  library_scan({music()}, false);
  const uint32_t id0 = system_update_id();
  EXPECT_EQ(track_album(), "Filled (filled)");

  album = "Refilled";
  library_scan({music()}, false);  // same files, same generation: the snapshot stays
  EXPECT_EQ(system_update_id(), id0);
  EXPECT_EQ(track_album(), "Filled (filled)");

  ++generation;
  library_scan({music()}, false);
  EXPECT_EQ(system_update_id(), id0 + 1);
  EXPECT_EQ(track_album(), "Refilled (filled)");
}

TEST_F(Scanner, ProblemTexts) {
  tree.flac("music/A/1.flac");
  tree.folder("empty/sub");
  library_scan({music(), tree.at("empty"), tree.at("nowhere"), music() + "/"}, false);
  EXPECT_EQ(library_status().problems,
            (std::vector<std::string>{"no music found in " + tree.at("empty"), "folder not found: " + tree.at("nowhere"),
                                      "no music found in " + music() + "/"}));
  library_scan({}, false);
  EXPECT_TRUE(library_status().problems.empty());
  EXPECT_EQ(library_status().tracks, 0u);
}

// The setup page's "tracks with tags" counts what the files say, not what the names filled in.
TEST_F(Scanner, TaggedCountsOnlyTagsReadFromTheFiles) {
  tree.flac("music/Tagged/01.flac", {"ALBUM=T", "ARTIST=X", "TITLE=One"});
  tree.flac("music/Tagged/02.flac");                       // filled from the track beside it
  tree.flac("music/Artist - Album (1999)/01 - One.flac");  // filled from its names
  tree.flac("music/Half/01 - Two.flac", {"TITLE=Two"});    // its own title, the rest filled
  for (bool from_names : {true, false}) {
    set_tags_from_names(from_names);
    library_scan({music()}, true);
    const LibraryStatus st = library_status();
    EXPECT_EQ(st.tracks, 4u) << from_names;
    EXPECT_EQ(st.tagged, 2u) << from_names;
  }
}

// What start-up reads from the cache is what the scan published.
TEST_F(Scanner, CacheLoadGivesTheScannedSnapshot) {
  tree.flac("music/Artist - Album (1999)/01 - One.flac");
  tree.flac("music/Artist - Album (1999)/02 - Two.flac");
  tree.flac("music/Box/CD1/01.flac", {"ALBUM=Box", "ARTIST=B", "TRACKNUMBER=1"});
  tree.flac("music/Box/CD2/01.flac", {"ALBUM=Box", "ARTIST=B", "TRACKNUMBER=1"});
  tree.flac("music/Tagged/01.flac", {"ALBUM=T", "ARTIST=X", "DATE=2001"});
  tree.flac("music/Tagged/02.flac");
  library_scan({music()}, false);
  std::shared_ptr<const Index> scanned = library_snapshot();
  uint32_t saved_id = system_update_id();

  {
    LibraryState& s = library_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.current = std::make_shared<const Index>();
  }
  ASSERT_TRUE(library_load_cache(cache));
  std::shared_ptr<const Index> loaded = library_snapshot();
  EXPECT_TRUE(library_status().fromCache);
  EXPECT_EQ(system_update_id(), saved_id + 1);
  EXPECT_EQ(loaded->entries, scanned->entries);
  EXPECT_EQ(loaded->album_order, scanned->album_order);
  EXPECT_EQ(loaded->root_folders, scanned->root_folders);
  for (uint64_t id : scanned->album_order) {
    EXPECT_EQ(loaded->albums.at(id).track_ids, scanned->albums.at(id).track_ids);
    EXPECT_EQ(album_display_title(loaded->albums.at(id)), album_display_title(scanned->albums.at(id)));
  }
  for (size_t v = 0; v < kViewCount; ++v) EXPECT_EQ(loaded->views[v].order, scanned->views[v].order);

  // An unchanged scan after the load reads nothing and counts as no change.
  int before = callbacks;
  library_scan({music()}, false);
  EXPECT_EQ(library_status().lastScanRead, 0u);
  EXPECT_EQ(callbacks, before);
  EXPECT_FALSE(library_load_cache(tree.at("missing.cache")));
}

TEST_F(Scanner, RequestsAndAnnouncements) {
  LibraryState& s = library_state();
  request_library_rescan({"/a"}, true);
  request_library_rescan({"/b"}, false);  // never clears a pending full request
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_TRUE(s.scan_requested);
    EXPECT_TRUE(s.full_requested);
    EXPECT_EQ(s.folder_list, std::vector<std::string>{"/b"});
  }
  LibraryStatus st = library_status();
  EXPECT_TRUE(st.scanning);
  EXPECT_TRUE(st.full);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scan_requested = false;
    s.full_requested = false;
  }
  uint32_t id = system_update_id();
  announce_library_change();
  EXPECT_EQ(system_update_id(), id + 1);
  EXPECT_EQ(callbacks, 1);
}

}  // namespace
