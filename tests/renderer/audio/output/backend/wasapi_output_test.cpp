#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/audio_endpoints/virtual_dac.h"
#include "renderer/audio/output/hotplug_watch.h"
#include "renderer/audio/output/output_start.h"
#include "renderer/audio/output/probe_cache.h"
#include "renderer/audio/output/render_cycle.h"
#include "renderer/audio/output/wasapi_output.h"
#include "renderer/base/buffer_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "tests/support/env_skip.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::TempDir;
using testsupport::eventually;
namespace fs = std::filesystem;

// Two USB DACs, an S/PDIF output and a built-in (non-DAC) output.
const char* kRig = R"([endpoint]
name = Speakers (Realtek HD Audio)
instanceId = HDAUDIO\FUNC_01&VEN_10EC\4&1
formFactor = 1
present = 1
default = 1
rates = 44100, 48000
formats = 16/16

[endpoint]
name = Speakers (Lumen USB DAC)
instanceId = USB\VID_20B1&PID_3008\0001
formFactor = 1
present = 1
rates = 44100, 48000, 88200, 96000, 176400, 192000
formats = 16/16, 24/24, 24/32, 32/32

[endpoint]
name = Headphones (Arden USB)
instanceId = USB\VID_262A&PID_9023\A1
formFactor = 3
present = 1
rates = 44100, 48000, 96000, 384000
formats = 24/32
formats.384000 = 32/32

[endpoint]
name = Digital Output (S/PDIF)
instanceId = HDAUDIO\FUNC_01&VEN_10EC\4&2
formFactor = 8
present = 1
rates = 44100, 48000, 96000
formats = 16/16, 24/24
)";

const char* kExpectedFullListing =
    "Output devices:\n"
    "  1 - Speakers (Lumen USB DAC) [WASAPI] {bits:16,24,32}"
    "{rates:44100,48000,88200,96000,176400,192000}\n"
    "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
    "        48000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
    "        88200 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
    "        96000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
    "        176400 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
    "        192000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=OK), 32-bit(OK)\n"
    "  2 - Headphones (Arden USB) [WASAPI] {bits:24,32}{rates:44100,48000,96000,384000}\n"
    "        44100 Hz: 24-bit(packed=fail,padded=OK)\n"
    "        48000 Hz: 24-bit(packed=fail,padded=OK)\n"
    "        96000 Hz: 24-bit(packed=fail,padded=OK)\n"
    "        384000 Hz: 32-bit(OK)\n"
    "  3 - Digital Output (S/PDIF) [WASAPI] {bits:16,24}{rates:44100,48000,96000}\n"
    "        44100 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=fail)\n"
    "        48000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=fail)\n"
    "        96000 Hz: 16-bit(packed=OK,padded=fail), 24-bit(packed=OK,padded=fail)\n"
    "\n";

std::mutex g_log_mu;
std::vector<std::string> g_log;

void capture_log(int, const char*, int, const char* text) {
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log.push_back(text);
}

