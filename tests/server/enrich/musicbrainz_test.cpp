// The MusicBrainz client against a stand-in of the service answering with releases we
// make: the disc's table of contents, the disc and text lookups, the release's preview,
// the 2 s spacing and the 10-minute pause after a 503, on a clock of the test's own.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "server/enrich/enrich_state.h"
#include "server/enrich/musicbrainz.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"
#include "tests/support/temp_dir.h"

using namespace enrich;

namespace {

// The clock of all the tests below. No test sets it back, so it only moves forward through the
// run.
std::atomic<int64_t> fake_now{1'000'000};
// Needs no lock: the tests call the lookup jobs directly, so the sleeps happen on the test's own
// thread.
std::vector<int64_t> slept;
int64_t now_ms() { return fake_now; }
// Moves the clock instead of waiting, so spacing between requests costs no real time but can still
// be measured.
void sleep_ms(int64_t ms) {
  slept.push_back(ms);
  fake_now += ms;
}

// A track that qualifies for a disc lookup as it stands: 16-bit, 44.1 kHz and numbered. The tests
// change one property at a time to see it refused. The filled flags make its album an untagged
// one.
library::LibraryEntry cd_track(uint64_t id, uint32_t n, double seconds, uint32_t type = library::kAudioWav) {
  library::LibraryEntry e;
  e.id = id;
  e.parent_id = 1;
  e.path = "/m/Album/0" + std::to_string(n) + ".wav";
  e.name = "0" + std::to_string(n);
  e.audio_type = type;
  e.facts = {44100, 16, 2, seconds, 176400, ""};
  e.tags.track_number = n;
  e.tags.title = e.name;
  e.filled_fields = kFilledTitle | kFilledTrack;
  return e;
}

TEST(MusicBrainz, DiscTableOfContents) {
  using T = std::vector<library::LibraryEntry>;
  // The parts are first track, last track, lead-out and then each track's start, in CD frames of
  // 1/75 s after a lead-in of 150. Track 2 starts at 150 + 180 * 75 = 13650, and the lead-out is
  // 13650 + 200 * 75 = 28650.
  EXPECT_EQ(disc_toc(T{cd_track(1, 1, 180.0), cd_track(2, 2, 200.0)}), "1+2+28650+150+13650");
  EXPECT_FALSE(disc_toc(T{cd_track(1, 1, 10), cd_track(2, 2, 10), cd_track(3, 3, 10)}).empty());
  // From here on an empty result means that the files cannot be one whole CD: a gap in the numbers
  // (1, 3, 4), 24-bit samples, an MP3, or a track of disc 2.
  EXPECT_EQ(disc_toc(T{cd_track(1, 1, 10), cd_track(2, 3, 10), cd_track(3, 4, 10)}), "");
  auto deep = cd_track(2, 2, 10);
  deep.facts.bits_per_sample = 24;
  EXPECT_EQ(disc_toc(T{cd_track(1, 1, 10), deep}), "");
  EXPECT_EQ(disc_toc(T{cd_track(1, 1, 10), cd_track(2, 2, 10, library::kAudioMp3)}), "");
  auto second_disc = cd_track(1, 1, 10);
  second_disc.tags.disc_number = 2;
  EXPECT_EQ(disc_toc(T{second_disc}), "");
  // A CD holds at most 99 tracks, so a hundred give no table of contents.
  T hundred;
  for (uint32_t i = 1; i <= 100; ++i) hundred.push_back(cd_track(i, i, 10));
  EXPECT_EQ(disc_toc(hundred), "");
  EXPECT_EQ(disc_toc(T{}), "");
  // Quotes and backslashes inside the term get a backslash, so they cannot end the quoted phrase
  // early.
  EXPECT_EQ(search_term_quote("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
}

// One medium of tracks with these lengths (ms), in a release element.
std::string release_xml(const std::string& id, const std::vector<std::vector<int>>& media, const char* score = nullptr) {
  // The two dates differ on purpose: a candidate shows the release's own 1987, while the filled
  // tags take the first release's 1969. The join phrase makes the artist "Ann & Bob". The score is
  // left out when null, as for releases that don't come from a text search.
  std::string x = "<release id=\"" + id + "\"" + (score ? std::string(" ns2:score=\"") + score + "\"" : "") +
                  "><title>Title " + id + "</title><date>1987</date><country>DE</country><barcode>123</barcode>"
                  "<artist-credit><name-credit joinphrase=\" &amp; \"><artist><name>Ann</name></artist></name-credit>"
                  "<name-credit><name>Bob</name></name-credit></artist-credit>"
                  "<release-group><first-release-date>1969-09-26</first-release-date></release-group>"
                  "<label-info-list><label-info><label><name>Label</name></label></label-info></label-info-list>"
                  "<medium-list count=\"" + std::to_string(media.size()) + "\">";
  for (size_t m = media.size(); m-- > 0;) {  // written out of order: sorted by position
    x += "<medium><position>" + std::to_string(m + 1) + "</position><track-list count=\"" +
         std::to_string(media[m].size()) + "\">";
    for (size_t t = 0; t < media[m].size(); ++t) {
      // Titles read "Song medium.track", so a test can tell which medium was used. The lyricist
      // stands next to the composer to show that only the composer relation is taken over.
      x += "<track><position>" + std::to_string(t + 1) + "</position><length>" + std::to_string(media[m][t]) +
           "</length><recording><title>Song " + std::to_string(m + 1) + "." + std::to_string(t + 1) +
           "</title><relation-list target-type=\"work\"><relation><work><relation-list target-type=\"artist\">"
           "<relation type=\"composer\"><artist><name>Composer</name></artist></relation>"
           "<relation type=\"lyricist\"><artist><name>Poet</name></artist></relation>"
           "</relation-list></work></relation></relation-list></recording></track>";
    }
    x += "</track-list></medium>";
  }
  return x + "</medium-list></release>";
}

std::string metadata(const std::string& inner) {
  return "<?xml version=\"1.0\"?><metadata xmlns=\"http://musicbrainz.org/ns/mmd-2.0#\">" + inner + "</metadata>";
}

// Runs a local HTTP server on its own thread and points the client at it. A test publishes an
// album, sets answers by path, runs a job on its own thread and then reads the album's record. The
// server thread and the test share answers_ and requests_, so m_ guards them; enrich_mutex()
// guards the records.
class MusicBrainzJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    set_musicbrainz_clock_for_tests(now_ms, sleep_ms);
    slept.clear();
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(m_);
      // The target includes the query, so tests can compare it in full, while answers are found by
      // the path alone.
      requests_.push_back(req.target);
      accept_ = req.get_header_value("Accept");
      agent_ = req.get_header_value("User-Agent");
      auto a = answers_.find(req.path);
      // A path without an answer gets 404, so a request the test did not expect shows up as a
      // failed lookup.
      if (a == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = a->second.first;
      // For a redirect the second string of the answer is the Location and not a body.
      if (res.status >= 300 && res.status <= 399) res.set_header("Location", a->second.second);
      else res.set_content(a->second.second, "application/xml");
    });
    // Binding comes before the thread starts, so the port is known and connections can queue
    // before the server listens in its loop.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    set_musicbrainz_base("http://127.0.0.1:" + std::to_string(port_) + "/ws/2");
    std::lock_guard<std::mutex> lk(enrich_mutex());
    enrich_state() = EnrichState{};
    // The jobs save their records to this path, which keeps the file in the test's temporary
    // folder.
    enrich_state().enrichPath = dir_.file("enrich.dat");
  }
  void TearDown() override {
    // The thread must be joined before the fixture goes, because its handler uses the members.
    server_.stop();
    thread_.join();
    set_musicbrainz_clock_for_tests(nullptr, nullptr);
    // An empty index keeps this album out of the tests that follow.
    library::publish_snapshot(std::make_shared<library::Index>());
  }
  // An untagged album of tracks with these lengths (s).
  std::string publish(const std::vector<double>& seconds, const std::string& title = "Title",
                      const std::string& artist = "Ann & Bob") {
    auto index = std::make_shared<library::Index>();
    library::Album album;
    album.title = title;
    album.artist = artist;
    album.folder_path = "/m/Album";
    for (size_t i = 0; i < seconds.size(); ++i) {
      // Ids count from 10 and track numbers from 1, in the order of the lengths given.
      auto t = cd_track(10 + i, static_cast<uint32_t>(i + 1), seconds[i]);
      album.track_ids.push_back(t.id);
      index->entries[t.id] = t;
    }
    index->albums[1] = album;
    index->album_order = {1};
    library::publish_snapshot(index);
    // The album's key is the smallest lower-cased path of its tracks, which is the first one here.
    return "/m/album/01.wav";
  }
  void answer(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> lk(m_);
    answers_[path] = {status, body};
  }
  // Returns a copy, so the caller can read it without the lock. A key without a record gets an
  // empty one.
  AlbumLookup record(const std::string& key) {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    return enrich_state().albumLookups[key];
  }
  size_t request_count() {
    std::lock_guard<std::mutex> lk(m_);
    return requests_.size();
  }

