// MP4, M4A and ADTS files that ffmpeg writes, played through the decoder stage and
// compared with ffmpeg's own decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "renderer/audio/decoders/mp4_decoder.h"
#include "tests/support/stage_harness.h"
#include "tests/support/temp_dir.h"

namespace {

// Files made by ffmpeg are played through the decoder stage and compared with ffmpeg's decode of
// the same file: exactly for ALAC, by signal-to-noise ratio for AAC. make() writes a file into the
// suite's shared directory, and play() hands its bytes to the stage, with a file URL beside them
// unless a test withholds it. play() also leaves behind what mp4_seek_info() and mp4_seek_lookup()
// report, so the seek checks come after it and read the info under dec_lock().
testsupport::TempDir* g_dir = nullptr;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::vector<int32_t> s32(const std::string& path) {
  std::string s = testsupport::read_text(path);
  std::vector<int32_t> v(s.size() / 4);
  std::memcpy(v.data(), s.data(), v.size() * 4);
  return v;
}

// Signal-to-noise ratio in dB of `got` against `want` at the best lag within +-4096
// frames (decoders differ in how much of the priming they hand out).
double best_snr(const std::vector<int32_t>& got, const std::vector<int32_t>& want, long* lag_out) {
  double best = -1e9;
  long best_lag = 0;
  const long n = long(std::min(got.size(), want.size()) / 2);
  for (long lag = -4096; lag <= 4096; ++lag) {
    double sig = 0, err = 0;
    // The margin of 4096 keeps j within 0 and n - 1 at both extreme lags. With n of 8192 or less
    // nothing is summed, the ratio is minus infinity and best stays at -1e9. Steps of 7 cut the
    // work, as this loop runs for 8193 lags.
    for (long i = 4096; i < n - 4096; i += 7) {
      long j = i + lag;
      // Left channel only; as the two channels of the source carry different tones, swapped
      // channels would still score low.
      double w = want[2 * i], g = got[2 * j];
      sig += w * w;
      err += (g - w) * (g - w);
    }
    double snr = 10 * std::log10(sig / std::max(err, 1.0));
    if (snr > best) {
      best = snr;
      best_lag = lag;
    }
  }
  *lag_out = best_lag;
  return best;
}

class Mp4Decoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = new testsupport::TempDir;
    testsupport::stage_setup();
  }
  static void TearDownTestSuite() {
    dec_shutdown();
    delete g_dir;
  }

  static std::string make(const std::string& name, const std::string& source, const std::string& options) {
    std::string path = g_dir->file(name);
    EXPECT_TRUE(run("ffmpeg -nostdin -y " + source + " " + options + " " + path)) << name;
    return path;
  }

  static testsupport::StageRun play(const std::string& path, bool adts = false, bool with_url = true) {
    // DecoderParams gets a bare pointer into this string. Being static, it stays valid after
    // play() returns, until the next call replaces the text.
    static std::string url;
    url = "file://" + path;
    DecoderParams p{};
    p.adts_aac = adts;
    p.url = with_url ? url.c_str() : nullptr;
    return testsupport::stage_play('a', &p, testsupport::read_text(path));
  }
};

// 440 Hz on the left and 660 Hz on the right, for 2.5 seconds or 110250 frames.
const char kStereoSource[] =
    "-f lavfi -i sine=frequency=440:duration=2.5:sample_rate=44100 "
    "-f lavfi -i sine=frequency=660:duration=2.5:sample_rate=44100 -filter_complex amerge";

