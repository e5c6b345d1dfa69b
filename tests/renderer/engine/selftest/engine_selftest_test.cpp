// The program's --engine-selftest on fixtures made at test time: what it prints, and its
// exit code, for files that must pass and for targets that must fail.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/dsd_fixture.h"
#include "tests/renderer/audio/decoders/flac/flac_fixtures.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace {

struct SelftestRun {
  std::string out;
  // Stays -1 unless the program exits by itself, so a crash matches none of the codes 0, 1 and 2
  // that the tests expect.
  int code = -1;
  bool has(const std::string& line) const { return out.find(line) != std::string::npos; }
};

// Runs the built program once and waits for it. The arguments are pasted into the command line
// unquoted, so they must hold no spaces or shell characters beyond those meant to separate
// options. Stderr is discarded: only lines printed on stdout can be matched by has().
SelftestRun selftest(const std::string& args) {
  SelftestRun r;
  int status = 0;
  r.out = testsupport::command_output(std::string(ORVANE_BIN_DIR) + "/quenrick --engine-selftest " + args +
                                      " 2>/dev/null", &status);
  // The raw wait status is not the exit code; WEXITSTATUS has a meaning only after WIFEXITED has
  // confirmed a normal exit.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// True only for exit status 0, so a tool that is not installed counts as a failure just like one
// that reports an error.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class EngineSelftest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string url(const std::string& name) { return "file://" + dir.file(name); }
};

TEST_F(EngineSelftest, FlacDecodesBitPerfectAtEveryDepth) {
  struct Case {
    int bits, channels;
  } cases[] = {{16, 2}, {24, 2}, {16, 1}};
  // Each file lasts 2 seconds, so 2 x 44100 = 88200 frames. The bit-perfect line counts 88200 for
  // mono and stereo alike: its samples are counted per frame, not per channel.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels");
    std::string name = "t" + std::to_string(c.bits) + "_" + std::to_string(c.channels);
    std::string path = flacfixtures::make_flac(dir.path.string(), name, 44100, c.bits, c.channels, 2);
    SelftestRun r = selftest("file://" + path);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.has("selftest: HTTP/1.0 200 OK\n")) << r.out;
    // The match stops at "decoded in " because the elapsed time that follows changes from run to
    // run.
    EXPECT_TRUE(r.has("selftest: FLAC, track 44100 Hz -> output 44100 Hz, 88200 frames (2.00 s) decoded in ")) << r.out;
    EXPECT_TRUE(r.has("selftest: bit-perfect (88200 of 88200 samples)\n")) << r.out;
    // Without --selftest-container the samples are 4 bytes wide, even for the 16-bit files.
    EXPECT_TRUE(r.has("selftest: via sink_fill, 4-byte samples\n")) << r.out;
    // PASS has to be the very last line, which is 15 characters with its newline. The size check
    // comes first because size() - 15 would wrap around on shorter output and make substr throw.
    EXPECT_TRUE(r.out.size() > 15 && r.out.substr(r.out.size() - 15) == "selftest: PASS\n") << r.out;
  }
}

TEST_F(EngineSelftest, ResampledFlacHasTheExpectedLength) {
  std::string path = flacfixtures::make_flac(dir.path.string(), "r", 44100, 16, 2, 2);
  SelftestRun r = selftest("file://" + path + " --selftest-rate 48000 --selftest-container 3");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.has("track 44100 Hz -> output 48000 Hz")) << r.out;
  // 88200 frames at 44100 Hz become 88200 x 48000 / 44100 = 96000 frames at 48000 Hz.
  EXPECT_TRUE(r.has("selftest: resampled length 96000 frames, expected 96000 - matches\n")) << r.out;
  EXPECT_TRUE(r.has("selftest: via sink_fill, 3-byte samples\n")) << r.out;
}

// ALAC resumes exactly; AAC after its priming frames, exactly without noise substitution
// and with it (its noise differs after any restart) at the same loudness.
TEST_F(EngineSelftest, Mp4SeekMatchesTheFullDecode) {
  const struct {
    const char* source;
    // Pasted straight after -c:a, so an entry can carry further encoder options, as the second one
    // does.
    const char* codec;
    const char* verdict;
  } cases[] = {
      {"sine=frequency=440", "alac", "0 differing, same length - exact\n"},
      {"sine=frequency=440", "aac -aac_pns 0", "after the first 4096: 0 differing, "},
      {"anoisesrc=c=pink:a=0.3", "aac", "(1.0 dB allowed) - within tolerance\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.codec);
    // Needs ffmpeg on the PATH. All cases write the same a.m4a, and -y lets each one replace the
    // file of the case before without a prompt. ASSERT stops the test here, so that a failed
    // encode is not mistaken for a seek error.
    ASSERT_TRUE(run("ffmpeg -y -loglevel error -f lavfi -i " + std::string(c.source) +
                    ":duration=6:sample_rate=44100 -ac 2 -c:a " + c.codec + " " + dir.file("a.m4a")));
    // 3000 ms is the middle of the 6-second file, leaving about half of it to compare after the
    // seek.
    SelftestRun r = selftest(url("a.m4a") + " --selftest-seek 3000");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.has("selftest: MP4, track 44100 Hz -> output 44100 Hz, ")) << r.out;
    EXPECT_TRUE(r.has("selftest: seek to 3000 ms: resumed at sample ")) << r.out;
    EXPECT_TRUE(r.has(c.verdict)) << r.out;
    EXPECT_TRUE(r.has("selftest: PASS\n")) << r.out;
  }
}