  testsupport::TempDir dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex m_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
  std::string accept_, agent_;
};

TEST_F(MusicBrainzJobs, DiscLookupKeepsAgreeingReleasesOnceAndFetchesTheOnlyOne) {
  const std::string key = publish({180.0, 200.0});
  // The files last 180 and 200 s. In r1 the tracks are 0.4 s and 2.999 s off, which still agrees;
  // the second track of r2 is 3.001 s off, so r2 is dropped. r1 is listed twice but must be kept
  // once.
  answer("/ws/2/discid/-", 200,
         metadata("<disc><release-list>" + release_xml("r1", {{180400, 202999}}) + release_xml("r1", {{180400, 202999}}) +
                  release_xml("r2", {{180000, 203001}}) + "</release-list></disc>"));
  answer("/ws/2/release/r1", 200, metadata(release_xml("r1", {{180400, 202999}})));
  lookup_album_job(key);
  AlbumLookup a = record(key);
  ASSERT_EQ(a.candidates.size(), 1u);
  EXPECT_EQ(a.candidates[0].id, "r1");
  EXPECT_EQ(a.candidates[0].how, "CD track layout");
  EXPECT_EQ(a.candidates[0].year, "1987");
  EXPECT_EQ(a.candidates[0].artist, "Ann & Bob");
  EXPECT_EQ(a.candidates[0].label, "Label");
  // With a single candidate the job goes on to fetch that release, so one call ends in a preview
  // and not in a choice.
  EXPECT_EQ(a.status, kStatusPreview);
  EXPECT_EQ(a.note, "the release's tracks agree with the files");
  EXPECT_EQ(a.chosen, "r1");
  EXPECT_TRUE(a.lengthsOk);
  ASSERT_EQ(a.preview.size(), 2u);
  const FilledTags& first = a.preview[u"/m/album/01.wav"];
  EXPECT_EQ(first.title, "Song 1.1");
  EXPECT_EQ(first.album, "Title r1");
  EXPECT_EQ(first.date, "1969");
  EXPECT_EQ(first.albumArtists, (std::vector<std::string>{"Ann & Bob"}));
  EXPECT_EQ(first.composers, (std::vector<std::string>{"Composer"}));
  EXPECT_EQ(first.track, 1u);
  // A release with one medium gets no disc number; 0 stands for none.
  EXPECT_EQ(first.disc, 0u);
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0], "/ws/2/discid/-?toc=1+2+28650+150+13650&cdstubs=no&inc=recordings+artist-credits+labels+release-groups");
  EXPECT_EQ(accept_, "application/xml");
  EXPECT_EQ(agent_.rfind("Orvane-Audio-Server/0.3.5", 0), 0u);
  // The second request waited for the 2 s spacing.
  ASSERT_EQ(slept.size(), 1u);
  // Only the second request waits, and for the full 2000 ms, since the fake clock stood still in
  // between.
  EXPECT_EQ(slept[0], 2000);
}

