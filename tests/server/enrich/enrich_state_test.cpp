// The album keys, text normalising, format suffixes, tagged copies and the job queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "server/enrich/enrich_state.h"
#include "server/enrich/format_suffix.h"
#include "server/library/text_convert.h"

using namespace enrich;

namespace {

// Format words come off the end together with their brackets and separators, but 24bit and 96kHz
// as bare words stay. A name that is nothing but a format word is kept whole. The long case ends
// in seven format words and keeps one of them, so removal ends after six.
TEST(FormatSuffix, DropsTrailingFormatWords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Blue Train (24-96) [flac]", "Blue Train"},
      {"Album - DSD64", "Album"},
      {"Album (Hi-Res)", "Album"},
      {"Album_DSD 128", "Album"},
      {"Kind of Blue (24/192)", "Kind of Blue"},
      {"Album 24bit 96kHz FLAC", "Album 24bit 96kHz"},
      {"FLAC", "FLAC"},
      {"A b c d e f g flac wav flac wav flac wav flac", "A b c d e f g flac"},
      {"Album WAV", "Album"},
      {"Album hi-res", "Album"},
      {"Caf\xc3\xa9 (24-96)", "Caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_to_utf8(strip_format_suffix(utf8_to_wide(c.in))), c.out) << c.in;
}

// Runs of punctuation and spaces become one space, none stays at either end, and letters outside
// ASCII are lower-cased too. A placeholder has to be the whole genre: dots, spaces and brackets
// don't matter, but "Other Rock" is a real genre. Status numbers outside the table read as "none".
TEST(EnrichText, NormalisesAndKnowsPlaceholderGenres) {
  EXPECT_EQ(normalise_text("Two,  Words)"), "two words");
  EXPECT_EQ(normalise_text("  --Kind of BLUE!! "), "kind of blue");
  EXPECT_EQ(normalise_text("\xC3\x89t\xC3\xA9 \xE2\x80\x94 d\xC3\xA9j\xC3\xA0"), "\xC3\xA9t\xC3\xA9 d\xC3\xA9j\xC3\xA0");
  struct Case {
    const char* genre;
    bool placeholder;
  } cases[] = {{"", true}, {"Unknown", true}, {" o.t.h.e.r ", true}, {"(unknown)", true},
               {"Other Rock", false}, {"Jazz", false}};
  for (const auto& c : cases) EXPECT_EQ(is_placeholder_genre(c.genre), c.placeholder) << c.genre;
  EXPECT_STREQ(album_status_name(12), "none");
  EXPECT_STREQ(album_status_name(-1), "none");
  EXPECT_STREQ(album_status_name(8), "written");
}

library::LibraryEntry track(uint64_t id, uint64_t parent, const std::string& path, uint32_t number, double seconds,
                            bool own_tags) {
  library::LibraryEntry e;
  e.id = id;
  e.parent_id = parent;
  e.path = path;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path would be the
  // name.
  e.name = path.substr(path.rfind('/') + 1);
  e.tags.track_number = number;
  e.facts.duration_seconds = seconds;
  e.tags.title = "T" + std::to_string(number);
  e.tags.album = "Album";
  // These flags say that title and album did not come from the file itself, which is what makes
  // the album count as untagged below.
  if (!own_tags) e.filled_fields = kFilledTitle | kFilledAlbum;
  return e;
}

TEST(EnrichAlbums, KeysAndTaggedCopies) {
  library::Index index;
  auto add_album = [&](uint64_t album_id, const std::string& title, std::vector<library::LibraryEntry> tracks) {
    library::Album a;
    a.title = title;
    a.artist = "The Artist";
    for (auto& t : tracks) {
      a.track_ids.push_back(t.id);
      index.entries[t.id] = t;
    }
    a.track_ids.push_back(999);  // gone from the index: skipped
    index.albums[album_id] = a;
    index.album_order.push_back(album_id);
  };
  // Untagged, over two disc folders; the smallest lower-cased path names it.
  add_album(1, "Album", {track(11, 100, "/m/Untagged/CD2/01.flac", 2, 200, false),
                         track(12, 101, "/m/Untagged/cd1/01.flac", 1, 100, false)});
  add_album(2, "Album [FLAC]", {track(21, 200, "/m/Copy/01.flac", 1, 102, true),
                                track(22, 200, "/m/Copy/02.flac", 2, 198, true)});
  add_album(3, "album (24-96)", {track(31, 300, "/m/Far/01.flac", 1, 100, true),
                                 track(32, 300, "/m/Far/02.flac", 2, 210, true)});  // 10 s off
  add_album(4, "Empty", {});
  auto list = untagged_album_list(index);
  // Album 4 has only the missing track 999 and drops out. The tagged albums are in the list as
  // well, because tagged_copies searches it for them.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key, "/m/untagged/cd1/01.flac");
  EXPECT_EQ(list[0].folderIds, (std::set<uint64_t>{100, 101}));
  EXPECT_EQ(list[0].tracks[0].id, 12u);  // sorted by track number
  // The three titles differ only in case and format suffix, so they share one match key.
  EXPECT_EQ(list[0].matchKey, list[1].matchKey);
  EXPECT_EQ(list[0].matchKey, list[2].matchKey);
  // A copy must also agree in track lengths. Album 2 is 2 s off on both tracks (102 to 100, 198 to
  // 200) and passes; album 3 has 210 s against 200 s and does not.
  auto copies = tagged_copies(list[0], list);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].key, "/m/copy/01.flac");
  // The untagged album is no tagged copy of the others.
  EXPECT_TRUE(tagged_copies(list[1], list).empty());
}

TEST(EnrichQueue, RunsJobsInOrderOnOneWorker) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  std::atomic<int> concurrent{0}, most{0};
  for (int i = 0; i < 20; ++i) {
    // The jobs hold references to this test's locals, so the test waits for all twenty before it
    // goes on.
    enrich_queue_push([&, i] {
      int now = ++concurrent;
      // With a second worker, two jobs could be between the increment and the decrement at once
      // and most would reach 2; the yield makes such an overlap likelier.
      most = std::max(most.load(), now);
      std::this_thread::yield();
      --concurrent;
      std::lock_guard<std::mutex> lk(m);
      order.push_back(i);
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return order.size() == 20; }));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most.load(), 1);
  // Until here the lock protects order while it is read.
  lk.unlock();
  // Once idle, the worker has gone; the next job starts a new one.
  size_t waiting = 1;
  bool running = true;
  // Waits up to 5 s (500 times 10 ms) for the worker to end, which happens some time after its
  // last job.
  for (int i = 0; i < 500 && running; ++i) {
    enrich_queue_state(waiting, running);
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running);
  std::atomic<bool> ran{false};
  enrich_queue_push([&] { ran = true; });
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ran);
}

}  // namespace
