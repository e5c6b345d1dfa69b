/*
 * Checks the playlist state below the service actions: reading and writing its file, setting
 * damaged files aside, choosing the next track, and the thread that saves changes after a quiet
 * time. Tests share the process-wide state, which the fixture resets and points at a file in a
 * temporary folder. load() resets before it reads, so whatever is found afterwards came from the
 * file. For the save thread, SaveClock replaces real waiting, so time passes there only when the
 * test moves it.
 */
#include "renderer/services/playlist_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "tests/renderer/services/openhome/playlist_reset.h"
#include "tests/support/captured_log.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

// A fresh, empty playlist on a file in a temporary folder.
struct PlaylistFixture : ::testing::Test {
  testsupport::TempDir dir;
  // Uses dir, so it must stay declared after it: members are initialised in the order of their
  // declaration.
  std::string path = dir.file("Playlist.xml");

  void SetUp() override { reset(); }
  void reset() { reset_playlist(path); }
  // reset() takes the same mutex itself and so must be finished before the lock here; std::mutex
  // cannot be locked twice by one thread.
  void load() {
    reset();
    std::lock_guard<std::mutex> lock(playlist_state().mutex);
    playlist_load();
  }
  std::vector<uint32_t> ids() {
    std::vector<uint32_t> out;
    for (const auto& e : playlist_state().entries) out.push_back(e.id);
    return out;
  }
};

const char* kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Puts the URI in as given, without escaping, so a caller can write raw XML such as &apos; into
// the file.
std::string entry(uint32_t id, const std::string& uri) {
  return "<Entry><Id>" + std::to_string(id) + "</Id><Uri>" + uri + "</Uri><Metadata></Metadata></Entry>\n";
}

TEST_F(PlaylistFixture, LoadsWhatTheFileHolds) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<uint32_t> ids;
    // The next id is the larger of the stored value and the highest kept id plus 1: a stored 5
    // with an entry 9 gives 10, a stored 9 with entry 5 stays 9. The unreadable "x7" falls back to
    // the default, so entry 3 gives 4. A current id that belongs to no kept entry becomes 0.
    uint32_t nextId, currentId;
    bool repeat, shuffle;
  } cases[] = {
      {"ids above nextId raise it", std::string(kHead) + "<Playlist nextId=\"5\" current=\"9\" repeat=\"1\" shuffle=\"0\">\n" +
           entry(2, "http://h/a") + entry(9, "http://h/b") + "</Playlist>\n",
       {2, 9}, 10, 9, true, false},
      {"no attributes, no entries", std::string(kHead) + "<Playlist>\n</Playlist>\n", {}, 1, 0, false, false},
      {"current not among the entries", std::string(kHead) +
           "<Playlist nextId=\"4\" current=\"3\" repeat=\"0\" shuffle=\"1\">\n" + entry(1, "u") + "</Playlist>\n",
       {1}, 4, 0, false, true},
      {"id 0 and empty uri dropped", std::string(kHead) + "<Playlist nextId=\"9\" current=\"0\">\n" + entry(0, "a") +
           entry(4, "") + entry(5, "c") + "<Entry><Uri>d</Uri></Entry>\n</Playlist>\n",
       {5}, 9, 0, false, false},
      {"repeat must be exactly 1", std::string(kHead) + "<Playlist nextId=\"1\" repeat=\"true\" shuffle=\"yes\">\n</Playlist>\n",
       {}, 1, 0, false, false},
      {"hand-edited, no declaration", "<Playlist nextId=\"x7\">" + entry(3, "u") + "</Playlist>", {3}, 4, 0, false, false},
  };
  for (const auto& c : cases) {
    testsupport::write_text(path, c.file);
    load();
    const PlaylistState& s = playlist_state();
    EXPECT_EQ(ids(), c.ids) << c.what;
    EXPECT_EQ(s.nextId, c.nextId) << c.what;
    EXPECT_EQ(s.currentId, c.currentId) << c.what;
    EXPECT_EQ(s.repeat, c.repeat) << c.what;
    EXPECT_EQ(s.shuffle, c.shuffle) << c.what;
    // Odd attributes and dropped entries do not make a file damaged; it stays in place.
    EXPECT_FALSE(std::filesystem::exists(path + ".damaged")) << c.what;
  }
}

