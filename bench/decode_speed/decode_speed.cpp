// Decode and resampling speed, as multiples of real time, beside reference figures on
// the same material: libFLAC driven directly in this process from the same bytes in
// memory, MD5 check off as in the stage (and `flac -d`, which also starts a process, reads
// the file and checks the MD5), for the decoder stage; the converter driven directly for
// the resampler. Rounds of ours and the reference alternate, so a busy machine slows both.
// The engine's load while playing is bench_play_latency --load's figure.
//
//   bench_decode_speed [seconds of audio, default 60]
#include <FLAC/stream_decoder.h>
#include <soxr.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu/cpu_placement.h"
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/audio/output/probe_cache.h"
#include "renderer/engine/controller.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/pipeline/resampler.h"
#include "renderer/pipeline/resampler_quality.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 11;

// Processor time of this process and of the children it waited for: on a machine others
// are loading, what a decoder costs is its processor time, not how long it waited for a
// core. Each decoder here runs on one thread.
double cpu_now() {
  timespec own{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return double(own.tv_sec) + double(own.tv_nsec) / 1e9 + tv(children.ru_utime) + tv(children.ru_stime);
}
double cpu_since(double t) { return cpu_now() - t; }

std::string read_file(const std::string& path);

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string make_flac(const std::string& dir, const char* name, int rate, int bits, double secs) {
  std::string out = dir + "/" + name + ".flac";
  std::ostringstream cmd;
  cmd << "sox -n -r " << rate << " -b " << bits << " -c 2 " << out << " synth " << secs << " pinknoise gain -1";
  if (!run(cmd.str())) {
    std::fprintf(stderr, "could not make %s (sox and flac are needed)\n", out.c_str());
    std::exit(1);
  }
  return out;
}

double time_flac_d(const void* arg) {
  auto path = static_cast<const std::string*>(arg);
  const double t = cpu_now();
  // To standard output (which run sends to /dev/null): given /dev/null as its output
  // file, flac would give it the source's mode and take its write bits from everybody else.
  run("flac -s -d -c --force-raw-format --endian=little --sign=signed " + *path);
  return cpu_since(t);
}

// libFLAC on the same bytes in memory, MD5 check off, each block interleaved into 32-bit
// containers as the stage writes Buffer2: the decode the stage wraps, and nothing else.
struct DirectFlac {
  const std::string* bytes;
  size_t pos = 0;
  std::vector<int32_t> frames;
};

FLAC__StreamDecoderReadStatus direct_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                          void* data) {
  auto d = static_cast<DirectFlac*>(data);
  const size_t n = std::min(*bytes, d->bytes->size() - d->pos);
  std::memcpy(buffer, d->bytes->data() + d->pos, n);
  d->pos += n;
  *bytes = n;
  return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
}

FLAC__StreamDecoderWriteStatus direct_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                            const FLAC__int32* const buffer[], void* data) {
  auto d = static_cast<DirectFlac*>(data);
  const unsigned n = frame->header.blocksize, shift = 32 - frame->header.bits_per_sample;
  if (d->frames.size() < 2 * n) d->frames.resize(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    d->frames[2 * i] = static_cast<int32_t>(static_cast<uint32_t>(buffer[0][i]) << shift);
    d->frames[2 * i + 1] = static_cast<int32_t>(static_cast<uint32_t>(buffer[1][i]) << shift);
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void direct_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

double time_libflac(const void* arg) {
  DirectFlac d{static_cast<const std::string*>(arg), 0, {}};
  const double t = cpu_now();
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  FLAC__stream_decoder_set_md5_checking(dec, false);
  FLAC__stream_decoder_init_stream(dec, direct_read, nullptr, nullptr, nullptr, nullptr, direct_write, nullptr,
                                   direct_error, &d);
  FLAC__stream_decoder_process_until_end_of_stream(dec);
  FLAC__stream_decoder_delete(dec);
  return cpu_since(t);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using Timed = std::pair<double (*)(const void*), const void*>;

// `rounds` times of each run, their rounds taken in turn (the first one first in even
// rounds, last in odd ones), so a busy moment of the machine falls on all of them.
std::vector<std::vector<double>> alternating_rounds(int rounds, const std::vector<Timed>& runs) {
  std::vector<std::vector<double>> times(runs.size());
  for (int i = 0; i < rounds; ++i)
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t j = i % 2 ? runs.size() - 1 - k : k;
      times[j].push_back(runs[j].first(runs[j].second));
    }
  return times;
}

std::vector<double> medians_alternating(int rounds, const std::vector<Timed>& runs) {
  std::vector<double> out;
  for (auto& t : alternating_rounds(rounds, runs)) out.push_back(median(t));
  return out;
}

// The stage tells the controller when a track ends; here that wakes the consumer.
std::mutex g_end_lock;
std::condition_variable g_end_cv;
bool g_ended = false;
void stage_ended() {
  std::lock_guard<std::mutex> lk(g_end_lock);
  g_ended = true;
  g_end_cv.notify_all();
}

// The whole stream through the decoder stage: Buffer1 holds all of it and Buffer2 has room
// for all it decodes, as the engine's Buffer2 has for a track, so the consumer sleeps to the
// end (emptying Buffer2 now and then, should a longer run outgrow it). One that woke every
// millisecond cost a few percent of the figure in thread switches; one that spun on
// Buffer2's lock beside the decoder was timed with it.
double time_stage(const void* arg) {
  auto bytes = static_cast<const std::string*>(arg);
  ring_reset(&g_buffer1);
  ring_reset(&g_buffer2);
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    stream_write(bytes->data(), bytes->size());
    g_reader.state = READER_ENDED;
  }
  {
    std::lock_guard<std::mutex> lk(g_end_lock);
    g_ended = false;
  }
  const double t = cpu_now();
  dec_select('f', nullptr);
  {
    std::lock_guard<std::mutex> lk(dec_lock());
    dec_set_state_locked(DEC_RUNNING);
  }
  dec_wake();
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(g_buffer2.lock);
      ring_advance_read(&g_buffer2, ring_readable(&g_buffer2));
      g_sink.track_start_mark = nullptr;
      if (sink_writer_waiting()) {
        sink_set_writer_waiting(false);
        dec_wake();
      }
    }
    {
      std::unique_lock<std::mutex> lk(g_end_lock);
      g_end_cv.wait_for(lk, std::chrono::milliseconds(100), [] { return g_ended; });
    }
    std::lock_guard<std::mutex> lk(dec_lock());
    int32_t st = dec_state_locked();
    if (st == DEC_ENDED || st == DEC_FAILED) {
      dec_set_state_locked(DEC_IDLE);
      break;
    }
  }
  return cpu_since(t);
}