TEST_F(MusicBrainzJobs, TextSearchScoresAndTheSecondDiscOfARelease) {
  const std::string key = publish({100.0, 120.0}, "Say \"Hi\"", "");
  slept.clear();
  // No disc is found, so the job goes on to the text search.
  answer("/ws/2/discid/-", 404, "<error/>");
  answer("/ws/2/release/", 200,
         metadata("<release-list>" + release_xml("low", {{1}}, "79") + release_xml("two", {{5, 6, 7}, {100000, 121000}}, "80") +
                  release_xml("three", {{1}}, "95") + "</release-list>"));
  // A score of 79 is dropped and one of 80 kept, which leaves "two" and "three". With more than
  // one candidate no release is fetched, so there are just two requests.
  lookup_album_job(key);
  AlbumLookup a = record(key);
  ASSERT_EQ(a.candidates.size(), 2u);
  EXPECT_EQ(a.candidates[0].id, "two");
  // Counted over both media: 3 + 2.
  EXPECT_EQ(a.candidates[0].tracks, 5);
  EXPECT_EQ(a.candidates[0].how, "name");
  EXPECT_EQ(a.status, kStatusChoose);
  EXPECT_EQ(a.note, "2 release(s) found - choose one");
  ASSERT_EQ(requests_.size(), 2u);
  // Decoded, the query is release:"Say \"Hi\"" AND tracks:2. The album has no artist, so the query
  // has no artist term.
  EXPECT_EQ(requests_[1], "/ws/2/release/?query=release%3A%22Say%20%5C%22Hi%5C%22%22%20AND%20tracks%3A2&limit=10");

  answer("/ws/2/release/two", 200, metadata(release_xml("two", {{5, 6, 7}, {100000, 121000}})));
  // Stands for the user's choice. The first medium has three tracks and the second has two of
  // about the right length, so the files are matched with the second and get disc number 2.
  fetch_release_job(key, "two");
  a = record(key);
  EXPECT_EQ(a.status, kStatusPreview);
  EXPECT_EQ(a.preview[u"/m/album/02.wav"].title, "Song 2.2");
  EXPECT_EQ(a.preview[u"/m/album/02.wav"].disc, 2u);

  // A release with more tracks than files fills the first files and says so.
  answer("/ws/2/release/three", 200, metadata(release_xml("three", {{100000}})));
  fetch_release_job(key, "three");
  a = record(key);
  // This release has one track for two files: only the first file gets a preview, and lengthsOk
  // stays false even though that track's 100 s agree.
  EXPECT_EQ(a.preview.size(), 1u);
  EXPECT_FALSE(a.lengthsOk);
  EXPECT_EQ(a.note, "the release's track count or lengths differ from the files - check before using");
  answer("/ws/2/release/bad", 200, "not xml at all");
  fetch_release_job(key, "bad");
  EXPECT_EQ(record(key).note, "MusicBrainz's answer could not be read");
}