TEST_F(PlaylistFixture, NoFileLoadsNothingAndLogsNothing) {
  testsupport::CapturedLog log;
  load();
  EXPECT_TRUE(playlist_state().entries.empty());
  EXPECT_EQ(playlist_state().nextId, 1u);
  EXPECT_EQ(log.count("playlist loaded"), 0u);
}

TEST_F(PlaylistFixture, ALargeFileLoadsWhole) {
  std::string file = std::string(kHead) + "<Playlist nextId=\"1\" current=\"0\" repeat=\"0\" shuffle=\"0\">\n";
  // 1200 is more than the 1000 that Insert allows, so loading must not apply that limit. The
  // stored nextId of 1 is raised to 1201.
  for (uint32_t i = 1; i <= 1200; ++i) file += entry(i, "http://h/" + std::to_string(i) + ".flac");
  testsupport::write_text(path, file + "</Playlist>\n");
  testsupport::CapturedLog log;
  load();
  EXPECT_EQ(playlist_state().entries.size(), 1200u);
  EXPECT_EQ(playlist_state().nextId, 1201u);
  EXPECT_EQ(log.count("playlist loaded: 1200 track(s) from " + path), 1u);
}

// Files that are not ours, or cut short, are kept aside whole and the playlist starts empty.
TEST_F(PlaylistFixture, DamagedFilesAreSetAside) {
  // Half of this text lacks the closing tag, which is how a broken-off write shows.
  const std::string whole = std::string(kHead) + "<Playlist nextId=\"3\" current=\"1\">\n" + entry(1, "a") +
                            entry(2, "b") + "</Playlist>\n";
  // "another root" begins with the letters of the right tag and even ends with the right closing
  // tag, so neither a prefix nor the ending alone may decide. An empty file counts as damaged,
  // unlike a file that does not exist, which loads silently.
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"another root", std::string(kHead) + "<Playlists>" + entry(1, "a") + "</Playlists></Playlist>\n"},
      {"not XML", "\x89PNG\r\n\x1a\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    // Otherwise the file set aside by the previous case could satisfy the checks of this one.
    std::filesystem::remove(path + ".damaged");
    testsupport::write_text(path, c.file);
    testsupport::CapturedLog log;
    load();
    EXPECT_TRUE(playlist_state().entries.empty()) << c.what;
    EXPECT_EQ(playlist_state().nextId, 1u) << c.what;
    // The file is moved, not copied, and its bytes stay as they were.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    EXPECT_EQ(testsupport::read_text(path + ".damaged"), c.file) << c.what;
    EXPECT_EQ(log.count("starting with an empty playlist"), 1u) << c.what;
  }
  // Too large to be ours: not even read.
  std::filesystem::remove(path + ".damaged");
  // The comma expression first writes a proper opening tag and then hands over the path; resizing
  // stretches the file to one byte over the limit, so its size is what condemns it.
  std::filesystem::resize_file(
      (testsupport::write_text(path, "<Playlist>"), path), kPlaylistFileMaxBytes + 1);
  load();
  EXPECT_TRUE(playlist_state().entries.empty());
  EXPECT_TRUE(std::filesystem::exists(path + ".damaged"));
}

