// The real engine process (`quenrick --engine`) driven over its pipes.
#include <climits>
#include <csignal>

#include "engine_test_support.h"
#include "platform/process/pipes.h"
#include "platform/process/spawn.h"
#include "tests/support/env_skip.h"

namespace {

// Each test gets its own data folder and at most one engine in child_. start() has to come first,
// since it fills the pipes and takes the engine's first frame; after that every request is
// answered before the next is sent.
class EngineProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several tests outlive their engine. With SIGPIPE ignored, a write to a closed pipe fails as
    // an ordinary error instead of ending the test program.
    std::signal(SIGPIPE, SIG_IGN);
    root_ = make_data_root();
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    // Closing its input tells a running engine that its peer is gone, so it can end by itself
    // within 5 seconds; only then is it killed and reaped. The data folder goes last, when the
    // engine no longer uses it.
    platform::pipe_close(child_.stdin_write);
    if (child_.pid > 0 && platform::wait_child(child_.pid, 5000) != platform::ChildWait::kExited) {
      platform::kill_child(child_.pid);
      platform::wait_child(child_.pid, 2000);
    }
    platform::pipe_close(child_.stdout_read);
    platform::pipe_close(child_.stderr_read);
    remove_data_root(root_);
  }

  // Starts the engine (with this ini text in its data folder, when given) and reads its
  // first frame.
  // With address_space_kb, the engine runs under that limit of address space and, as it
  // sizes its buffers from the machine's free memory, sees /proc/meminfo as `meminfo` says
  // (in a mount namespace of its own), so the sizes do not depend on this machine's load.
  void start(const std::string& ini = "", int address_space_kb = 0, const std::string& meminfo = "") {
    if (!ini.empty()) write_engine_ini(root_, ini);
    std::vector<std::string> args = {kQuenrick, "--engine"};
    if (address_space_kb) {
      std::ofstream(root_ + "/meminfo") << meminfo;
      // The bind mount hides the real /proc/meminfo only inside the new mount namespace. Each
      // stage replaces itself with the next by exec, so child_.pid ends up being the engine itself
      // and waiting for it gives the engine's own exit code.
      args = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
              "mount --bind " + root_ + "/meminfo /proc/meminfo && ulimit -v " + std::to_string(address_space_kb) +
                  " && exec " + kQuenrick + " --engine"};
    }
    // A failed ASSERT leaves only this function, not the calling test; tests that depend on the
    // first frame's type check first_type_ themselves.
    ASSERT_EQ(0, platform::spawn_piped(args[0], args, child_));
    ASSERT_TRUE(read_frame_within(child_.stdout_read, first_type_, start_payload_, 10000));
  }

  // Sends a request and returns the reply's result; data gets the bytes after it.
  int32_t request(uint8_t type, const std::vector<uint8_t>& payload = {}, std::vector<uint8_t>* data = nullptr) {
    EXPECT_TRUE(write_frame_to(child_.stdin_write, type, payload.data(), payload.size()));
    uint8_t reply_type = 0;
    std::vector<uint8_t> reply;
    if (!read_frame_within(child_.stdout_read, reply_type, reply)) {
      ADD_FAILURE() << "no reply to request " << int(type);
      // Differs from the 0, -1 and -2 that the tests expect, so a missing reply cannot pass for a
      // result.
      return INT32_MIN;
    }
    EXPECT_EQ(kMsgReply, reply_type);
    // A reply is a four-byte result followed by optional data. One of four bytes or fewer gives
    // empty data; without a data pointer the reply must be exactly four bytes long.
    if (data) data->assign(reply.size() > 4 ? reply.begin() + 4 : reply.end(), reply.end());
    else EXPECT_EQ(4u, reply.size()) << "request " << int(type) << " answered with data";
    // Results travel as unsigned words, so 0xFFFFFFFF comes back as -1.
    return static_cast<int32_t>(PayloadReader(reply).read_u32());
  }

  EngineStatus status() {
    std::vector<uint8_t> data;
    EXPECT_EQ(0, request(kMsgStatus, {}, &data));
    EXPECT_EQ(kEngineStatusSize, data.size());
    EngineStatus st;
    decode_status(data.data(), data.size(), st);
    return st;
  }

  static std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> p;
    append_u32(p, v);
    return p;
  }

  int exit_code() {
    int code = -1;
    EXPECT_EQ(platform::ChildWait::kExited, platform::wait_child(child_.pid, 5000, &code));
    // The child is already reaped here; clearing the pid keeps TearDown from waiting for it, or
    // killing that number, a second time.
    child_.pid = -1;
    return code;
  }

  std::string stderr_text() {
    std::string text;
    char buf[4096];
    long n;
    // Reads until the engine closes its end or stays silent for 2 seconds. Callers send quit
    // first, so the text is complete once the engine has ended.
    while (wait_readable(child_.stderr_read, 2000) && (n = platform::pipe_read(child_.stderr_read, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<size_t>(n));
    return text;
  }

  std::string root_;
  platform::PipedChild child_;
  uint8_t first_type_ = 0;
  std::vector<uint8_t> start_payload_;
};

TEST_F(EngineProcess, ReadyFirstThenAnIdleStatus) {
  start();
  ASSERT_EQ(kMsgReady, first_type_);
  ASSERT_EQ(kStartInfoSize, start_payload_.size());
  bool valid = false;
  EngineStartInfo info = decode_start_info(start_payload_.data(), start_payload_.size(), valid);
  EXPECT_GT(info.installedMb, 0u);
  EXPECT_EQ(48u, info.neededMb);  // 2 x 16 + 16 from the ini
  EXPECT_EQ(16u, info.streamMb);

  EngineStatus st = status();
  EXPECT_EQ(kStateStopped, st.state);
  EXPECT_EQ(0, st.failed);
  EXPECT_EQ(0, st.position);
  EXPECT_EQ(0, st.duration);
  EXPECT_EQ(0, st.rate);
  EXPECT_EQ(0, st.deviceBits);
  EXPECT_STREQ("", st.codec);
  EXPECT_EQ(100, st.volume);
  EXPECT_EQ(0, st.mute);
  EXPECT_EQ(0, st.nextQueued);
}

// Values are held to 0..100: -5 is sent as 0xFFFFFFFB, must be understood as signed, and shows as
// 0 rather than 100. Any non-zero mute, such as 7, reads back as 1.
TEST_F(EngineProcess, VolumeAndMuteRoundTrip) {
  start();
  struct { int32_t sent; int32_t shown; } volumes[] = {{40, 40}, {150, 100}, {-5, 0}, {0, 0}, {100, 100}};
  for (const auto& v : volumes) {
    EXPECT_EQ(0, request(kMsgVolume, u32(static_cast<uint32_t>(v.sent))));
    EXPECT_EQ(v.shown, status().volume) << v.sent;
  }
  EXPECT_EQ(0, request(kMsgMute, u32(7)));
  EXPECT_EQ(1, status().mute);
  EXPECT_EQ(0, request(kMsgMute, u32(0)));
  EXPECT_EQ(0, status().mute);
}

// Unknown types and refused commands give -1 and a seek without a track gives -2, while stop and
// next succeed with nothing to do. The engine has to keep answering after each refusal, as all
// requests go to the same process.
TEST_F(EngineProcess, RequestsOfAnEngineWithNothingPlaying) {
  start();
  EXPECT_EQ(-1, request(0));
  EXPECT_EQ(-1, request(200));
  EXPECT_EQ(-1, request(kMsgReply));  // the engine's own types are no requests
  EXPECT_EQ(-1, request(kMsgPlay));   // nothing loaded, no device
  EXPECT_EQ(-1, request(kMsgPause));  // stopped
  EXPECT_EQ(0, request(kMsgStop));
  EXPECT_EQ(0, request(kMsgNextNow));  // nothing queued
  EXPECT_EQ(-2, request(kMsgSeek, u32(5000)));
  // The flag shares one 32-bit word with the position in milliseconds.
  EXPECT_EQ(-2, request(kMsgSeek, u32(kSeekBufferedOnly | 5000)));

  // Tracks: a payload cut after the URI still sets the track.
  std::vector<uint8_t> only_uri;
  append_string(only_uri, "http://host/one.flac");
  EXPECT_EQ(0, request(kMsgSetCurrent, only_uri));
  EXPECT_EQ(0, request(kMsgSetNext, encode_track_request("http://host/two.flac", "audio/flac", 1000)));
  std::vector<uint8_t> data;
  EXPECT_EQ(0, request(kMsgCurrentUri, {}, &data));
  EXPECT_EQ("http://host/one.flac", PayloadReader(data).read_string());
  EXPECT_EQ(1, status().nextQueued);
  EXPECT_EQ(-1, request(kMsgPlay));  // a track, but still no device
  EXPECT_EQ(0, request(kMsgSetNext, encode_track_request("", "", 0)));  // clears the queue
  EXPECT_EQ(0, status().nextQueued);
}

TEST_F(EngineProcess, LongUriIsAnsweredWithAtMost4095Bytes) {
  start();
  // 12 + 5000 = 5012 bytes, well above the limit for the answer.
  std::string uri = "http://host/" + std::string(5000, 'x');
  EXPECT_EQ(0, request(kMsgSetCurrent, encode_track_request(uri, "", 0)));
  std::vector<uint8_t> data;
  EXPECT_EQ(0, request(kMsgCurrentUri, {}, &data));
  std::string back = PayloadReader(data).read_string();
  EXPECT_LE(back.size(), kMaxCurrentUriBytes);
  // Searching backwards from position 0 can match only at the very start.
  EXPECT_EQ(0u, uri.rfind(back, 0));  // a prefix of what was set
}

TEST_F(EngineProcess, QuitIsAnsweredThenTheEngineEndsWithZero) {
  start();
  EXPECT_EQ(0, request(kMsgQuit));
  EXPECT_EQ(0, exit_code());
}

TEST_F(EngineProcess, OversizedFrameEndsTheEngineWithZero) {
  start();
  // The payload is never read: the engine just ends, without a reply.
  std::vector<uint8_t> header;
  // One byte above the largest accepted length, so this also pins the exact limit. The header is
  // four length bytes and then the type.
  append_u32(header, kMaxFrameLength + 1);
  header.push_back(kMsgStatus);
  ASSERT_TRUE(platform::pipe_write_all(child_.stdin_write, header.data(), header.size()));
  EXPECT_EQ(0, exit_code());
  uint8_t type;
  std::vector<uint8_t> payload;
  // Whatever the engine had written before it ended would still be in the pipe, so a failed read
  // shows that it sent nothing.
  EXPECT_FALSE(read_frame_within(child_.stdout_read, type, payload, 1000));
}

TEST_F(EngineProcess, PeerVanishingMidFrameEndsTheEngineWithZero) {
  start();
  std::vector<uint8_t> partial;
  // The header promises 100 payload bytes but only 10 follow, so the engine is waiting for the
  // other 90 when its input closes.
  append_u32(partial, 100);
  partial.push_back(kMsgSetCurrent);
  partial.resize(partial.size() + 10, 'x');
  ASSERT_TRUE(platform::pipe_write_all(child_.stdin_write, partial.data(), partial.size()));
  platform::pipe_close(child_.stdin_write);
  // Keeps TearDown from closing the same descriptor number again, which might belong to something
  // else by then.
  child_.stdin_write = -1;
  EXPECT_EQ(0, exit_code());
}

TEST_F(EngineProcess, BuffersThatCannotBeHadEndTheStartWithTheirSize) {
  // 60 GB free of 64, so the sizes stand; the address-space limit makes the 2000 MiB
  // stream buffer fail.
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  // Making a mount namespace and mounting over /proc/meminfo need root.
  if (geteuid() != 0) ORVANE_SKIP_WITHOUT("root, for the engine's own view of the free memory");
  // The limit of 1000000 kB is about 976 MiB, less than half of the one 2000 MiB buffer asked for.
  start("streamBufMb=2000\n", 1000000, "MemTotal: 67108864 kB\nMemAvailable: 62914560 kB\n");
  ASSERT_EQ(kMsgStartFailed, first_type_);
  bool valid = false;
  EngineStartInfo info = decode_start_info(start_payload_.data(), start_payload_.size(), valid);
  EXPECT_TRUE(valid);
  EXPECT_EQ(2000u, info.streamMb);
  PayloadReader r(start_payload_);
  // The reason follows the fixed-size start information, so reading resumes right behind it. The
  // size it names is 2 x 2000 + 16 = 4016 MiB.
  r.pos = kStartInfoSize;
  EXPECT_EQ(buffer_failure_reason(2 * 2000 + 16), r.read_string());
  EXPECT_EQ(1, exit_code());  // and nothing more is read or sent
}

// Shell redirections close standard input in one round and standard output in the other. The shell
// execs the engine, so the code 2 is the engine's own. Each round has its own child and pipes,
// which it must close itself because TearDown knows only child_.
TEST_F(EngineProcess, WithoutItsStandardHandlesTheEngineEndsWithTwo) {
  for (const char* closed : {"<&-", ">&-"}) {
    SCOPED_TRACE(closed);
    platform::PipedChild c;
    ASSERT_EQ(0, platform::spawn_piped("/bin/sh", {"/bin/sh", "-c", "exec " + kQuenrick + " --engine " + closed}, c));
    int code = -1;
    EXPECT_EQ(platform::ChildWait::kExited, platform::wait_child(c.pid, 5000, &code));
    EXPECT_EQ(2, code);
    char byte;
    // A result of 0 is the end of the stream: the engine ended without writing a single byte.
    EXPECT_EQ(0, platform::pipe_read(c.stdout_read, &byte, 1));  // no frame
    platform::pipe_close(c.stdin_write);
    platform::pipe_close(c.stdout_read);
    platform::pipe_close(c.stderr_read);
  }
}

// The lines are expected on standard error, not in the named file; the logFile setting only
// decides whether there are any.
TEST_F(EngineProcess, LogLinesOnlyWithALogFile) {
  start("logFile=" + root_ + "/Quenrick.log\nengineLogLevel=1\n");
  ASSERT_EQ(kMsgReady, first_type_);
  EXPECT_EQ(0, request(kMsgQuit));
  std::string log = stderr_text();
  EXPECT_NE(std::string::npos, log.find(" RAM: ")) << log;
  EXPECT_NE(std::string::npos, log.find(" MB kept free)\n")) << log;
  EXPECT_NE(std::string::npos, log.find(" engine_local_init:")) << log;
}

TEST_F(EngineProcess, NothingLoggedWithoutALogFile) {
  // The log level is 3 here against 1 in the test above, so the silence comes from the empty
  // logFile and not from a lower level.
  start("logFile=\nengineLogLevel=3\n");
  EXPECT_EQ(0, request(kMsgQuit));
  EXPECT_EQ("", stderr_text());
}

}  // namespace