int count_log(const std::string& part) {
  std::lock_guard<std::mutex> g(g_log_mu);
  return static_cast<int>(std::count_if(g_log.begin(), g_log.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

std::atomic<int> g_engine_wakes{0};

class OutputRig : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_log_mu);
      g_log.clear();
    }
    buffer_log_set_writer(capture_log);
    buffer_log_set_level(1);
    use_hardware(kRig);
    ring_create(&g_buffer1, 64 * 1024);  // Buffer3 is as large as Buffer1
    SinkHooks h;
    output_fill_sink_hooks(h);
    sink_set_hooks(h);
    OutputHooks oh;
    oh.engine_wake = [] { g_engine_wakes++; };
    out_set_hooks(oh);
    out_set_time_scale(0.05);
    probe_cache_set_path(dir.file("Quenrick.probe").c_str());
    g_engine_wakes = 0;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::lock_guard<std::mutex> g(g_log_mu);
      for (auto& l : g_log) std::fprintf(stderr, "log: %s\n", l.c_str());
    }
    if (started) wasapi_stop();
    ring_destroy(&g_buffer2);
    ring_destroy(&g_buffer1);
    platform::audio::set_audio_system(nullptr);
    out_set_time_scale(1);
    probe_cache_set_path(nullptr);
    buffer_log_set_writer(nullptr);
  }
  void use_hardware(const std::string& text) {
    testsupport::write_text(dir.file("hw.conf"), text);
    dac = std::make_shared<platform::audio::VirtualDac>(dir.file("hw.conf"), 10);
    platform::audio::set_audio_system(dac);
  }
  void rewrite(const std::string& text) {
    testsupport::write_text(dir.file("hw.tmp"), text);
    fs::rename(dir.file("hw.tmp"), dir.file("hw.conf"));
  }
  void start(const std::string& device, int latency_ms, bool native, int idle_ms = 3000) {
    OutputStartParams p;
    p.device = device;
    p.buffer2_bytes = 4 * 1024 * 1024;
    p.latency_ms = latency_ms;
    p.native = native;
    p.idle_timeout_ms = idle_ms;
    ASSERT_TRUE(wasapi_start(1, p));
    started = true;
  }
  // What the decoder stage does for a new track: announce its format at the write
  // position, then write its frames.
  void queue_track(uint32_t rate, uint32_t bits, const std::vector<int32_t>& samples) {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    g_sink.next_rate = rate;
    g_sink.next_bits = bits;
    g_sink.next_dop = 0;
    g_sink.track_start_mark = g_buffer2.write;
    size_t bytes = samples.size() * 4, done = 0;
    while (done < bytes) {
      size_t n = std::min<uint64_t>(bytes - done, ring_writable_contiguous(&g_buffer2));
      ASSERT_GT(n, 0u);
      std::memcpy(g_buffer2.write, reinterpret_cast<const uint8_t*>(samples.data()) + done, n);
      ring_advance_write(&g_buffer2, n);
      done += n;
    }
  }
  void play() {
    {
      std::lock_guard<std::mutex> g(g_buffer2.lock);
      g_sink.preroll = 0;
      g_sink.output_state = OUTPUT_PREROLL;
    }
    sink_signal_format();
    sink_signal_output_on();
  }
  bool drained() {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    return ring_readable(&g_buffer2) == 0 && g_sink.output_state == OUTPUT_RUNNING;
  }
  std::vector<fs::path> captures() {
    std::vector<fs::path> out;
    if (!fs::exists(dir.path / "cap")) return out;
    for (auto& e : fs::directory_iterator(dir.path / "cap")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::shared_ptr<platform::audio::VirtualDac> dac;
  bool started = false;
};

std::string with_capture(std::string rig, const std::string& device_name, const std::string& extra) {
  size_t at = rig.find("name = " + device_name);
  size_t end = rig.find("\n\n", at);
  rig.insert(end == std::string::npos ? rig.size() : end, "\n" + extra);
  return rig;
}

TEST_F(OutputRig, FullListingHasTheExactLinesAndTheSetupPatternReadsThem) {
  testing::internal::CaptureStdout();
  wasapi_list_devices(true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, kExpectedFullListing);

  const std::regex device_line(
      R"(^\s*(\d+) - (.+) \[(WASAPI|WDM-KS)\] \{bits:([^}]*)\}\{rates:([^}]*)\}(?:\{backend:([^}]*)\})?)");
  std::vector<std::string> names;
  std::stringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (line.rfind("  ", 0) == 0 && line.rfind("        ", 0) != 0) {
      ASSERT_TRUE(std::regex_search(line, m, device_line)) << line;
      EXPECT_EQ(m[1].str(), std::to_string(names.size() + 1));
      EXPECT_EQ(m[3].str(), "WASAPI");
      names.push_back(m[2].str());
    } else {
      EXPECT_FALSE(std::regex_search(line, m, device_line)) << line;
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Speakers (Lumen USB DAC)", "Headphones (Arden USB)",
                                             "Digital Output (S/PDIF)"}));
}

