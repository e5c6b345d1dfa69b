// The untagged-albums API over HTTP: the list document, the guard, and the album actions
// on a library of one untagged album and a tagged copy of it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <thread>

#include "server/enrich/enrich_state.h"
#include "server/enrich/musicbrainz.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"
#include "server/setup/setup_site.h"
#include "server/setup/untagged_routes.h"
#include "shared/setup/setup_host_guard.h"
#include "tests/support/temp_dir.h"

using namespace enrich;

namespace {

// The name is the file name without folder and extension, "01 one" for "/m/Untagged/01 one.flac",
// so the path needs a slash and a dot after it. Track n gets the same facts in both albums, which
// lets them match track by track.
library::LibraryEntry track(uint64_t id, uint64_t parent, const std::string& path, uint32_t n, bool own) {
  library::LibraryEntry e;
  e.id = id;
  e.parent_id = parent;
  e.path = path;
  e.name = path.substr(path.rfind('/') + 1, path.rfind('.') - path.rfind('/') - 1);
  e.extension = "flac";
  e.audio_type = library::kAudioFlac;
  e.facts = {44100, 16, 2, 100.0 + n, 176400, ""};
  e.tags.title = own ? "Song " + std::to_string(n) : e.name;
  e.tags.track_number = n;
  if (own) {
    e.tags.album = "Album";
    e.tags.artists = {"Artist"};
    e.tags.genres = {"Unknown"};
  } else {
    // Marks title and track number as filled in rather than read from tags; this is what the list
    // later shows as a guess.
    e.filled_fields = kFilledTitle | kFilledTrack;
  }
  return e;
}

class UntaggedApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = std::make_shared<library::Index>();
    // Entries, albums and album order are filled together. The id given here has to equal the
    // parent id of the tracks passed in.
    auto add = [&](uint64_t id, const std::string& folder, std::vector<library::LibraryEntry> tracks) {
      library::Album a;
      a.title = "Album";
      a.artist = "Artist";
      a.folder_path = folder;
      for (auto& t : tracks) {
        a.track_ids.push_back(t.id);
        index->entries[t.id] = t;
      }
      index->albums[id] = a;
      index->album_order.push_back(id);
    };
    // Both albums share title, artist and track count; only the tracks of the second have tags of
    // their own.
    add(1, "/m/Untagged", {track(11, 1, "/m/Untagged/01 one.flac", 1, false), track(12, 1, "/m/Untagged/02 two.flac", 2, false)});
    add(2, "/m/Tagged", {track(21, 2, "/m/Tagged/01.flac", 1, true), track(22, 2, "/m/Tagged/02.flac", 2, true)});
    // Published before the server starts, so the first request already sees this library.
    library::publish_snapshot(index);
    {
      std::lock_guard<std::mutex> lk(enrich_mutex());
      // The enrich state is shared by the process. It is reset so that nothing of an earlier test
      // remains, and its file is placed in the temporary folder.
      enrich_state() = EnrichState{};
      enrich_state().enrichPath = dir_.file("enrich.dat");
    }
    // Lookups end at once on a port nobody listens on, never out on the internet.
    enrich::set_musicbrainz_base("http://127.0.0.1:1/ws/2/");
    SetupRoutes routes(server_, kForbiddenJson);
    register_untagged_routes(routes);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    // No request may be running any more when the empty library replaces this one for the tests
    // that follow.
    thread_.join();
    library::publish_snapshot(std::make_shared<library::Index>());
  }
  // With guarded set to false the X-Setup header is left out, which the guard must refuse.
  httplib::Result post(const std::string& word, const httplib::Params& params, bool guarded = true) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h;
    if (guarded) h.emplace("X-Setup", "1");
    return c.Post(("/api/untagged/" + word).c_str(), h, params);
  }
  std::string list() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/api/untagged");
    // A failed request gives an empty text, so the comparisons fail instead of reading a result
    // that is not there.
    return r ? r->body : "";
  }

  testsupport::TempDir dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  // An album is known by the path of its first track in lower case, hence "untagged" here and
  // "Untagged" in the folder.
  const std::string key_ = "/m/untagged/01 one.flac";
};

TEST_F(UntaggedApi, ListsTheUntaggedAlbumWithItsCopy) {
  const std::string doc = list();
  EXPECT_EQ(doc.rfind("{\"local\":[],\"albums\":[{\"key\":\"/m/untagged/01 one.flac\",\"folder\":\"/m/Untagged\","
                      "\"hasCover\":false,\"hasFolderImg\":false,\"title\":\"Album\",\"artist\":\"Artist\","
                      "\"tracks\":2,",
                      0),
            0u)
      << doc;
  // No lookup has run yet, but the copy is offered from the library alone, with "lib:" in front of
  // its own key.
  EXPECT_NE(doc.find("\"status\":\"none\",\"note\":\"\",\"chosen\":\"\",\"lengthsOk\":false,"
                     "\"copies\":[{\"id\":\"lib:/m/tagged/01.flac\",\"folder\":\"/m/Tagged\""),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("\"cands\":[],\"files\":[]}],\"queue\":0,\"busy\":false}"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("/m/tagged/01.flac\",\"folder\":\"/m/Tagged\",\"hasCover"), std::string::npos);  // not listed
}

TEST_F(UntaggedApi, ServesThePageBuiltIntoTheProgram) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/untagged");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  // Compared byte for byte with the page in the source tree, so the test has to run against a
  // program built from that same file.
  EXPECT_EQ(r->body, testsupport::read_text(ORVANE_SOURCE_DIR "/server/web/untagged.html"));
}