struct ResampleRun {
  int from, to;
  const std::vector<int32_t>* in;
};

double time_resampler(const void* arg) {
  auto r = static_cast<const ResampleRun*>(arg);
  StereoResampler* s = resampler_create(r->from, r->to, 4096);
  const double t = cpu_now();
  const int32_t* out = nullptr;
  size_t frames = r->in->size() / 2;
  for (size_t pos = 0; pos < frames; pos += 4096) resampler_process(s, r->in->data() + 2 * pos, std::min<size_t>(4096, frames - pos), &out);
  while (resampler_drain(s, &out) > 0) {
  }
  double secs = cpu_since(t);
  resampler_free(s);
  return secs;
}

// The same converter settings, one stereo converter on the same interleaved 32-bit frames
// (it converts them itself), fed the same 4096-frame blocks.
double time_soxr(const void* arg) {
  auto r = static_cast<const ResampleRun*>(arg);
  soxr_quality_spec_t q = resampler_quality();
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t s = soxr_create(r->from, r->to, 2, nullptr, &io, &q, &rt);
  size_t frames = r->in->size() / 2;
  const std::vector<int32_t>& in = *r->in;
  std::vector<int32_t> out(2 * (static_cast<size_t>(4096.0 * r->to / r->from) + 4096));
  const double t = cpu_now();
  for (size_t pos = 0; pos < frames; pos += 4096) {
    size_t idone = 0, odone = 0;
    soxr_process(s, in.data() + 2 * pos, std::min<size_t>(4096, frames - pos), &idone, out.data(), out.size() / 2, &odone);
  }
  size_t odone = 0;
  do soxr_process(s, nullptr, 0, nullptr, out.data(), out.size() / 2, &odone);
  while (odone > 0);
  double secs = cpu_since(t);
  soxr_delete(s);
  return secs;
}