TEST_F(OutputRig, ShortListingAndNoDac) {
  testing::internal::CaptureStdout();
  wasapi_list_devices(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Output devices:\n"
            "  1 - Speakers (Lumen USB DAC) [WASAPI] {bits:}{rates:}\n"
            "  2 - Headphones (Arden USB) [WASAPI] {bits:}{rates:}\n"
            "  3 - Digital Output (S/PDIF) [WASAPI] {bits:}{rates:}\n\n");
  EXPECT_EQ(wasapi_count_endpoints(), 3);

  use_hardware("");
  testing::internal::CaptureStdout();
  wasapi_list_devices(true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Output devices:\n\n");
  EXPECT_EQ(wasapi_count_endpoints(), 0);
}

TEST_F(OutputRig, EndpointSelection) {
  struct {
    const char* device_text;
    const char* name;  // null: none
  } cases[] = {
      {"2", "Headphones (Arden USB)"},          // the second DAC
      {"4", nullptr},                           // three DACs only
      {"Speakers", "Speakers (Realtek HD Audio)"},  // by name, DAC or not
      {"Speakers (L", "Speakers (Lumen USB DAC)"},
      {"speakers", nullptr},                    // byte comparison
      {"default", "Speakers (Realtek HD Audio)"},
      {"", "Speakers (Realtek HD Audio)"},
  };
  for (auto& c : cases) {
    auto ep = wasapi_find_endpoint(c.device_text);
    std::string name;
    if (ep) ep->friendly_name(name);
    EXPECT_EQ(name, c.name ? c.name : "") << c.device_text;
  }
  // An endpoint whose instance id cannot be read counts as a DAC.
  use_hardware("[endpoint]\nname = Mystery\npresent = 1\nrates = 44100\nformats = 16/16\n");
  EXPECT_EQ(wasapi_count_endpoints(), 1);
}

TEST_F(OutputRig, RateProbeAcceptsA24BitDeviceThatRefusesTheWideContainer) {
  use_hardware("[endpoint]\nname = Packed\ninstanceId = USB\\P\npresent = 1\n"
               "rates = 96000, 44100\nformats = 24/24\n");
  uint32_t rates[20] = {}, bits[4] = {};
  ASSERT_TRUE(wasapi_probe("Packed", rates, bits, false));
  EXPECT_EQ(std::vector<uint32_t>(rates, rates + 3), (std::vector<uint32_t>{96000, 44100, 0}));
  EXPECT_EQ(std::vector<uint32_t>(bits, bits + 2), (std::vector<uint32_t>{24, 0}));
  const FormatSupportTable* t = wasapi_caps();
  ASSERT_EQ(t->count, 2);
  EXPECT_EQ(t->rate[0], 44100u);
  EXPECT_EQ(t->packed_ok[0], 1);
  EXPECT_EQ(t->padded_ok[0], 0);

  use_hardware("[endpoint]\nname = Mute\ninstanceId = USB\\M\npresent = 1\nrates = 44100\n"
               "formats =\n");
  EXPECT_FALSE(wasapi_probe("Mute", rates, bits, false));
  EXPECT_EQ(count_log("no exclusive-mode rate supported by Mute"), 1);
  EXPECT_FALSE(wasapi_probe("Absent", rates, bits, false));
  EXPECT_EQ(count_log("device Absent not found"), 1);
}

// 16-bit audio into a device that takes only 24 valid bits in 32: the capture holds the
// same samples left-justified. They were ready when the device opened, so they are its
// first period: no silence is played before them.
TEST_F(OutputRig, PlaysBitPerfectIntoTheCapture) {
  use_hardware(with_capture(kRig, "Headphones (Arden USB)", "capture = cap\nminPeriodMs = 2.667\nclock = 20"));
  start("Headphones (Arden", 1, true);
  EXPECT_EQ(count_log("supported rates"), 1);
  ASSERT_TRUE(sink_device_ready());

  std::vector<int32_t> samples;
  for (int i = 0; i < 20000; ++i) {
    int16_t l = static_cast<int16_t>((i * 37) % 60000 - 30000), r = static_cast<int16_t>(~l);
    samples.push_back(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(l)) << 16));
    samples.push_back(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(r)) << 16));
  }
  queue_track(44100, 16, samples);
  play();
  ASSERT_TRUE(eventually([&] { return drained(); }));
  EXPECT_EQ(count_log("latency 1 ms is below the device's minimum period (2.67 ms) - using the minimum"), 1);
  EXPECT_EQ(count_log("opened Headphones (Arden USB) exclusive/event-driven at 44100 Hz, 24 valid "
                      "bits, 118 frame buffer (original: 16-bit)"),
            1);
  EXPECT_EQ(wasapi_device_bits(), 24u);
  wasapi_stop();
  started = false;

  auto files = captures();
  ASSERT_EQ(files.size(), 1u);
  // An independent reader decodes the file as 32-bit samples (ffmpeg takes a 24-in-32
  // file for floating point unless told the decoder; sox refuses padded samples).
  const std::string raw = dir.file("capture.raw");
  ASSERT_EQ(std::system(("ffmpeg -v error -y -c:a pcm_s32le -i " + files[0].string() +
                         " -f s32le -c:a pcm_s32le " + raw).c_str()),
            0);
  std::string bytes = testsupport::read_text(raw);
  std::vector<int32_t> got(bytes.size() / 4);
  std::memcpy(got.data(), bytes.data(), got.size() * 4);
  ASSERT_GE(got.size(), samples.size());
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + samples.size(), got.end(), [](int32_t s) { return s == 0; }));
  const std::string wav = testsupport::read_text(files[0]);
  EXPECT_EQ(static_cast<uint8_t>(wav[34]), 32);  // container
  EXPECT_EQ(static_cast<uint8_t>(wav[38]), 24);  // valid bits
}