TEST_F(UntaggedApi, GuardedActionsAndTheirAnswers) {
  auto r = post("lookup", {{"album", key_}}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "{\"ok\":false,\"error\":\"forbidden\"}");
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    // Uses count because operator[] would itself create the entry whose absence is being checked.
    EXPECT_EQ(enrich_state().albumLookups.count(key_), 0u);
  }
  // Hold the worker so the lookup stays queued.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // The job refers to m, cv and release on this stack, so the test must not return before release
  // is set. The checks up to that point are EXPECTs for that reason.
  enrich_queue_push([&] {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return release; });
  });
  r = post("lookup", {{"album", key_}});
  EXPECT_EQ(r->body, "{\"ok\":true,\"message\":\"queued\"}");
  // While the first request is queued, both a second lookup and a discard of the same album are
  // turned down.
  r = post("lookup", {{"album", key_}});
  EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"already being looked up\"}");
  r = post("discard", {{"album", key_}});
  EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"busy - wait for the current step\"}");
  {
    // Set under the mutex, so the worker cannot miss the change between testing the flag and going
    // to sleep.
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  // The mutex is let go between looks, or the worker would never get it.
  for (int i = 0; i < 500; ++i) {
    int st = kStatusNone;
    {
      std::lock_guard<std::mutex> lk(enrich_mutex());
      st = enrich_state().albumLookups[key_].status;
    }
    if (st != kStatusQueued && st != kStatusBusy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // An id without "lib:" has to be among the releases found. One with it has to name a tagged copy
  // that still matches, and no album here lies under /m/elsewhere.
  r = post("choose", {{"album", key_}, {"release", "no-such-release"}});
  EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"not one of the releases found\"}");
  r = post("choose", {{"album", key_}, {"release", "lib:/m/elsewhere/01.flac"}});
  EXPECT_EQ(r->body, "{\"ok\":false,\"message\":\"that copy no longer matches\"}");
  r = post("choose", {{"album", key_}, {"release", "lib:/m/tagged/01.flac"}});
  EXPECT_EQ(r->body, "{\"ok\":true,\"message\":\"from the tagged copy in /m/Tagged\"}");
  // Choosing only prepares a preview: the list shows current and new values side by side.
  const std::string doc = list();
  EXPECT_NE(doc.find("\"status\":\"preview\",\"note\":\"from the tagged copy in /m/Tagged\""), std::string::npos) << doc;
  // The copy's placeholder genre is not offered; the new title is.
  EXPECT_NE(doc.find("\"Title\":{\"cur\":\"01 one\",\"guess\":true,\"new\":\"Song 1\"}"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"Genre\":{\"cur\":\"\",\"guess\":false,\"new\":\"\"}"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"file\":\"01 one.flac\",\"write\":true,\"why\":\"\""), std::string::npos) << doc;

  // Ids are given one per line. The blank line is not counted, but the one without a colon is,
  // which makes two.
  r = post("reject", {{"ids", "cover:" + key_ + "\nno colon here\n\n"}});
  EXPECT_EQ(r->body, "{\"ok\":true,\"message\":\"2 item(s) will not be offered again\"}");
  // An id that matches nothing is no error; the counts simply stay at 0.
  r = post("apply", {{"ids", "cover:nothing"}});
  EXPECT_EQ(r->body, "{\"ok\":true,\"message\":\"0 cover(s) copied, 0 genre(s) filled\"}");
  // The lookup is over, so the discard that was refused as busy now goes through.
  r = post("discard", {{"album", key_}});
  EXPECT_EQ(r->body, "{\"ok\":true,\"message\":\"discarded\"}");
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    const AlbumLookup& a = enrich_state().albumLookups[key_];
    // The "cover:" in front of the id refuses the cover alone, so the genre may still be offered.
    // The refusal outlasts the discard, while the preview does not.
    EXPECT_TRUE(a.coverRefused);
    EXPECT_FALSE(a.genreRefused);
    EXPECT_TRUE(a.preview.empty());
    EXPECT_EQ(a.status, kStatusDiscarded);
  }
  // The discard must also have reached the file, not just the state in memory.
  EXPECT_NE(testsupport::read_text(dir_.file("enrich.dat")).find("discarded - nothing changed"), std::string::npos);

  r = post("rename", {{"album", key_}});
  EXPECT_EQ(r->status, 404);
  httplib::Client c("127.0.0.1", port_);
  // %2F is an encoded slash, so the album asked for is "/gone", a key that is not in the library.
  auto img = c.Get("/api/untagged/image?album=%2Fgone&src=x");
  ASSERT_TRUE(img);
  EXPECT_EQ(img->status, 404);
  EXPECT_EQ(img->body, "the album is no longer in the library");
}

}  // namespace
