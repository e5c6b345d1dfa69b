// The ALSA implementations without hardware: a PCM that alsa-lib itself provides from a
// private configuration (a plugin of the tests' own that records what it receives). Both
// output back ends play a FLAC through alsa-lib, and the recorded bytes are `flac -d`'s;
// a format the device does not take is refused, never converted.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_endpoints/alsa_devices.h"
#include "platform/audio_endpoints/audio_endpoints.h"
#include "renderer/engine/engine_client.h"
#include "tests/support/engine_on_dac.h"
#include "tests/support/eventually.h"
#include "tests/support/stderr_to_file.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::audio::PcmFormat;

class AlsaOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    configure(true);
    unsetenv("VIRTUAL_DAC_FILE");
  }
  void TearDown() override {
    if (started) stop_engine();
    platform::audio::set_audio_system(nullptr);
    unsetenv("ALSA_CONFIG_PATH");
  }
  // The configuration alsa-lib reads instead of the system's: one recording PCM.
  void configure(bool mmap, const std::string& extra = "") {
    testsupport::write_text(
        dir.file("alsa.conf"),
        std::string("pcm_type.recording { lib \"") + ORVANE_ALSA_PLUGIN + "\" }\n"
        "pcm.testdac {\n  type recording\n  file \"" + dir.file("recorded.raw") + "\"\n"
        "  formats \"S16_LE S32_LE\"\n  rates \"44100 48000\"\n  mmap " + (mmap ? "yes" : "no") + "\n" + extra +
        "  hint { show on\n description \"Test USB DAC\" }\n}\n");
    setenv("ALSA_CONFIG_PATH", dir.file("alsa.conf").c_str(), 1);
  }
  void start(const std::string& backend) {
    fs::create_directories(dir.path / "data" / "Quenrick");
    const std::string ini = dir.file("data/Quenrick/Quenrick.ini");
    testsupport::write_text(ini, "udn=uuid:00000000-0000-0000-0000-000000000041\n[Audio]\noutputDevice=Test USB DAC\n"
                                 "streamBufMb=8\noutputBufMb=16\n[DAC Test USB DAC]\nbackendPriority=" + backend +
                                 "\n[Logging]\nlogFile=" + dir.file("Quenrick.log") + "\nengineLogLevel=1\n");
    setenv("ProgramData", dir.file("data").c_str(), 1);
    engine_client_set_program(std::string(ORVANE_BIN_DIR) + "/quenrick");
    ASSERT_TRUE(start_engine(reload_config(ini), nullptr, nullptr));
    started = true;
  }
  bool wait_state(int32_t state, EngineStatus& st, int ms = 15000) {
    for (int i = 0; i < ms / 20; ++i) {
      engine_status(st);
      if (st.state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Plays the FLAC to its end; the device then goes on playing silence, of which the
  // recording holds a quarter of a second after the reference before the engine stops.
  void play(const std::string& flac) {
    engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
    ASSERT_EQ(engine_play(), 0);
    EngineStatus st;
    ASSERT_TRUE(wait_state(kStatePlaying, st));
    ASSERT_TRUE(wait_state(kStateStopped, st));
    EXPECT_EQ(st.failed, 0);
    constexpr size_t kTailBytes = 44100 / 4 * 4;
    EXPECT_TRUE(testsupport::eventually([&] { return recorded_past_reference(kTailBytes); }, 15000))
        << testsupport::read_text(dir.file("recorded.raw")).size() << " bytes recorded";
    stop_engine();
    started = false;
  }
  // Whether the recording runs `tail` bytes past where the reference's last byte falls,
  // lining up the first sound of each.
  bool recorded_past_reference(size_t tail) {
    const std::string ref = testsupport::read_text(dir.file("ref.raw"));
    const std::string got = testsupport::read_text(dir.file("recorded.raw"));
    const size_t r0 = ref.find_first_not_of('\0');
    const size_t g0 = got.find_first_not_of('\0');
    if (r0 == std::string::npos || g0 == std::string::npos || g0 < r0) return false;
    return got.size() >= g0 - r0 + ref.size() + tail;
  }
  std::string make_flac() {
    const std::string flac = dir.file("tone.flac");
    EXPECT_TRUE(testsupport::run_quiet("sox -q -n -r 44100 -b 16 -c 2 '" + flac +
                                       "' synth 1.2 sine 440 sine 1000 gain -6"));
    EXPECT_TRUE(testsupport::run_quiet("flac -s -d -f --force-raw-format --endian=little --sign=signed -o '" +
                                       dir.file("ref.raw") + "' '" + flac + "'"));
    return flac;
  }
  // The reference's bytes appear in the recording as one run, with only silence around.
  void expect_recorded_reference() {
    const std::string ref = testsupport::read_text(dir.file("ref.raw"));
    std::string got = testsupport::read_text(dir.file("recorded.raw"));
    ASSERT_FALSE(ref.empty());
    const size_t r0 = ref.find_first_not_of('\0');
    const size_t g0 = got.find_first_not_of('\0');
    ASSERT_NE(g0, std::string::npos) << "nothing but silence was recorded";
    ASSERT_GE(g0, r0);
    const size_t at = g0 - r0;
    ASSERT_GE(got.size(), at + ref.size());
    EXPECT_TRUE(got.compare(at, ref.size(), ref) == 0);
    EXPECT_EQ(got.find_first_not_of('\0', at + ref.size()), std::string::npos);
  }
  testsupport::TempDir dir;
  bool started = false;
};

TEST_F(AlsaOutput, TheConfiguredPcmIsAnEndpointThatRefusesWhatItDoesNotTake) {
  platform::audio::set_audio_system(platform::audio::make_alsa_system());
  std::vector<platform::audio::EndpointPtr> list;
  ASSERT_EQ(platform::audio::audio_system().enumerate_active(list), platform::audio::kAudioOk);
  ASSERT_EQ(list.size(), 1u);
  std::string name, id;
  ASSERT_TRUE(list[0]->friendly_name(name));
  EXPECT_EQ(name, "Test USB DAC");
  EXPECT_FALSE(list[0]->instance_id(id));  // unreadable: counted as a DAC
  std::unique_ptr<platform::audio::ExclusiveClient> c;
  ASSERT_EQ(list[0]->activate(c), platform::audio::kAudioOk);
  struct Case {
    uint32_t rate;
    uint16_t container, valid;
    bool taken;
  } cases[] = {
      {44100, 16, 16, true}, {48000, 32, 24, true}, {44100, 32, 32, true},
      {44100, 24, 24, false},  // packed 24 bits: not converted to what the device takes
      {96000, 16, 16, false},  // a rate it does not play: not resampled
  };
  for (const Case& k : cases) {
    PcmFormat f;
    f.rate = k.rate;
    f.container_bits = k.container;
    f.valid_bits = k.valid;
    EXPECT_EQ(c->format_supported(f), k.taken) << k.rate << " " << k.valid << "/" << k.container;
  }
}

// A writer that falls a whole buffer behind (a loaded machine) finds the device run dry,
// as a real one says it, and not standing still with a full buffer for good.
TEST_F(AlsaOutput, AWriterAWholeBufferBehindFindsTheDeviceRunDry) {
  configure(false);
  snd_pcm_t* pcm = nullptr;
  ASSERT_EQ(snd_pcm_open(&pcm, "testdac", SND_PCM_STREAM_PLAYBACK, 0), 0);
  snd_pcm_uframes_t period = 441, buffer = 882;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, 2), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm, hw, 44100, 0), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer), 0);
  ASSERT_EQ(snd_pcm_hw_params(pcm, hw), 0);
  // The whole buffer in one write: the device starts, and the position was last read
  // with the buffer full.
  std::vector<int16_t> frames(2 * buffer, 1000);
  ASSERT_EQ(snd_pcm_writei(pcm, frames.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
  ASSERT_EQ(snd_pcm_state(pcm), SND_PCM_STATE_RUNNING);
  // The writer falls behind: nothing looks at the device while it plays it all.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * 1000 * buffer / 44100 + 20));
  EXPECT_EQ(snd_pcm_avail_update(pcm), -EPIPE);
  // Started again it takes what follows, and every frame written is recorded.
  ASSERT_EQ(snd_pcm_prepare(pcm), 0);
  ASSERT_EQ(snd_pcm_writei(pcm, frames.data(), buffer), static_cast<snd_pcm_sframes_t>(buffer));
  snd_pcm_close(pcm);
  EXPECT_EQ(fs::file_size(dir.file("recorded.raw")), 2 * buffer * 4);
}

TEST_F(AlsaOutput, ExclusiveBackEndPlaysBitPerfectThroughAlsa) {
  const std::string flac = make_flac();
  testsupport::StderrToFile log(dir.file("stderr.txt"));
  start("wasapi");
  play(flac);
  expect_recorded_reference();
  EXPECT_TRUE(log.has("opened Test USB DAC exclusive/event-driven at 44100 Hz, 16 valid bits")) << log.text();
}

TEST_F(AlsaOutput, KernelStreamingPlaysBitPerfectOnBothPinKinds) {
  const std::string flac = make_flac();
  for (bool mmap : {true, false}) {
    SCOPED_TRACE(mmap ? "mmap: WaveRT" : "interleaved writes: WaveCyclic");
    fs::remove(dir.file("recorded.raw"));
    configure(mmap);
    testsupport::StderrToFile log(dir.file("stderr.txt"));
    start("wdmks");
    play(flac);
    expect_recorded_reference();
    EXPECT_TRUE(log.has(std::string("opened Test USB DAC (") + (mmap ? "WaveRT" : "WaveCyclic") +
                        ") at 44100 Hz, 16 valid bits"))
        << log.text();
  }
}

TEST_F(AlsaOutput, AnUnderrunLosesNothingAndAVanishedDeviceEndsPlayback) {
  const std::string flac = make_flac();
  for (const char* backend : {"wasapi", "wdmks"}) {
    SCOPED_TRACE(backend);
    fs::remove(dir.file("recorded.raw"));
    configure(false, "  xrun_at 20000\n");
    start(backend);
    play(flac);
    expect_recorded_reference();
  }
  configure(false, "  gone_at 20000\n");
  testsupport::StderrToFile log(dir.file("stderr.txt"));
  start("wasapi");
  engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
  ASSERT_EQ(engine_play(), 0);
  EngineStatus st;
  ASSERT_TRUE(wait_state(kStatePlaying, st));
  ASSERT_TRUE(wait_state(kStateStopped, st));
  EXPECT_EQ(st.failed, 1);
  EXPECT_TRUE(log.has("WASAPI: ReleaseBuffer failed (0x80070004) - closing device, will retry")) << log.text();
}

}  // namespace