// Audio that becomes ready while the open device plays silence does not wait for the
// device's next period: the device starts again with it as its first period. This
// device's clock stops asking after one period, so without that start the audio would
// reach it only after the render loop gave up waiting and opened it again (a second
// capture file).
TEST_F(OutputRig, ReadyAudioStartsTheOpenDeviceAgain) {
  use_hardware(with_capture(kRig, "Speakers (Lumen USB DAC)", "capture = cap\nstallAfterPeriods = 1"));
  out_set_time_scale(1);  // the render loop's 2 s wait for the clock
  start("Speakers (Lumen", 10, false);
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    g_sink.next_rate = 44100;
    g_sink.next_bits = 16;
    g_sink.track_start_mark = g_buffer2.write;
    g_sink.preroll = kPrerollTenths;
    g_sink.output_state = OUTPUT_PREROLL;
  }
  sink_signal_format();
  sink_signal_output_on();
  // Opened on nothing buffered: its first period and the clock's one more are silent.
  auto captured = [&] {
    auto files = captures();
    return files.empty() ? std::string() : testsupport::read_text(files[0]);
  };
  ASSERT_TRUE(eventually([&] {
    const std::string wav = captured();
    return wav.size() > 68 && wav.size() >= 68 + 2 * 441 * static_cast<size_t>(uint8_t(wav[32]));
  }));
  std::vector<int32_t> samples;
  for (int i = 0; i < 2 * 22050; ++i) samples.push_back(static_cast<int32_t>(static_cast<uint32_t>(0x1234 + i) << 16));
  bool restart = false;
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    std::memcpy(g_buffer2.write, samples.data(), samples.size() * 4);
    ring_advance_write(&g_buffer2, samples.size() * 4);
    restart = sink_frames_published_locked();  // as the decoder stage's writer asks
  }
  ASSERT_TRUE(restart) << "half a second buffered completes the pre-roll";
  sink_signal_restart();
  ASSERT_TRUE(eventually([&] { return count_log("device started again on ready audio") == 1; }, 3000));
  ASSERT_TRUE(eventually([&] {
    const std::string wav = captured();
    return std::any_of(wav.begin() + std::min<size_t>(68, wav.size()), wav.end(), [](char c) { return c != 0; });
  }, 3000));
  EXPECT_EQ(captures().size(), 1u) << "played without opening the device again";
  EXPECT_EQ(count_log("event wait timed out"), 0);
  // The first sample the device got after the silence is the first one written.
  const std::string wav = captured();
  const size_t block = uint8_t(wav[32]), sample = block / 2;
  size_t at = 68;
  while (at + block <= wav.size() && wav.compare(at, block, std::string(block, '\0')) == 0) at += block;
  ASSERT_LT(at + block, wav.size());
  const uint16_t left = uint16_t(uint8_t(wav[at + sample - 2]) | uint8_t(wav[at + sample - 1]) << 8);
  EXPECT_EQ(left, 0x1234);
}