TEST_F(PlaylistFixture, WritesTheLineFormAndReadsItBack) {
  {
    PlaylistState& s = playlist_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.entries = {{7, "http://h/a&b\"c'd.flac", "<DIDL-Lite><item>x & y</item></DIDL-Lite>"}, {8, "u", ""}};
    s.nextId = 9;
    s.currentId = 8;
    s.shuffle = true;
    // Called with the mutex held, unlike playlist_save_now() further down, which runs after the
    // block has released it. Quotes, ampersands and angle brackets are escaped; the apostrophe
    // stays.
    EXPECT_EQ(playlist_write(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<Playlist nextId=\"9\" current=\"8\" repeat=\"0\" shuffle=\"1\">\n"
              "<Entry><Id>7</Id><Uri>http://h/a&amp;b&quot;c'd.flac</Uri><Metadata>&lt;DIDL-Lite&gt;&lt;item&gt;"
              "x &amp; y&lt;/item&gt;&lt;/DIDL-Lite&gt;</Metadata></Entry>\n"
              "<Entry><Id>8</Id><Uri>u</Uri><Metadata></Metadata></Entry>\n"
              "</Playlist>\n");
    s.entries.clear();
    // The current id 8 is written even though its entry is gone; the check against the entries
    // happens when the file is loaded.
    EXPECT_EQ(playlist_write(),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<Playlist nextId=\"9\" current=\"8\" repeat=\"0\" shuffle=\"1\">\n</Playlist>\n");
    s.entries = {{7, "http://h/a&b\"c'd.flac", "<DIDL-Lite><item>x & y</item></DIDL-Lite>"}, {8, "u", ""}};
  }
  playlist_save_now();
  load();
  const PlaylistState& s = playlist_state();
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0].uri, "http://h/a&b\"c'd.flac");
  EXPECT_EQ(s.entries[0].metadata, "<DIDL-Lite><item>x & y</item></DIDL-Lite>");
  EXPECT_EQ(s.currentId, 8u);
  EXPECT_TRUE(s.shuffle);
  // A hand-edited &apos; is an apostrophe.
  testsupport::write_text(path, "<Playlist>" + entry(1, "http://h/it&apos;s") + "</Playlist>\n");
  load();
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0].uri, "http://h/it's");
}

TEST_F(PlaylistFixture, NextTrackRule) {
  PlaylistState& s = playlist_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries = {{4, "a", ""}, {7, "b", ""}, {9, "c", ""}};
  // An id that is not in the list leads to the first entry: 5 gives 4, not the nearest higher 7.
  // 0, meaning no current track, does the same. After the last entry the answer is 0, or the first
  // entry with repeat.
  struct Case {
    uint32_t after;
    bool repeat;
    uint32_t next;
  } cases[] = {{4, false, 7}, {7, false, 9}, {9, false, 0}, {9, true, 4}, {5, false, 4}, {0, false, 4}};
  for (const auto& c : cases) {
    s.repeat = c.repeat;
    EXPECT_EQ(playlist_next_id(c.after), c.next) << c.after << " repeat " << c.repeat;
  }
  // Shuffled: never the same track twice in a row, every other one in time, no end.
  s.shuffle = true;
  s.repeat = false;
  std::set<uint32_t> seen;
  // Two candidates remain beside 9, so 200 draws make it practically certain that both turn up.
  for (int i = 0; i < 200; ++i) {
    const uint32_t n = playlist_next_id(9);
    EXPECT_NE(n, 9u);
    seen.insert(n);
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{4, 7}));
  s.entries = {{4, "a", ""}, {7, "b", ""}};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(playlist_next_id(4), 7u);
  // One entry follows the ordered rule even when shuffled.
  s.entries = {{4, "a", ""}};
  EXPECT_EQ(playlist_next_id(4), 0u);
  s.entries.clear();
  EXPECT_EQ(playlist_next_id(0), 0u);
}

using testsupport::eventually;