// The service's own address is the configured one; where its answers redirect to is not:
// every hop is checked as a cover's is, so a redirect cannot make the server connect into
// this machine or the LAN.
TEST_F(MusicBrainzJobs, ARedirectToThisMachineOrTheLanIsRefused) {
  const std::string key = publish({100.0});
  const std::string port = std::to_string(port_);
  const struct {
    std::string location;
    std::string note;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/ws/2/inside", "redirected to a refused address (not a public address)"},
      {"http://localhost:" + port + "/ws/2/inside", "redirected to a refused address (not a public address)"},
      {"http://192.168.1.20/ws/2/inside", "redirected to a refused address (not a public address)"},
      {"file:///etc/passwd", "redirected to a refused address (only http and https addresses)"},
  };
  // Each case replaces the answer for the same path and looks the album up again. A refused
  // redirect fails the lookup with its reason.
  for (const auto& c : cases) {
    answer("/ws/2/discid/-", 302, c.location);
    lookup_album_job(key);
    const AlbumLookup a = record(key);
    EXPECT_EQ(a.status, kStatusFailed) << c.location;
    EXPECT_EQ(a.note, c.note) << c.location;
  }
  std::lock_guard<std::mutex> lk(m_);
  // The first two targets lead back to this very server, so a followed redirect would be in its
  // request list. Its absence shows that the address was checked before connecting.
  for (const auto& r : requests_) EXPECT_EQ(r.find("/ws/2/inside"), std::string::npos) << r;
}

TEST_F(MusicBrainzJobs, ASlowDownAnswerPausesEveryRequestForTenMinutes) {
  const std::string key = publish({100.0});
  answer("/ws/2/discid/-", 503, "");
  lookup_album_job(key);
  AlbumLookup a = record(key);
  EXPECT_EQ(a.status, kStatusFailed);
  EXPECT_EQ(a.note, "MusicBrainz asked to slow down (503) - no requests for 10 minutes");
  const size_t sent = request_count();
  // 599 s into the 600 s pause the lookup still fails, with another note and without sending a
  // request.
  fake_now += 599'000;
  lookup_album_job(key);
  EXPECT_EQ(record(key).note, "MusicBrainz asked to slow down (503) - try again in a few minutes");
  EXPECT_EQ(request_count(), sent);
  // Now 601 s have passed and requests go out again. This also leaves the shared clock past the
  // pause for later tests.
  fake_now += 2'000;
  answer("/ws/2/discid/-", 200, metadata("<disc/>"));
  answer("/ws/2/release/", 200, metadata("<release-list/>"));
  lookup_album_job(key);
  a = record(key);
  EXPECT_EQ(a.status, kStatusNotFound);
  EXPECT_EQ(a.note, "nothing found on MusicBrainz");
  // One request for the disc and one for the text search, which runs because the disc answer held
  // no releases.
  EXPECT_EQ(request_count(), sent + 2);

  // The record outlives its album; a lookup for it then ends with a note and not with a request.
  library::publish_snapshot(std::make_shared<library::Index>());
  lookup_album_job(key);
  EXPECT_EQ(record(key).note, "the album is no longer in the library");
}

}  // namespace