// Unplugged while playing: a lost device, output off. Plugged back (with a new rate):
// the watch schedules a reopen and the next play re-resolves and re-probes.
TEST_F(OutputRig, UnplugEndsOutputAndReplugReprobesOnTheNextPlay) {
  const std::string rig = with_capture(kRig, "Speakers (Lumen USB DAC)", "capture = cap");
  use_hardware(rig);
  start("Speakers (Lumen", 10, false);
  queue_track(44100, 16, std::vector<int32_t>(2 * 4410, 1 << 16));
  play();
  ASSERT_TRUE(eventually([&] { return count_log("opened Speakers (Lumen USB DAC)") == 1; }));

  std::string unplugged = rig;
  unplugged.replace(unplugged.find("present = 1", unplugged.find("Lumen")), 11, "present = 0");
  rewrite(unplugged);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    return g_sink.device_lost;
  }));
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    EXPECT_EQ(g_sink.output_state, OUTPUT_OFF);
    g_sink.device_lost = false;  // the controller takes it
  }
  EXPECT_GE(g_engine_wakes.load(), 1);
  EXPECT_EQ(count_log("WASAPI: GetBuffer failed (0x80070004) - closing device, will retry"), 1);

  // Plugged back once the watch has seen the removal, or the two count as one burst with
  // no change.
  ASSERT_TRUE(eventually([&] {
    return count_log("audio endpoint change (DAC disconnected) - reopening when it returns");
  }));
  std::string back = rig;
  back.replace(back.find("192000", back.find("Lumen")), 6, "192000, 384000");
  rewrite(back);
  ASSERT_TRUE(eventually(
      [&] { return count_log("audio endpoint change (DAC connected) - scheduling WASAPI reopen"); }));
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    EXPECT_TRUE(g_sink.reopen_flags[0]);
  }
  EXPECT_EQ(count_log("opened Speakers (Lumen USB DAC)"), 1);  // nothing opens until play

  queue_track(44100, 16, std::vector<int32_t>(2 * 441, 1 << 16));
  play();
  ASSERT_TRUE(eventually([&] {
    return count_log("refreshed supported rates/bits from real device Speakers (Lumen (hot-plug)");
  }));
  EXPECT_EQ(count_log("opened Speakers (Lumen USB DAC)"), 2);
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    EXPECT_EQ(g_sink.supported_rates[0], 384000u);
  }
  EXPECT_NE(testsupport::read_text(dir.file("Quenrick.probe")).find("Speakers (Lumen\tw\t384000,"),
            std::string::npos);
  EXPECT_EQ(captures().size(), 2u);  // one file per open
}

// The system as the rig has it, with its change notifications held back until `release`:
// a watch that has not reported an arrival yet, as in its quiet window.
class HeldNotifications : public platform::audio::AudioSystem {
 public:
  explicit HeldNotifications(std::shared_ptr<platform::audio::AudioSystem> inner) : inner_(std::move(inner)) {}
  uint32_t enumerate_active(std::vector<platform::audio::EndpointPtr>& out) override {
    return inner_->enumerate_active(out);
  }
  uint32_t default_endpoint(platform::audio::EndpointPtr& out) override { return inner_->default_endpoint(out); }
  int register_notify(platform::audio::EndpointNotify cb) override {
    return inner_->register_notify([this, cb](platform::audio::EndpointChange c) {
      std::lock_guard<std::mutex> g(mu_);
      if (held_) pending_.push_back(c);
      else cb(c);
      last_ = cb;
    });
  }
  void unregister_notify(int id) override { inner_->unregister_notify(id); }
  void release() {
    std::vector<platform::audio::EndpointChange> changes;
    platform::audio::EndpointNotify cb;
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
      changes.swap(pending_);
      cb = last_;
    }
    for (auto c : changes)
      if (cb) cb(c);
  }

 private:
  std::shared_ptr<platform::audio::AudioSystem> inner_;
  std::mutex mu_;
  bool held_ = true;
  std::vector<platform::audio::EndpointChange> pending_;
  platform::audio::EndpointNotify last_;
};