TEST_F(Mp4Decoder, AlacIsBitExactWhereverTheIndexStands) {
  testsupport::stage_set_rates({44100, 48000, 96000});
  struct Case {
    const char* name;
    const char* source;
    const char* options;
    uint32_t rate, bits;
  } cases[] = {
      {"alac16.m4a", kStereoSource, "-c:a alac -sample_fmt s16p", 44100, 16},  // index after the audio
      {"alac16-fast.m4a", kStereoSource, "-c:a alac -sample_fmt s16p -movflags +faststart", 44100, 16},
      {"alac24-96.m4a",
       "-f lavfi -i sine=frequency=1000:duration=1.5:sample_rate=96000 -ac 2", "-c:a alac -sample_fmt s32p",
       96000, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.name, c.source, c.options);
    // ffmpeg widens 16-bit samples by shifting them to the top, so 1 becomes 65536; an exact match
    // therefore also proves how the stage justifies its samples.
    ASSERT_TRUE(run("ffmpeg -nostdin -y -i " + path + " -f s32le " + path + ".raw"));
    std::vector<int32_t> want = s32(path + ".raw");
    testsupport::StageRun r = play(path);
    EXPECT_EQ(r.final_state, DEC_ENDED);
    EXPECT_EQ(r.rate, c.rate);
    EXPECT_EQ(r.bits, c.bits);
    ASSERT_EQ(r.frames.size(), want.size());
    EXPECT_TRUE(r.frames == want);
    std::lock_guard<std::mutex> lk(dec_lock());
    EXPECT_STREQ(mp4_seek_info().codec, "ALAC");
    EXPECT_TRUE(mp4_seek_info().valid);
  }
}

TEST_F(Mp4Decoder, IndexAfterTheAudioNeedsAUrl) {
  testsupport::stage_set_rates({44100});
  std::string path = make("late-index.m4a", kStereoSource, "-c:a alac -sample_fmt s16p");
  // The same kind of file plays in the test above, where a URL is given. Here the stage has only
  // the byte stream, in which the index comes last.
  testsupport::StageRun r = play(path, false, /*with_url=*/false);
  EXPECT_EQ(r.final_state, DEC_FAILED);
  EXPECT_TRUE(r.frames.empty());
}