// The save thread's clock, moved by the test. Each quiet window it begins is noted, and so
// is each wait for a change that finds none pending (the thread then has nothing to write).
// A window ends at the next change or once the test has moved the time to its end.
class SaveClock {
 public:
  // The returned function holds a shared pointer to the clock, so the save thread can go on using
  // it even after the test has let go of its own.
  PlaylistSaveClock clock(const std::shared_ptr<SaveClock>& self) {
    return {[self](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& until, int ms) {
      // The end is fixed when the window begins, so time that passed earlier does not shorten it.
      const int64_t end = self->now_ms_ + ms;
      // A negative ms means a wait without limit. It is noted as idle only when no change is
      // pending; a window is noted in either case.
      if (ms >= 0 || !until()) self->note(ms);
      // There is no timeout here: the condition is looked at again only after a wake-up, so moving
      // the time must be followed by a notify.
      cv.wait(lock, [&] { return until() || (ms >= 0 && self->now_ms_ >= end); });
      // True when a change ended the wait, false when the window ran out.
      return until();
    }};
  }
  void advance_ms(int64_t ms) {
    PlaylistState& s = playlist_state();
    // The time is set before saveMutex is taken. A waiter that has just seen the old time holds
    // that mutex until it sleeps, so passing through the lock ensures that the notify reaches it.
    // Without this the wake-up could fall between its check and its sleep and be lost.
    now_ms_ += ms;
    { std::lock_guard<std::mutex> lock(s.saveMutex); }  // a waiter now sees the new time
    s.saveCondition.notify_all();
  }
  std::vector<int> windows() {
    std::lock_guard<std::mutex> lock(m_);
    return windows_;
  }
  size_t idle_waits() {
    std::lock_guard<std::mutex> lock(m_);
    return idle_waits_;
  }

 private:
  void note(int ms) {
    std::lock_guard<std::mutex> lock(m_);
    if (ms >= 0)
      windows_.push_back(ms);
    else
      ++idle_waits_;
  }
  // Atomic because the test moves it while the save thread reads it, and the two do not share a
  // lock for it.
  std::atomic<int64_t> now_ms_{0};
  std::mutex m_;
  std::vector<int> windows_;
  size_t idle_waits_ = 0;
};

// A burst of changes is written once, a whole quiet window after the last one: each change
// starts the window again, and a millisecond short of its end nothing is written.
TEST_F(PlaylistFixture, SaveThreadWritesOncePerQuietWindow) {
  auto clock = std::make_shared<SaveClock>();
  // Installed before openhome_setup, so that the windows of this test run on the test's clock.
  playlist_set_save_clock(clock->clock(clock));
  Config cfg;
  openhome_setup(cfg, "10.0.0.1", path);
  // Saves are counted for the whole process, so the test compares with the count at this point.
  const uint64_t before = playlist_save_count();
  for (uint32_t i = 1; i <= 10; ++i) {
    {
      std::lock_guard<std::mutex> lock(playlist_state().mutex);
      playlist_state().entries.push_back({i, "http://h/" + std::to_string(i), ""});
      playlist_mark_dirty();
    }
    // The time may move only after the thread has begun the window for this change; moved earlier,
    // it would not count towards that window.
    ASSERT_TRUE(eventually([&] { return clock->windows().size() == i; })) << "change " << i;
    // One millisecond short of the end. Ten such steps add up to far more than one window, yet
    // nothing is written, because the next change starts the window again.
    clock->advance_ms(kPlaylistQuietWindowMs - 1);
  }
  EXPECT_EQ(playlist_save_count(), before) << "written inside the burst";
  // Read before the last millisecond, so that a higher count later proves the thread finished its
  // write and went back to waiting.
  const size_t idle = clock->idle_waits();
  clock->advance_ms(1);
  ASSERT_TRUE(eventually([&] { return playlist_save_count() >= before + 1; }));
  // Back to waiting for a change, with nothing left to write.
  ASSERT_TRUE(eventually([&] { return clock->idle_waits() > idle; }));
  EXPECT_EQ(playlist_save_count(), before + 1);
  EXPECT_EQ(clock->windows(), std::vector<int>(10, kPlaylistQuietWindowMs));
  load();
  EXPECT_EQ(playlist_state().entries.size(), 10u);
  // The clock belongs to the whole process, so later tests need the real one back.
  playlist_set_save_clock(default_playlist_save_clock());
}

TEST_F(PlaylistFixture, AnUnwritableTemporaryFileLeavesTheOldFile) {
  testsupport::write_text(path, "old");
  // The save goes through this temporary file first, so failing to open it leaves the playlist
  // file untouched.
  std::filesystem::create_directory(path + ".tmp");  // cannot be opened as a file
  testsupport::CapturedLog log;
  playlist_save_now();
  EXPECT_EQ(log.count("could not write " + path + ".tmp"), 1u);
  EXPECT_EQ(testsupport::read_text(path), "old");
}

}  // namespace