// A DAC that is absent at start: not ready, the open is retried; once it arrives the
// open that finds it probes it, and playback can start. The open retry and the hot-plug
// watch's report of the arrival come in either order.
TEST_F(OutputRig, AbsentAtStartIsRetriedAndProbedWhenItArrives) {
  for (const bool watch_reports_first : {true, false}) {
    SCOPED_TRACE(watch_reports_first ? "the watch reports the arrival" : "the retry finds it first");
    {
      std::lock_guard<std::mutex> g(g_log_mu);
      g_log.clear();
    }
    fs::remove(dir.file("Quenrick.probe"));  // what the round before learnt of the DAC
    std::string rig = kRig;
    std::string absent = rig;
    absent.replace(absent.find("present = 1", absent.find("Arden")), 11, "present = 0");
    use_hardware(absent);
    auto held = std::make_shared<HeldNotifications>(dac);
    if (!watch_reports_first) platform::audio::set_audio_system(held);
    start("Headphones (Arden", 10, true, 0);  // no idle time-out: the device is wanted at once
    EXPECT_FALSE(sink_device_ready());
    EXPECT_EQ(count_log("unable to open output device: Headphones (Arden"), 1);
    ASSERT_TRUE(eventually(
        [&] { return count_log("device Headphones (Arden not currently available") >= 2; }));
    rewrite(rig);
    EXPECT_TRUE(eventually([&] {
      return count_log("refreshed supported rates/bits from real device Headphones (Arden (hot-plug)");
    }));
    EXPECT_TRUE(sink_device_ready());
    {
      std::lock_guard<std::mutex> g(g_buffer2.lock);
      EXPECT_EQ(g_sink.supported_rates[0], 384000u);
    }
    if (!watch_reports_first) {
      EXPECT_EQ(count_log("audio endpoint change (DAC connected)"), 0);
      held->release();  // the watch's report, late, changes nothing that was wrong
      EXPECT_TRUE(eventually([&] { return count_log("audio endpoint change (DAC connected)") == 1; }));
      EXPECT_TRUE(sink_device_ready());
    }
    wasapi_stop();
    started = false;
    ring_destroy(&g_buffer2);
  }
}

// Threads of this process scheduled in real time: only a render thread is.
int realtime_threads() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const int policy = sched_getscheduler(std::stoi(task.path().filename().string()));
    n += policy == SCHED_FIFO || policy == SCHED_RR;
  }
  return n;
}

bool realtime_permitted() {
  bool ok = false;
  std::thread([&] {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
    ok = sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
  }).join();
  return ok;
}

// The wake that ends OUTPUT_OFF is on the way to the first sound: the render thread
// waits for it at its rendering priority, before its first open and after a session
// ended, not in a busy machine's ordinary queue.
TEST_F(OutputRig, RenderThreadWaitsForOutputAtItsRenderingPriority) {
  if (!realtime_permitted()) ORVANE_SKIP_WITHOUT("real-time scheduling is not permitted here");
  use_hardware(with_capture(kRig, "Speakers (Lumen USB DAC)", "capture = cap\nclock = 20"));
  start("Speakers (Lumen", 10, false);
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    ASSERT_EQ(g_sink.output_state, OUTPUT_OFF);
  }
  EXPECT_TRUE(eventually([] { return realtime_threads() == 1; })) << "waiting before the first open";

  queue_track(44100, 16, std::vector<int32_t>(2 * 441, 1 << 16));
  play();
  ASSERT_TRUE(eventually([&] { return drained(); }));
  {
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    g_sink.output_state = OUTPUT_OFF;  // as the controller does after the idle time-out
  }
  ASSERT_TRUE(eventually([] { return count_log("output stopped or the next track needs") == 1; }));
  EXPECT_EQ(realtime_threads(), 1) << "waiting after the session ended";
}