TEST_F(Mp4Decoder, AacInM4aAndAdtsMatchFfmpeg) {
  testsupport::stage_set_rates({44100, 48000});
  struct Case {
    const char* name;
    const char* options;
    bool adts;
  } cases[] = {
      {"aac.m4a", "-c:a aac -b:a 192k", false},
      {"aac-frag.mp4", "-c:a aac -b:a 192k -movflags frag_keyframe+empty_moov -frag_duration 500000", false},
      {"aac.aac", "-c:a aac -b:a 192k -f adts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.name, kStereoSource, c.options);
    ASSERT_TRUE(run("ffmpeg -nostdin -y -i " + path + " -f s32le " + path + ".raw"));
    std::vector<int32_t> want = s32(path + ".raw");
    testsupport::StageRun r = play(path, c.adts);
    EXPECT_EQ(r.final_state, DEC_ENDED);
    EXPECT_EQ(r.rate, 44100u);
    EXPECT_EQ(r.bits, 0u);
    // More than half of the expected values also leaves best_snr() enough overlap: about 55000
    // frames against the 8192 its margins take.
    ASSERT_GT(r.frames.size(), want.size() / 2);
    long lag = 0;
    double snr = best_snr(r.frames, want, &lag);
    EXPECT_GE(snr, 60.0) << "lag " << lag;
    // The edit list trims the priming: the length is ffmpeg's to within one frame.
    if (!c.adts) {
      // Left out for ADTS, which has no edit list to trim by; 1024 is one AAC frame.
      EXPECT_NEAR(double(r.frames.size() / 2), double(want.size() / 2), 1024.0);
    }
    std::lock_guard<std::mutex> lk(dec_lock());
    EXPECT_STREQ(mp4_seek_info().codec, "AAC");
  }
}

// A seek lands on the packet that holds the target time, as ffprobe lists the packets.
TEST_F(Mp4Decoder, SeekLookupLandsOnThePacketOfTheIndex) {
  testsupport::stage_set_rates({44100});
  struct Case {
    const char* name;
    const char* options;
    bool aac;
  } cases[] = {
      {"seek-alac.m4a", "-c:a alac -sample_fmt s16p -movflags +faststart", false},
      {"seek-aac.m4a", "-c:a aac -movflags +faststart", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.name, kStereoSource, c.options);
    // Not run(): its own redirection would come last on the command line and send the list to
    // /dev/null.
    ASSERT_EQ(std::system(("ffprobe -v error -select_streams a:0 -show_entries packet=pts,duration,pos -of csv=p=0 " +
                           path + " > " + path + ".packets").c_str()), 0);
    struct Packet { long long pts, duration, pos; };
    std::vector<Packet> packets;
    std::istringstream in(testsupport::read_text(path + ".packets"));
    for (std::string line; std::getline(in, line);) {
      Packet p;
      if (std::sscanf(line.c_str(), "%lld,%lld,%lld", &p.pts, &p.duration, &p.pos) == 3) packets.push_back(p);
    }
    ASSERT_GT(packets.size(), 10u);
    play(path);  // keeps the table and learns the output rate
    int32_t id;
    {
      std::lock_guard<std::mutex> lk(dec_lock());
      id = mp4_seek_info().kept_table_id;
    }
    for (uint32_t ms : {0u, 1000u, 2345u}) {
      // 2345 ms is frame 103414. With ALAC packets of 4096 frames that falls in packet 25, which
      // starts at frame 102400, so actual must come out as 2321 ms.
      long long target = (long long)ms * 44100 / 1000;
      size_t e = 0;
      while (e + 1 < packets.size() && !(packets[e].pts <= target && target < packets[e].pts + packets[e].duration)) ++e;
      uint64_t offset = 0, end = 0;
      uint32_t first = 0, actual = 0;
      ASSERT_TRUE(mp4_seek_lookup(id, ms, &offset, &end, &first, &actual)) << ms;
      // AAC output overlaps two packets, so decoding has to begin one packet early to get the
      // target right; ALAC packets stand alone. Packet 0 has none before it.
      size_t feed = c.aac && e > 0 ? e - 1 : e;
      EXPECT_EQ(first, feed) << ms;
      EXPECT_EQ(offset, uint64_t(packets[feed].pos)) << ms;
      // The time reported is that of the target packet, not of the one fed first. ffmpeg gives AAC
      // priming a negative pts, hence the floor at 0.
      EXPECT_EQ(actual, uint32_t(std::max(0LL, packets[e].pts) * 1000 / 44100)) << ms;
    }
    uint64_t offset, end;
    uint32_t first, actual;
    EXPECT_FALSE(mp4_seek_lookup(id, 60000, &offset, &end, &first, &actual)) << "past the end";
    // Time 0 lies inside the kept table, so it is the id of 0 that is refused here.
    EXPECT_FALSE(mp4_seek_lookup(0, 0, &offset, &end, &first, &actual));
  }
}

TEST_F(Mp4Decoder, DamagedFilesFailCleanly) {
  testsupport::stage_set_rates({44100});
  std::string good = testsupport::read_text(make("good.m4a", kStereoSource, "-c:a alac -sample_fmt s16p -movflags +faststart"));
  struct Case {
    const char* name;
    // The zero bytes need strings of explicit length, since a literal read as a C string would end
    // at the first one. The last case declares a box of 4 bytes, less than its own 8-byte header.
    std::string bytes;
  } cases[] = {
      {"not an mp4 at all", std::string(5000, 'x')},
      {"cut inside the index", good.substr(0, 200)},
      {"empty", std::string()},
      {"box smaller than its header", std::string("\0\0\0\4moov", 8) + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = g_dir->file("bad.m4a");
    testsupport::write_text(path, c.bytes);
    testsupport::StageRun r = play(path);
    EXPECT_EQ(r.final_state, DEC_FAILED);
  }
  // Cut in the middle of the audio: what was there plays, then the track ends.
  std::string path = g_dir->file("cut.m4a");
  // +faststart put the index in front, so cutting off the last third takes only audio.
  testsupport::write_text(path, good.substr(0, good.size() * 2 / 3));
  testsupport::StageRun r = play(path);
  EXPECT_EQ(r.final_state, DEC_ENDED);
  EXPECT_GT(r.frames.size(), 0u);
}

}  // namespace
