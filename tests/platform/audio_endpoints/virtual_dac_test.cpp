/*
 * Exercises virtual audio hardware described by a text file: reading the settings, listing
 * endpoints, driving an exclusive client and following edits made while the file is in use. Most
 * tests write a file into a temporary folder, build a VirtualDac on it and take an endpoint from
 * enumerate_active, then activate and initialize a client before using its buffers. Waits on the
 * file watcher or the clock have a time limit. The last test covers the event class through which
 * the clock wakes a client.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/audio_endpoints/audio_event.h"
#include "platform/audio_endpoints/virtual_dac.h"
#include "platform/audio_endpoints/wav_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace platform::audio;
using testsupport::TempDir;

// The order of the two sections matters: tests edit this text by replacing the first "present =
// 1", which belongs to the USB endpoint, or the first "present = 0", which belongs to the digital
// one.
const char* kTwoEndpoints = R"(# a test rig
[endpoint]
name = Speakers (USB DAC)
instanceId = USB\VID_1234&PID_0001\01
formFactor = 1
present = 1
rates = 44100, 96000
formats = 16/16, 24/32
formats.96000 = 24/24
minPeriodMs = 2.667
clock = 50
capture = cap

[endpoint]
name = Digital Output
formFactor = 8
present = 0
default = 1
rates = 48000
formats = 16/16
)";

// Replaces the file in one step, as an editor saving it would.
void rewrite(const TempDir& dir, const std::string& text) {
  testsupport::write_text(dir.file("hw.tmp"), text);
  // A rename within one folder swaps the name at once, so the watcher reads the old text or the
  // whole new one. Writing in place could show it half a file, which would count as malformed.
  std::filesystem::rename(dir.file("hw.tmp"), dir.file("hw.conf"));
}

using testsupport::eventually;

TEST(VirtualDacFile, ParsesEndpoints) {
  std::vector<VirtualEndpointHardware> eps;
  std::string err;
  ASSERT_TRUE(parse_virtual_dac_file(kTwoEndpoints, "/rig", eps, err)) << err;
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].instance_id, "USB\\VID_1234&PID_0001\\01");
  // The relative folder "cap" is joined to the base folder given as the second argument.
  EXPECT_EQ(eps[0].capture_dir, "/rig/cap");
  EXPECT_DOUBLE_EQ(eps[0].min_period_ms, 2.667);
  EXPECT_FALSE(eps[1].has_instance_id);
  EXPECT_FALSE(eps[1].present);
  EXPECT_TRUE(eps[1].is_default);
  // The per-rate list replaces the general one at that rate.
  EXPECT_TRUE(eps[0].accepts({44100, 2, 32, 24}));
  // The file puts valid bits before container bits, the format the other way round: 24/32 there is
  // 32, 24 here. At 96000 only 24/24 is listed, so the general 24/32 no longer counts.
  EXPECT_FALSE(eps[0].accepts({96000, 2, 32, 24}));
  EXPECT_TRUE(eps[0].accepts({96000, 2, 24, 24}));
  // 48000 is not among the rates, so a listed format does not help it. The next check fails on its
  // single channel, although its rate and bits are both listed.
  EXPECT_FALSE(eps[0].accepts({48000, 2, 16, 16}));
  EXPECT_FALSE(eps[0].accepts({44100, 1, 16, 16}));
}

TEST(VirtualDacFile, MalformedTextIsRefusedWithItsLine) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"name = x\n", "line 1: setting outside an [endpoint] section"},
      {"[speaker]\n", "line 1: unknown section [speaker]"},
      {"[endpoint]\nname = a\npresent = 1\nrates = 44100\nformats = 16/16\nvolume = 3\n",
       "line 6: unknown setting volume"},
      {"[endpoint]\nname = a\npresent = yes\n", "line 3: bad value for present: yes"},
      {"[endpoint]\nname = a\npresent = 1\nrates = 44100, fast\n", "line 4: bad rate fast"},
      {"[endpoint]\nname = a\npresent = 1\nrates = 44100\nformats = 24/16\n",
       "line 5: bad value for formats: 24/16"},
      {"[endpoint]\nname = a\npresent = 1\nformats = 16/16\n",
       "line 5: endpoint \"a\" has no rates"},
      {"[endpoint]\nname = a\nname = b\n", "line 3: repeated name"},
      {"[endpoint]\nname = a\npresent = 1\nrates = 44100\nformats = 16/16\nclock = 0\n",
       "line 6: bad value for clock: 0"},
  };
  for (auto& c : cases) {
    std::vector<VirtualEndpointHardware> eps;
    std::string err;
    EXPECT_FALSE(parse_virtual_dac_file(c.text, "", eps, err)) << c.text;
    EXPECT_EQ(err, c.error);
    EXPECT_TRUE(eps.empty());
  }
}

TEST(VirtualDac, MissingOrMalformedFileGivesNoEndpointsAndOneLine) {
  TempDir dir;
  std::vector<std::string> lines;
  set_audio_diagnostics([&](const std::string& l) { lines.push_back(l); });
  {
    VirtualDac dac(dir.file("nothing.conf"), 10);
    // A few looks of the watcher, each of which could have said it again.
    ASSERT_TRUE(eventually([&] { return dac.looks() >= 3; }));
    std::vector<EndpointPtr> eps;
    EXPECT_EQ(dac.enumerate_active(eps), kAudioOk);
    EXPECT_TRUE(eps.empty());
    EndpointPtr def;
    EXPECT_NE(dac.default_endpoint(def), kAudioOk);
  }
  // Counted after the VirtualDac is gone, so a repeated message from a later look or from its
  // shutdown would be caught too.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot be read"), std::string::npos);

  lines.clear();
  testsupport::write_text(dir.file("bad.conf"), "[endpoint]\nname = a\nrates = x\n");
  {
    VirtualDac dac(dir.file("bad.conf"), 10);
    ASSERT_TRUE(eventually([&] { return dac.looks() >= 3; }));
    std::vector<EndpointPtr> eps;
    dac.enumerate_active(eps);
    EXPECT_TRUE(eps.empty());
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is malformed (line 3: bad rate x)"), std::string::npos) << lines[0];
  // The callback refers to the local vector, so it must not stay installed after this function
  // returns.
  set_audio_diagnostics(nullptr);
}

TEST(VirtualDac, CaptureHoldsExactlyTheReleasedBytes) {
  TempDir dir;
  testsupport::write_text(dir.file("hw.conf"), kTwoEndpoints);
  VirtualDac dac(dir.file("hw.conf"));
  std::vector<EndpointPtr> eps;
  ASSERT_EQ(dac.enumerate_active(eps), kAudioOk);
  ASSERT_EQ(eps.size(), 1u);  // the second one is not present

  std::unique_ptr<ExclusiveClient> c;
  ASSERT_EQ(eps[0]->activate(c), kAudioOk);
  const PcmFormat f{44100, 2, 32, 24};
  // Durations count units of 100 ns. A refused initialize does not use up the client: the next
  // call on the same one succeeds.
  EXPECT_EQ(c->initialize(10000, f), kAudioFailed);  // 1 ms is below the minimum period
  ASSERT_EQ(c->initialize(100000, f), kAudioOk);       // 10 ms
  uint32_t frames = 0;
  ASSERT_EQ(c->buffer_size(frames), kAudioOk);
  // 44100 frames a second for 10 ms make 441 frames.
  EXPECT_EQ(frames, 441u);
  platform::AudioEvent ev;
  c->set_event(&ev);
  uint8_t* data = nullptr;
  // One buffer is queued before the start, released as silence and never filled here. The capture
  // must still hold zeros for it.
  ASSERT_EQ(c->get_buffer(frames, data), kAudioOk);
  ASSERT_EQ(c->release_buffer(frames, true), kAudioOk);
  ASSERT_EQ(c->start(), kAudioOk);
  ASSERT_TRUE(ev.wait(2000));  // the clock asks for the next period
  ASSERT_EQ(c->get_buffer(frames, data), kAudioOk);
  // A frame is 2 channels of 4 bytes, hence 8. The bytes run 1, 8, 15 and so on and repeat only
  // after 256, so a dropped or shifted byte would show in the comparison.
  for (uint32_t i = 0; i < frames * 8; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  // Copied before release_buffer hands the memory back.
  std::string sent(reinterpret_cast<char*>(data), frames * 8);
  ASSERT_EQ(c->release_buffer(frames, false), kAudioOk);
  c->stop();
  // The header is compared with one made for the final data size, so the client is destroyed
  // before the file is read.
  c.reset();

  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir.path / "cap")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::string wav = testsupport::read_text(files[0]);
  // 441 frames of 8 bytes are 3528 bytes; two buffers make 7056, and the 68-byte header brings the
  // file to 7124.
  ASSERT_EQ(wav.size(), 68u + 2 * frames * 8);
  EXPECT_EQ(wav.substr(0, 68), wav_extensible_header(f, 2 * frames * 8));
  EXPECT_EQ(wav.substr(68, frames * 8), std::string(frames * 8, '\0'));
  EXPECT_EQ(wav.substr(68 + frames * 8), sent);
}

// A stopped client's clock asks for nothing more; started again, it asks again, from a
// whole period after the start (the render loop's restart on ready audio relies on both).
TEST(VirtualDac, StopPausesTheClockAndStartResumesIt) {
  TempDir dir;
  // With clock = 20 the 10 ms period passes in half a millisecond, which keeps the waits in this
  // test short.
  testsupport::write_text(dir.file("hw.conf"),
                          "[endpoint]\nname = A\npresent = 1\nrates = 44100\nformats = 16/16\nclock = 20\n");
  VirtualDac dac(dir.file("hw.conf"));
  std::vector<EndpointPtr> eps;
  ASSERT_EQ(dac.enumerate_active(eps), kAudioOk);
  ASSERT_EQ(eps.size(), 1u);
  std::unique_ptr<ExclusiveClient> c;
  ASSERT_EQ(eps[0]->activate(c), kAudioOk);
  ASSERT_EQ(c->initialize(100000, PcmFormat{44100, 2, 16, 16}), kAudioOk);
  platform::AudioEvent ev;
  c->set_event(&ev);
  // Repeated rounds show that a stopped client starts again without a new initialize, while a
  // second start with no stop between is refused.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(c->start(), kAudioOk) << round;
    EXPECT_EQ(c->start(), kAudioWrongState) << "already started";
    ASSERT_TRUE(ev.wait(2000)) << round;
    ASSERT_EQ(c->stop(), kAudioOk);
    // The reset must follow the stop: a period ending between the wait and the stop may have set
    // the event again, and that wake would be mistaken for a running clock.
    ev.reset();
    // Twenty of its periods: a clock still running would have asked.
    EXPECT_FALSE(ev.wait(10)) << round;
  }
}

TEST(VirtualDac, AlignmentRefusalTellsTheSizeItWouldTake) {
  TempDir dir;
  testsupport::write_text(dir.file("hw.conf"),
                          "[endpoint]\nname = A\npresent = 1\nrates = 48000\nformats = 16/16\n"
                          "alignFrames = 64\nminPeriodMs = 1\n");
  VirtualDac dac(dir.file("hw.conf"));
  std::vector<EndpointPtr> eps;
  dac.enumerate_active(eps);
  ASSERT_EQ(eps.size(), 1u);
  std::unique_ptr<ExclusiveClient> c;
  ASSERT_EQ(eps[0]->activate(c), kAudioOk);
  // 10 ms at 48000 is 480 frames, or 7.5 blocks of 64. The refused client still answers
  // buffer_size, with 8 blocks, so a caller can work out a duration that fits.
  EXPECT_EQ(c->initialize(100000, {48000, 2, 16, 16}), kAudioBufferSizeNotAligned);
  uint32_t frames = 0;
  ASSERT_EQ(c->buffer_size(frames), kAudioOk);
  EXPECT_EQ(frames, 512u);  // 480 rounded up to a multiple of 64
}

TEST(VirtualDac, UnplugInvalidatesClientsAndPlugBackArrives) {
  TempDir dir;
  testsupport::write_text(dir.file("hw.conf"), kTwoEndpoints);
  VirtualDac dac(dir.file("hw.conf"), 10);
  // Atomic because the callback may count on another thread while this one polls.
  std::atomic<int> arrivals{0}, removals{0};
  dac.register_notify(
      [&](EndpointChange c) { (c == EndpointChange::Arrival ? arrivals : removals)++; });
  std::vector<EndpointPtr> eps;
  dac.enumerate_active(eps);
  ASSERT_EQ(eps.size(), 1u);
  EndpointPtr usb = eps[0];
  std::unique_ptr<ExclusiveClient> c;
  ASSERT_EQ(usb->activate(c), kAudioOk);
  ASSERT_EQ(c->initialize(100000, {44100, 2, 16, 16}), kAudioOk);
  platform::AudioEvent ev;
  c->set_event(&ev);

  const std::string text = kTwoEndpoints;
  std::string unplugged = text;
  unplugged.replace(unplugged.find("present = 1"), 11, "present = 0");
  rewrite(dir, unplugged);
  ASSERT_TRUE(eventually([&] { return removals.load() == 1; }));
  // A zero wait means the event must already be set by the time the removal has been seen.
  EXPECT_TRUE(ev.wait(0));  // the render loop is woken to see it
  uint8_t* data;
  EXPECT_EQ(c->get_buffer(10, data), kAudioDeviceInvalidated);
  // The endpoint object outlives the unplugging: it reports its new state and refuses new clients.
  EXPECT_EQ(usb->state(), EndpointState::NotPresent);
  dac.enumerate_active(eps);
  EXPECT_TRUE(eps.empty());
  std::unique_ptr<ExclusiveClient> c2;
  EXPECT_EQ(usb->activate(c2), kAudioDeviceInvalidated);

  // Plugged back, with the second endpoint turned on as well.
  std::string both = text;
  // Starts again from the original text, where the USB endpoint is present, so this one rewrite
  // brings both endpoints in and arrivals reaches 2.
  both.replace(both.find("present = 0"), 11, "present = 1");
  rewrite(dir, both);
  ASSERT_TRUE(eventually([&] { return arrivals.load() == 2; }));
  EXPECT_EQ(usb->state(), EndpointState::Active);
  dac.enumerate_active(eps);
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0], usb);  // the same endpoint comes back
  EndpointPtr def;
  ASSERT_EQ(dac.default_endpoint(def), kAudioOk);
  std::string name;
  def->friendly_name(name);
  EXPECT_EQ(name, "Digital Output");
  EXPECT_EQ(removals.load(), 1);
}

TEST(AudioEvent, AutoAndManualReset) {
  platform::AudioEvent a(false), m(true);
  // The result is the position in the list of an event that is set, or -1 when the time runs out.
  EXPECT_EQ(platform::AudioEvent::wait_any({&a, &m}, 0), -1);
  a.set();
  EXPECT_EQ(platform::AudioEvent::wait_any({&m, &a}, 0), 1);
  EXPECT_FALSE(a.wait(0));  // cleared by the wait
  m.set();
  EXPECT_TRUE(m.wait(0));
  EXPECT_TRUE(m.wait(0));  // stays set
  m.reset();
  EXPECT_FALSE(m.wait(0));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    a.set();
  });
  // A null entry is passed over but keeps its place, so the event behind it is still number 1.
  EXPECT_EQ(platform::AudioEvent::wait_any({nullptr, &a}, 2000), 1);
  t.join();
}

}  // namespace
