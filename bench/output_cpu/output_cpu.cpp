// The engine's CPU while it plays a 24-bit/96 kHz FLAC through each output back end of
// the virtual hardware: the exclusive endpoint, a looped kernel-streaming pin and a
// streaming one. The devices run at real time; the figure is the time the engine's threads
// ran over the playing seconds, as a share of one core. The virtual hardware's own threads
// (the devices' clocks, which stand for the DAC, and the watch on the hardware file, which
// stands for the system's device notifications) run inside the engine process too; they
// are not the program, so they are measured apart and printed on a line of their own.
//
//   bench_output_cpu [--seconds N] [--quenrick PATH]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/audio_endpoints/virtual_dac.h"
#include "renderer/engine/engine_client.h"
#include "renderer/base/config.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDac = "Speakers (Bench USB DAC)";

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct ThreadTime {
  bool hardware = false;  // one of the virtual hardware's threads
  unsigned long long ns = 0;
};

// The time each of the process's threads ran, by thread id (the scheduler's nanosecond
// counts, finer than the clock ticks of /proc/<pid>/stat).
std::map<std::string, ThreadTime> thread_times(int pid) {
  std::map<std::string, ThreadTime> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ThreadTime tt;
    tt.hardware = name.rfind(platform::audio::kHardwareThreadPrefix, 0) == 0;
    if (in >> tt.ns) out[t.path().filename().string()] = tt;
  }
  return out;
}

struct Share {
  double program = -1;   // the engine's own threads
  double hardware = -1;  // the virtual hardware's threads in the same process
};

std::string hardware(const fs::path& dir) {
  return std::string("[endpoint]\nname = ") + kDac +
         "\ninstanceId = USB\\VID_0001&PID_0009\\B\npresent = 1\nrates = 44100, 48000, 88200, 96000\n"
         "formats = 24/24, 24/32\n\n[filter]\nname = Bench USB DAC\npresent = 1\ncategory = speaker\n"
         "pins = waveRT, waveCyclic\nranges = 44100-96000/24\nrates = 44100, 48000, 88200, 96000\n"
         "formats = 24/24, 24/32\n";
}

struct Run {
  const char* label;
  const char* backend;  // the profile's backendPriority
  const char* pins;     // the filter's pins for this run
};

// Plays the file for `seconds` and returns the shares of one core, or -1 when it did not play.
Share measure(const fs::path& dir, const Run& r, const std::string& flac, int seconds) {
  std::string hw = hardware(dir);
  hw.replace(hw.find("pins = waveRT, waveCyclic"), 25, std::string("pins = ") + r.pins);
  write_file(dir / "dac.conf", hw);
  const fs::path ini = dir / "data" / "Quenrick" / "Quenrick.ini";
  write_file(ini, std::string("udn=uuid:00000000-0000-0000-0000-000000000077\n[Audio]\noutputDevice=") + kDac +
                      "\nstreamBufMb=64\noutputBufMb=64\n[DAC " + kDac + "]\nbackendPriority=" + r.backend +
                      "\n[Logging]\nlogFile=\n");
  Config cfg = reload_config(ini.string());
  if (!start_engine(cfg, nullptr, nullptr)) return {};
  engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
  if (engine_play() != 0) {
    stop_engine();
    return {};
  }
  EngineStatus st{};
  for (int i = 0; i < 500 && st.state != kStatePlaying; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine_status(st);
  }
  // The first second fills the buffers; the rest is steady playing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int pid = engine_process_id();
  const auto before = thread_times(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = thread_times(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  engine_status(st);
  const bool playing = st.state == kStatePlaying && st.failed == 0;
  stop_engine();
  if (!playing) return {};
  // A thread that started meanwhile counts from zero.
  unsigned long long program = 0, stand_in = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const unsigned long long ran = t.ns - (it != before.end() ? it->second.ns : 0);
    (t.hardware ? stand_in : program) += ran;
  }
  return {100.0 * program / 1e9 / wall, 100.0 * stand_in / 1e9 / wall};
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  std::string program = std::string(ORVANE_BIN_DIR) + "/quenrick";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[++i]);
    else if (std::string(argv[i]) == "--quenrick") program = argv[++i];
  }
  char tmpl[] = "/tmp/bench-output-cpu-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  fs::create_directories(dir / "data" / "Quenrick");
  const std::string flac = (dir / "hires.flac").string();
  const std::string make = "sox -q -n -r 96000 -b 24 -c 2 '" + flac + "' synth " + std::to_string(seconds + 8) +
                           " pinknoise gain -3";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "bench_output_cpu: sox could not make the 24/96 FLAC\n");
    return 1;
  }
  setenv("ProgramData", (dir / "data").c_str(), 1);
  setenv("VIRTUAL_DAC_FILE", (dir / "dac.conf").c_str(), 1);
  engine_client_set_program(program);

  const Run runs[] = {
      {"exclusive endpoint (WASAPI)", "wasapi", "waveRT, waveCyclic"},
      {"kernel streaming, WaveRT pin", "wdmks", "waveRT"},
      {"kernel streaming, WaveCyclic pin", "wdmks", "waveCyclic"},
  };
  std::printf("engine CPU while playing 24-bit/96 kHz FLAC, %d s each, share of one core\n", seconds);
  std::printf("(the engine's own threads; below each, the virtual hardware's threads in the same process)\n");
  double reference = -1;
  int status = 0;
  for (const Run& r : runs) {
    const Share s = measure(dir, r, flac, seconds);
    if (s.program < 0) {
      std::printf("  %-34s  did not play\n", r.label);
      status = 1;
      continue;
    }
    if (reference < 0) reference = s.program;
    std::printf("  %-34s %6.2f %%   (%+.2f points beside the exclusive endpoint)\n", r.label, s.program,
                s.program - reference);
    std::printf("  %-34s %6.2f %%   (process in all: %.2f %%)\n", "    virtual hardware's threads", s.hardware,
                s.program + s.hardware);
  }
  std::printf("target: the engine under 1 %% of one core on each; kernel streaming no more than the exclusive "
              "endpoint\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