// The converter with the resampler's settings, one per channel, on doubles converted
// before the clock starts and left as doubles: the converter's own work and nothing else,
// so what is left between this and the resampler is the resampler's own cost.
double time_soxr_per_channel(const void* arg) {
  auto r = static_cast<const ResampleRun*>(arg);
  soxr_quality_spec_t q = resampler_quality();
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t ch[2] = {soxr_create(r->from, r->to, 1, nullptr, &io, &q, &rt), soxr_create(r->from, r->to, 1, nullptr, &io, &q, &rt)};
  size_t frames = r->in->size() / 2;
  std::vector<double> in[2] = {std::vector<double>(frames), std::vector<double>(frames)};
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c) in[c][i] = (*r->in)[2 * i + c] / 2147483648.0;
  std::vector<double> out(static_cast<size_t>(4096.0 * r->to / r->from) + 4096);
  const double t = cpu_now();
  for (size_t pos = 0; pos < frames; pos += 4096)
    for (int c = 0; c < 2; ++c) {
      size_t idone = 0, odone = 0;
      soxr_process(ch[c], in[c].data() + pos, std::min<size_t>(4096, frames - pos), &idone, out.data(), out.size(), &odone);
    }
  // To the end of the output, as the resampler and the stereo converter are timed.
  for (int c = 0; c < 2; ++c) {
    size_t odone = 0;
    do soxr_process(ch[c], nullptr, 0, nullptr, out.data(), out.size(), &odone);
    while (odone > 0);
  }
  double secs = cpu_since(t);
  soxr_delete(ch[0]);
  soxr_delete(ch[1]);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  if (secs <= 0) secs = 60;
  char tmpl[] = "/tmp/bench-decode-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  engine_log_configure(-1);

  ring_create(&g_buffer1, 256ull << 20);
  // Room for a whole run's output at the highest rate, and a little more.
  ring_create(&g_buffer2, (static_cast<uint64_t>(secs * 192000) * 8 + (16ull << 20)) & ~uint64_t{7});
  std::memset(static_cast<void*>(&g_sink), 0, sizeof g_sink);
  g_sink.output_state = OUTPUT_IDLE;
  g_sink.left_gain = g_sink.right_gain = kUnityGain;
  const uint32_t rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
  std::memcpy(g_sink.supported_rates, rates, sizeof rates);
  sink_set_device_ready(true);
  dec_set_controller_wake(stage_ended);
  // The rings' pages are locked by threads of their own; their time is not decoding.
  for (double before = cpu_now(), waited = 0; waited < 10; waited += 0.2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double now = cpu_now();
    if (now - before < 0.002) break;
    before = now;
  }
  // Every round on one processor: on this kind of machine processors differ in speed by up
  // to half from one another, so a reference run on another one than the stage's decoder
  // thread compared the processors more than the decoders.
  const int cpu = platform::current_cpu();
  if (cpu >= 0) platform::place_process_on_cpu(cpu);
  dec_init(1, kDecoderModules);

  std::printf("FLAC decode, %.0f s of pink noise (multiples of real time per second of processor time, medians of %d alternating rounds on processor %d of %u, "
              "load %s)\n", secs, kRounds, cpu, std::thread::hardware_concurrency(), load_average().c_str());
  struct Material {
    const char* name;
    int rate, bits;
  } materials[] = {{"16/44.1", 44100, 16}, {"24/96", 96000, 24}, {"24/192", 192000, 24}};
  for (const Material& m : materials) {
    std::string path = make_flac(dir, m.name[0] == '1' ? "s16_44" : m.rate == 96000 ? "s24_96" : "s24_192", m.rate, m.bits, secs);
    std::string bytes = read_file(path);
    const auto m5 = medians_alternating(kRounds, {{time_stage, &bytes}, {time_libflac, &bytes}});
    const auto m3 = medians_alternating(3, {{time_stage, &bytes}, {time_flac_d, &path}});
    const double stage = secs / m5[0], direct = secs / m5[1], tool = secs / m3[1], stage_with_tool = secs / m3[0];
    std::printf("  %-8s decoder stage %7.0fx   libFLAC in process %7.0fx (ratio %.2f)   flac -d %7.0fx (ratio %.2f)\n",
                m.name, stage, direct, stage / direct, tool, stage_with_tool / tool);
  }

  std::printf("Resampling, %.0f s stereo to the end of the output (multiples of real time per second of processor time, "
              "medians of %d alternating rounds; the ratio to the faster is that of the medians, the paired one the lower "
              "over the two references of the median of each round's own ratio, ours against that reference in the same "
              "round, which a machine drifting from round to round moves less)\n", secs, kRounds);
  const int pairs[][2] = {{44100, 48000}, {44100, 96000}, {44100, 192000}, {96000, 44100}, {192000, 44100}};
  for (const auto& p : pairs) {
    std::vector<int32_t> in(static_cast<size_t>(secs * p[0]) * 2);
    uint32_t x = 12345;
    for (auto& s : in) s = static_cast<int32_t>((x = x * 1664525u + 1013904223u) & 0xFFFFFF00u) / 4;
    ResampleRun r{p[0], p[1], &in};
    const auto t = alternating_rounds(kRounds, {{time_resampler, &r}, {time_soxr, &r}, {time_soxr_per_channel, &r}});
    const double ours = secs / median(t[0]), stereo = secs / median(t[1]), per_channel = secs / median(t[2]);
    // Each reference's rounds against ours, then the lower: the faster one of each round
    // would be the luckier of two noisy timings, and bias the figure against ours.
    std::vector<double> to_stereo, to_per_channel;
    for (int i = 0; i < kRounds; ++i) {
      to_stereo.push_back(t[1][i] / t[0][i]);
      to_per_channel.push_back(t[2][i] / t[0][i]);
    }
    std::printf("  %6d -> %6d  resampler %6.0fx   soxr stereo %6.0fx   soxr per channel %6.0fx   (ratio to the faster %.2f, "
                "paired %.2f)\n", p[0], p[1], ours, stereo, per_channel, ours / std::max(stereo, per_channel),
                std::min(median(to_stereo), median(to_per_channel)));
  }

  // The engine's load while playing is measured on the real programs, renderer and engine
  // process on the virtual DAC, over a whole track: bench/play_latency/run.sh <build> --load.
  if (dir.rfind("/tmp/bench-decode-", 0) == 0) run("rm -rf '" + dir + "'");  // only what mkdtemp made
  std::fflush(stdout);
  _exit(0);  // threads of the engine are still running
}
