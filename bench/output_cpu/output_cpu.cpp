// The engine's CPU while it plays a 24-bit/96 kHz FLAC through each output back end of
// the virtual hardware: the exclusive endpoint, a looped kernel-streaming pin and a
// streaming one. The devices run at real time; the figure is the engine process's user
// and system time over the playing seconds, as a share of one core.
//
//   bench_output_cpu [--seconds N] [--quenrick PATH]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "renderer/engine/engine_client.h"
#include "renderer/host/config.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDac = "Speakers (Bench USB DAC)";

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The time the process's threads ran, in seconds (the scheduler's nanosecond counts, finer
// than the clock ticks of /proc/<pid>/stat).
double cpu_seconds(int pid) {
  unsigned long long ns = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    unsigned long long run = 0;
    if (in >> run) ns += run;
  }
  return static_cast<double>(ns) / 1e9;
}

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

// Plays the file for `seconds` and returns the engine's share of one core, or -1.
double measure(const fs::path& dir, const Run& r, const std::string& flac, int seconds) {
  std::string hw = hardware(dir);
  hw.replace(hw.find("pins = waveRT, waveCyclic"), 25, std::string("pins = ") + r.pins);
  write_file(dir / "dac.conf", hw);
  const fs::path ini = dir / "data" / "Quenrick" / "Quenrick.ini";
  write_file(ini, std::string("udn=uuid:00000000-0000-0000-0000-000000000077\n[Audio]\noutputDevice=") + kDac +
                      "\nstreamBufMb=64\noutputBufMb=64\n[DAC " + kDac + "]\nbackendPriority=" + r.backend +
                      "\n[Logging]\nlogFile=\n");
  Config cfg = reload_config(ini.string());
  if (!start_engine(cfg, nullptr, nullptr)) return -1;
  engine_set_current(("file://" + flac).c_str(), "audio/flac", 0);
  if (engine_play() != 0) {
    stop_engine();
    return -1;
  }
  EngineStatus st{};
  for (int i = 0; i < 500 && st.state != kStatePlaying; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine_status(st);
  }
  // The first second fills the buffers; the rest is steady playing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int pid = engine_process_id();
  const double c0 = cpu_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double c1 = cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  engine_status(st);
  const bool playing = st.state == kStatePlaying && st.failed == 0;
  stop_engine();
  return playing ? 100.0 * (c1 - c0) / wall : -1;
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
  double reference = -1;
  int status = 0;
  for (const Run& r : runs) {
    const double cpu = measure(dir, r, flac, seconds);
    if (cpu < 0) {
      std::printf("  %-34s  did not play\n", r.label);
      status = 1;
      continue;
    }
    if (reference < 0) reference = cpu;
    std::printf("  %-34s %6.2f %%   (%+.2f points beside the exclusive endpoint)\n", r.label, cpu, cpu - reference);
  }
  std::printf("target: each under 1 %% of one core; kernel streaming no more than the exclusive endpoint\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