TEST_F(EngineSelftest, DsdAsDopCarriesAlternatingMarkers) {
  constexpr uint32_t kDsd64 = 2822400;
  // Each channel gets 2822400 / 8 = 352800 bytes, one second of DSD64. DoP carries two DSD bytes
  // per channel in a frame, hence the 176400 frames expected below, whatever the container size.
  std::vector<dsdfixture::Channel> ch = {dsdfixture::sigma_delta_sine(1000, 0.5, kDsd64, kDsd64 / 8),
                                         dsdfixture::sigma_delta_sine(1000, 0.5, kDsd64, kDsd64 / 8, 1.0)};
  testsupport::write_text(dir.file("t.dsf"), dsdfixture::dsf_file(ch));
  for (int container : {2, 3, 4}) {
    SCOPED_TRACE(container);
    SelftestRun r = selftest(url("t.dsf") + " --selftest-dop --selftest-container " + std::to_string(container));
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.has("selftest: DSD, track ")) << r.out;
    EXPECT_TRUE(r.has("selftest: DoP via sink_fill, " + std::to_string(container) + "-byte samples: 176400 frames, 0 marker errors\n"))
        << r.out;
  }
}

// The whole output is compared here, so one extra line on stdout fails the test. The 240 is part
// of that: a change in the number of pack cases must be repeated here.
TEST_F(EngineSelftest, JumpAndPackPass) {
  SelftestRun jump = selftest("jump");
  EXPECT_EQ(jump.code, 0) << jump.out;
  EXPECT_EQ(jump.out, "selftest: jump: PASS (0 failures)\n");
  SelftestRun pack = selftest("pack");
  EXPECT_EQ(pack.code, 0) << pack.out;
  EXPECT_EQ(pack.out, "selftest: pack: PASS (240 cases, 0 failures)\n");
}

TEST_F(EngineSelftest, HttpTargetIsFetchedWithItsOwnRequest) {
  std::string path = flacfixtures::make_flac(dir.path.string(), "h", 44100, 16, 2, 1);
  httplib::Server server;
  // Written on the server's thread and read by the test only after join(), which is what makes the
  // unguarded access correct.
  std::string agent;
  server.Get("/h.flac", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content(flacfixtures::read_file(path), "audio/flac");
  });
  // Binding before the thread starts makes the port number known in time for the URLs below.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  SelftestRun r = selftest("http://127.0.0.1:" + std::to_string(port) + "/h.flac");
  // No handler is registered for this path, so the server answers 404; that counts as a failed
  // test (1), not as an unusable target (2).
  SelftestRun gone = selftest("http://127.0.0.1:" + std::to_string(port) + "/missing.flac");
  // stop() must come before join(), since the thread stays in listen_after_bind() until the server
  // is stopped.
  server.stop();
  t.join();
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.has("selftest: HTTP/1.1 200 OK\n")) << r.out;
  EXPECT_TRUE(r.has("selftest: bit-perfect (44100 of 44100 samples)\n")) << r.out;
  EXPECT_EQ(agent, "Quenrick-selftest");
  EXPECT_EQ(gone.code, 1) << gone.out;
  EXPECT_TRUE(gone.has("selftest: FAIL\n")) << gone.out;
}

TEST_F(EngineSelftest, DamagedAndUnusableTargetsFail) {
  std::string path = flacfixtures::make_flac(dir.path.string(), "d", 44100, 16, 2, 3);
  std::string bytes = flacfixtures::read_file(path);
  std::string truncated = bytes.substr(0, bytes.size() / 2);
  std::string damaged = bytes;
  // Overwrites 64 bytes a third of the way in and keeps the file size, so the start of the file
  // still identifies it as FLAC and the damage shows only in the decoded audio.
  for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i) damaged[i] = static_cast<char>(0xFF);
  testsupport::write_text(dir.file("trunc.flac"), truncated);
  testsupport::write_text(dir.file("damaged.flac"), damaged);
  testsupport::write_text(dir.file("empty.flac"), "");

  struct Case {
    std::string args;
    // Code 1 means that the target was tried and failed; code 2 means that it was refused
    // beforehand. a.xyz does not exist either, yet it gives 2 where missing.flac gives 1, so the
    // file type is judged before the file is opened. The .invalid domain is reserved and never
    // resolves.
    int code;
    std::string line;
  } cases[] = {
      {url("trunc.flac"), 1, "selftest: NOT bit-perfect ("},
      {url("damaged.flac"), 1, "selftest: NOT bit-perfect ("},
      {url("empty.flac"), 1, "selftest: FAIL\n"},
      {url("missing.flac"), 1, "selftest: cannot open the file (see the log line above)\n"},
      {"https://127.0.0.1/a.flac", 2, "selftest: only http:// and file:/// URLs\n"},
      {url("a.xyz"), 2, "selftest: no decoder for this file type\n"},
      {"http://no-such-host.invalid/a.flac", 2, "selftest: cannot resolve no-such-host.invalid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    SelftestRun r = selftest(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_TRUE(r.has(c.line)) << r.out;
    // A refused target was not tested, so no FAIL verdict may be printed for it.
    if (c.code == 2) {
      EXPECT_FALSE(r.has("selftest: FAIL")) << r.out;
    }
  }
}

}  // namespace