// What an open logs for devices that need the alignment retry, have another session
// playing, take no format at the track's rate (retried every 2000 ms, scaled here), or
// stop asking for audio.
TEST_F(OutputRig, OpenPaths) {
  struct {
    const char* hardware;
    std::vector<std::string> lines;
  } cases[] = {
      {"alignFrames = 64\nminPeriodMs = 1",
       {"opened Speakers (Lumen USB DAC) exclusive/event-driven at 48000 Hz, 32 valid bits, 512 "
        "frame buffer"}},
      {"activeSessions = 1", {"opened Speakers (Lumen USB DAC) exclusive/event-driven at 48000 Hz"}},
      {"formats.48000 =", {"format not supported at 48000 Hz on Speakers (Lumen"}},
      {"stallAfterPeriods = 3",
       {"WASAPI: event wait timed out (0x0) - closing device, will retry",
        "opened Speakers (Lumen USB DAC) exclusive/event-driven at 48000 Hz"}},
  };
  for (auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(g_log_mu);
      g_log.clear();
    }
    use_hardware(with_capture(kRig, "Speakers (Lumen USB DAC)", c.hardware));
    start("Speakers (Lumen", 10, false);
    queue_track(48000, 16, std::vector<int32_t>(2 * 480, 1 << 16));
    play();
    for (const std::string& line : c.lines)
      EXPECT_TRUE(eventually([&] { return count_log(line) >= 1; }, 3000)) << line;
    if (std::string(c.hardware).rfind("formats.", 0) == 0) {
      // Refused again at the next try, and the device is marked failed meanwhile.
      EXPECT_TRUE(eventually([&] { return count_log(c.lines[0]) >= 2; }, 3000));
      std::lock_guard<std::mutex> g(g_buffer2.lock);
      EXPECT_TRUE(g_sink.device_failed);
    }
    if (std::string(c.hardware).rfind("stall", 0) == 0) {  // the stuck device is opened again
      EXPECT_TRUE(eventually([&] { return count_log(c.lines[1]) >= 2; }, 3000));
    }
    wasapi_stop();
    started = false;
    ring_destroy(&g_buffer2);
  }
}

// The watch schedules a reopen only when the configured device goes from absent to
// present, once per burst of notifications, and says when it has seen that device go.
TEST_F(OutputRig, HotplugWatchReopensOnlyForTheConfiguredDeviceComingBack) {
  std::string lumen_absent = kRig;
  lumen_absent.replace(lumen_absent.find("present = 1", lumen_absent.find("Lumen")), 11,
                       "present = 0");
  std::string arden_absent = kRig;
  arden_absent.replace(arden_absent.find("present = 1", arden_absent.find("Arden")), 11,
                       "present = 0");
  struct {
    const char* device_text;
    std::string before, after;
    bool reopen, gone;
  } cases[] = {
      {"Speakers (Lumen", lumen_absent, kRig, true, false},
      {"Speakers (Lumen", arden_absent, kRig, false, false},  // another DAC arrives
      {"Speakers (Lumen", kRig, lumen_absent, false, true},   // a removal
      {"Speakers (Lumen", kRig, arden_absent, false, false},  // another DAC goes
      {"default", lumen_absent, kRig, false, false},
      {"default", kRig, lumen_absent, false, false},
      {"1", lumen_absent, kRig, false, false},  // a list number never matches a name
  };
  const char* const gone_line = "audio endpoint change (DAC disconnected) - reopening when it returns";
  for (auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(g_log_mu);
      g_log.clear();
    }
    use_hardware(c.before);
    {
      std::lock_guard<std::mutex> g(g_buffer2.lock);
      g_sink.reopen_flags[0] = false;
    }
    g_engine_wakes = 0;
    ASSERT_TRUE(wasapi_notify_init(c.device_text, 1));
    // A burst: the change, then the same text written twice more.
    rewrite(c.after);
    rewrite(c.after + "\n");
    rewrite(c.after);
    // The watch looks once the burst has been quiet for a while; a busy machine takes longer.
    // Every rewrite holds the final text, so its first look decides.
    EXPECT_TRUE(eventually([] { return hotplug_looks() > 0; }, 5000)) << c.device_text << " " << &c - cases;
    hotplug_stop();
    std::lock_guard<std::mutex> g(g_buffer2.lock);
    EXPECT_EQ(g_sink.reopen_flags[0], c.reopen) << c.device_text << " " << &c - cases;
    EXPECT_EQ(count_log("scheduling WASAPI reopen"), c.reopen ? 1 : 0);
    EXPECT_EQ(g_engine_wakes.load(), c.reopen ? 1 : 0);
    EXPECT_EQ(count_log(gone_line), c.gone ? 1 : 0) << c.device_text << " " << &c - cases;
  }
}

}  // namespace
