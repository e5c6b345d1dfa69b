#include "renderer/engine/engine_selftest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/net/stream_socket.h"
#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/audio/decoders/flac_decoder.h"
#include "renderer/audio/decoders/mp4_decoder.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"
#include "shared/text/ascii.h"

namespace {

constexpr uint64_t kSelftestBuffer2 = 1ull << 30;
constexpr uint32_t kPullFrames = 4096;
constexpr uint32_t kStartThreshold = 32768;
constexpr int kOpenPollMs = 10;
constexpr int kOpenTimeoutMs = 15000;
constexpr int kDecodeTimeoutMs = 600000;
constexpr size_t kFirstCopyFrames = 1048576;
constexpr size_t kMaxHost = 255;
constexpr size_t kMaxExtension = 7;
constexpr uint16_t kDefaultHttpPort = 80;
// A lossy decoder restarted by a seek rebuilds its state over its first frames (the
// overlap of the transform, the band replication of HE-AAC): its output is compared after
// them (two HE-AAC frames, 2 x 2048). Its noise substitution then draws other noise than
// the full decode did, of the same loudness: such output counts when the loudness of each
// block agrees within kLossyLoudnessToleranceDb.
constexpr size_t kLossyPrimingFrames = 4096;
constexpr size_t kLossyBlockFrames = 1024;
constexpr double kLossyLoudnessToleranceDb = 1.0;
constexpr double kLossySilenceFloor = 2147483648.0 / 1048576.0;  // -120 dBFS, in 32-bit samples

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

uint16_t network_order(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Where the self test reads from: a local file or host, port and path of an http URL.
struct Source {
  bool file = false;
  std::string target;
  std::string host;
  uint16_t port = kDefaultHttpPort;
  std::string path;
  uint32_t address = 0;
};

// The hooks that tie the reader, the stage and the sink together when no controller runs.
void no_controller() {}

std::atomic<bool> g_fake_decoder_running{false};
bool fake_decoder_running() { return g_fake_decoder_running.load(); }

void wire_pipeline() {
  ReaderHooks reader;
  reader.wake_controller = no_controller;
  reader.wake_decoder = dec_wake;
  reader_set_hooks(reader);
  SinkHooks sink;
  sink.wake_controller = no_controller;
  sink.wake_decoder = dec_wake;
  sink.decoder_running = dec_running;
  sink_set_hooks(sink);
  dec_set_controller_wake(no_controller);
}

// A sample of `bytes` bytes (the top bytes of a left-justified value, little-endian)
// widened back to 32 bits.
int32_t widen(const uint8_t* p, uint32_t bytes) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * (4 - bytes + i));
  return static_cast<int32_t>(v);
}

std::string hex_digest(const unsigned char* d, unsigned n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void add(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    std::memcpy(raw_, d, 16);
    return hex_digest(d, n);
  }
  const unsigned char* raw() const { return raw_; }

 private:
  EVP_MD_CTX* ctx_;
  unsigned char raw_[16] = {};
};

int32_t reader_state() {
  std::lock_guard<std::mutex> lk(g_buffer1.lock);
  return g_reader.state;
}

// Waits for the response header; false when the stream ended or nothing came in time.
bool wait_for_header() {
  auto start = Clock::now();
  for (;;) {
    int32_t st = reader_state();
    if (st == READER_HEADERS) return true;
    if (st == READER_ENDED || st == READER_IDLE || ms_since(start) > kOpenTimeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kOpenPollMs));
  }
}

std::string first_header_line() {
  std::lock_guard<std::mutex> lk(g_buffer1.lock);
  if (!g_reader.header) return {};
  std::string h(g_reader.header, g_reader.header_length);
  size_t end = h.find_first_of("\r\n");
  if (end == std::string::npos) end = std::min<size_t>(h.size(), 40);
  return h.substr(0, end);
}

int32_t open_source(const Source& s, uint64_t start, uint64_t end) {
  if (s.file) {
    if (start == 0 && end == 0) return net_open_file(s.target.c_str(), 0, 0, kStartThreshold, true);
    return net_open_file(s.target.c_str(), start, end, kStartThreshold, true);
  }
  char request[4096];
  int n;
  if (start == 0 && end == 0)
    n = std::snprintf(request, sizeof request,
                      "GET %s HTTP/1.0\r\nHost: %s:%u\r\nUser-Agent: Quenrick-selftest\r\nConnection: close\r\n\r\n",
                      s.path.c_str(), s.host.c_str(), static_cast<unsigned>(s.port));
  else if (end == 0)
    n = std::snprintf(request, sizeof request,
                      "GET %s HTTP/1.0\r\nHost: %s:%u\r\nRange: bytes=%llu-\r\nConnection: close\r\n\r\n",
                      s.path.c_str(), s.host.c_str(), static_cast<unsigned>(s.port),
                      static_cast<unsigned long long>(start));
  else
    n = std::snprintf(request, sizeof request,
                      "GET %s HTTP/1.0\r\nHost: %s:%u\r\nRange: bytes=%llu-%llu\r\nConnection: close\r\n\r\n",
                      s.path.c_str(), s.host.c_str(), static_cast<unsigned>(s.port),
                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  if (n < 0 || static_cast<size_t>(n) >= sizeof request) return READER_ENDED;
  return net_open(s.address, network_order(s.port), false, request, static_cast<size_t>(n),
                  kStartThreshold, true);
}

void start_decoding(const SelftestKind& kind, const std::string& target, uint32_t table_id,
                    uint32_t first_sample) {
  DecoderParams params{};
  params.url = target.c_str();
  params.adts_aac = kind.adts ? 1 : 0;
  params.kept_table_id = table_id;
  params.first_sample = first_sample;
  dec_select(kind.decoder, &params);
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    if (g_reader.state == READER_HEADERS) g_reader.state = READER_BODY;
  }
  reader_wake();
  {
    std::lock_guard<std::mutex> lk(dec_lock());
    dec_set_state_locked(DEC_RUNNING);
  }
  dec_wake();
}

// What a pull pass looks at in each batch of widened frames.
struct PullObserver {
  virtual ~PullObserver() = default;
  virtual void first_frames() {}
  virtual void frames(const int32_t* widened, uint32_t n) = 0;
};

enum class PullEnd { Ended, Failed, TimedOut };

// Pulls every frame the stage produces through the sink, as a render thread would.
PullEnd pull_all(uint32_t container, PullObserver& observer) {
  std::vector<uint8_t> out(static_cast<size_t>(kPullFrames) * 2 * container);
  std::vector<int32_t> wide(static_cast<size_t>(kPullFrames) * 2);
  bool first = true;
  auto start = Clock::now();
  for (;;) {
    uint32_t n;
    {
      std::lock_guard<std::mutex> lk(g_buffer2.lock);
      n = sink_pull(out.data(), kPullFrames, container, nullptr);
    }
    if (n > 0) {
      if (first) {
        first = false;
        observer.first_frames();
      }
      for (uint32_t i = 0; i < 2 * n; ++i) wide[i] = widen(out.data() + static_cast<size_t>(i) * container, container);
      observer.frames(wide.data(), n);
      continue;
    }
    int32_t st;
    {
      std::lock_guard<std::mutex> lk(dec_lock());
      st = dec_state_locked();
    }
    bool empty;
    {
      std::lock_guard<std::mutex> lk(g_buffer2.lock);
      empty = ring_readable(&g_buffer2) == 0;
    }
    if ((st == DEC_ENDED || st == DEC_FAILED) && empty) return st == DEC_FAILED ? PullEnd::Failed : PullEnd::Ended;
    if (ms_since(start) > kDecodeTimeoutMs) return PullEnd::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Collects the frames of a pass, for the seek comparison.
struct CopyObserver : PullObserver {
  std::vector<int32_t> frames_copy;  // interleaved
  CopyObserver() { frames_copy.reserve(kFirstCopyFrames * 2); }
  void frames(const int32_t* w, uint32_t n) override { frames_copy.insert(frames_copy.end(), w, w + 2 * n); }
  size_t count() const { return frames_copy.size() / 2; }
};

// The main pass: peak, output digest, DoP markers, FLAC's own digest, and a copy for the seek test.
struct MainObserver : PullObserver {
  bool dop = false;
  bool flac_digest = false;  // FLAC without resampling
  bool keep_copy = false;
  uint32_t bits = 0, channels = 0;
  uint64_t frames_total = 0;
  uint64_t peak = 0;
  uint64_t dop_frames = 0, dop_errors = 0;
  uint8_t previous_marker = 0;
  Md5 output_md5, file_md5;
  CopyObserver copy;
  bool is_flac = false;

  void first_frames() override {
    if (!is_flac) return;
    std::lock_guard<std::mutex> lk(dec_lock());
    bits = flac_seek_info().bits_per_sample;
    channels = flac_seek_info().channels;
  }

  void frames(const int32_t* w, uint32_t n) override {
    if (dop) {
      for (uint32_t f = 0; f < n; ++f) {
        uint8_t left = static_cast<uint8_t>(static_cast<uint32_t>(w[2 * f]) >> 24);
        uint8_t right = static_cast<uint8_t>(static_cast<uint32_t>(w[2 * f + 1]) >> 24);
        if (left != right || (left != kDopMarkerFirst && left != kDopMarkerSecond) || left == previous_marker)
          ++dop_errors;
        previous_marker = left;
        ++dop_frames;
      }
    }
    for (uint32_t i = 0; i < 2 * n; ++i) {
      int64_t v = w[i];
      uint64_t a = static_cast<uint64_t>(v < 0 ? -v : v);
      if (a > peak) peak = a;
    }
    output_md5.add(w, static_cast<size_t>(n) * 8);
    if (keep_copy) copy.frames(w, n);
    if (flac_digest && bits >= 1 && bits <= 32) {
      uint32_t bytes = (bits + 7) / 8;
      uint8_t buf[kPullFrames * 2 * 4];
      size_t used = 0;
      for (uint32_t f = 0; f < n; ++f) {
        int samples = channels == 1 ? 1 : 2;
        for (int c = 0; c < samples; ++c) {
          int64_t s = static_cast<int64_t>(w[2 * f + c]) >> (32 - bits);
          uint64_t u = static_cast<uint64_t>(s);
          for (uint32_t b = 0; b < bytes; ++b) buf[used++] = static_cast<uint8_t>(u >> (8 * b));
        }
      }
      file_md5.add(buf, used);
    }
    frames_total += n;
  }
};

void reset_for_seek() {
  dec_stop();
  net_close();
  ring_reset(&g_buffer1);
  ring_reset(&g_buffer2);
  std::lock_guard<std::mutex> lk(g_buffer2.lock);
  g_sink.track_start_mark = nullptr;
  g_sink.track_started = false;
  g_sink.output_state = OUTPUT_PREROLL;
  g_sink.preroll = 0;
}

// The start a seek reports is the real one to within 10 ms.
bool reported_start_holds(size_t real, int64_t reported, int64_t rate) {
  int64_t off = static_cast<int64_t>(real) - reported;
  if (off < 0) off = -off;
  if (off <= rate / 100) return true;
  std::printf("selftest: seek: reported start differs from the real one by more than 10 ms\n");
  return false;
}

// The lossy seek check. Both decodes run to the end of the track, so the output after the
// seek is the full decode's tail: its start must be the reported one. After the priming
// frames it is either the same, exactly, or (noise substitution) each block of
// kLossyBlockFrames within kLossyLoudnessToleranceDb of the full decode's loudness.
bool lossy_seek_matches(const std::vector<int32_t>& full_copy, const std::vector<int32_t>& after, int64_t R,
                        int64_t E, uint32_t seek_ms, uint32_t first_sample, uint64_t start, uint32_t reported_ms) {
  const size_t full = full_copy.size() / 2;
  const size_t got = after.size() / 2;
  if (got < kLossyPrimingFrames + kLossyBlockFrames || got > full) {
    std::printf("selftest: seek to %u ms: resumed at sample %u (byte %llu) - %zu frames, not a tail of the full decode\n",
                seek_ms, first_sample, static_cast<unsigned long long>(start), got);
    return false;
  }
  const size_t p = full - got;
  size_t differing = 0;
  double worst_db = 0;
  for (size_t b = kLossyPrimingFrames; b + kLossyBlockFrames <= got; b += kLossyBlockFrames) {
    double want = 0, have = 0;
    for (size_t i = 2 * b; i < 2 * (b + kLossyBlockFrames); ++i) {
      const double w = full_copy[2 * p + i], h = after[i];
      if (full_copy[2 * p + i] != after[i]) ++differing;
      want += w * w;
      have += h * h;
    }
    // Blocks of near silence in both say nothing about loudness.
    const double floor = kLossySilenceFloor * kLossySilenceFloor * 2.0 * kLossyBlockFrames;
    if (want < floor && have < floor) continue;
    const double db = std::fabs(10.0 * std::log10((have + floor) / (want + floor)));
    worst_db = std::max(worst_db, db);
  }
  const bool exact = differing == 0;
  const bool close = exact || worst_db <= kLossyLoudnessToleranceDb;
  std::printf("selftest: seek to %u ms: resumed at sample %u (byte %llu), reported start %u ms; output = full decode "
              "from %.3f s, %zu frames, after the first %zu: %zu differing, block loudness within %.2f dB (%.1f dB "
              "allowed) - %s\n",
              seek_ms, first_sample, static_cast<unsigned long long>(start), reported_ms,
              R ? static_cast<double>(p) / static_cast<double>(R) : 0.0, got, kLossyPrimingFrames, differing, worst_db,
              kLossyLoudnessToleranceDb, exact ? "exact" : close ? "within tolerance" : "MISMATCH");
  return reported_start_holds(p, E, R) && close;
}

bool selftest_seek(const Source& src, const SelftestKind& kind, uint32_t container, uint32_t seek_ms,
                   const std::vector<int32_t>& full_copy) {
  int32_t table_id;
  uint32_t rate;
  bool lossy;
  {
    std::lock_guard<std::mutex> lk(dec_lock());
    table_id = mp4_seek_info().valid ? mp4_seek_info().kept_table_id : 0;
    // ALAC is lossless: its output after a seek must be the full decode's, exactly.
    lossy = std::strncmp(mp4_seek_info().codec, "AAC", sizeof mp4_seek_info().codec) == 0;
  }
  rate = dec_source_rate();
  uint64_t start = 0, end = 0;
  uint32_t first_sample = 0, reported_ms = 0;
  if (table_id == 0 || !mp4_seek_lookup(table_id, seek_ms, &start, &end, &first_sample, &reported_ms)) {
    std::printf("selftest: seek: no MP4 sample table\n");
    return false;
  }
  reset_for_seek();
  open_source(src, start, end);
  if (!wait_for_header()) {
    std::printf("selftest: seek: no response\n");
    return false;
  }
  start_decoding(kind, src.target, static_cast<uint32_t>(table_id), first_sample);
  CopyObserver after;
  pull_all(container, after);

  const size_t full = full_copy.size() / 2;
  const size_t got = after.count();
  const int64_t R = rate;
  const int64_t E = R * reported_ms / 1000;
  if (lossy)
    return lossy_seek_matches(full_copy, after.frames_copy, R, E, seek_ms, first_sample, start, reported_ms);
  const size_t k = std::min<size_t>(got, kPullFrames);
  bool found = false;
  size_t p = 0;
  if (got > 0 && full >= k) {
    int64_t from = std::max<int64_t>(0, E - R);
    int64_t to = std::min<int64_t>(static_cast<int64_t>(full - k), E + R + 8192);
    for (int64_t q = from; q <= to; ++q) {
      if (std::memcmp(full_copy.data() + 2 * q, after.frames_copy.data(), k * 8) == 0) {
        found = true;
        p = static_cast<size_t>(q);
        break;
      }
    }
  }
  if (!found) {
    std::printf("selftest: seek to %u ms: resumed at sample %u (byte %llu) - its output is NOT found in the full decode\n",
                seek_ms, first_sample, static_cast<unsigned long long>(start));
    return false;
  }
  size_t differing = 0;
  size_t both = std::min(got, full - p);
  for (size_t i = 0; i < both; ++i)
    if (full_copy[2 * (p + i)] != after.frames_copy[2 * i] || full_copy[2 * (p + i) + 1] != after.frames_copy[2 * i + 1])
      ++differing;
  bool same_length = full == p + got;
  bool exact = differing == 0 && same_length;
  std::printf("selftest: seek to %u ms: resumed at sample %u (byte %llu), reported start %u ms; output = full decode "
              "from %.3f s, %zu frames, %zu differing, %s length - %s\n",
              seek_ms, first_sample, static_cast<unsigned long long>(start), reported_ms,
              R ? static_cast<double>(p) / static_cast<double>(R) : 0.0, got, differing,
              same_length ? "same" : "DIFFERENT", exact ? "exact" : "MISMATCH");
  return reported_start_holds(p, E, R) && exact;
}

// Parses an http target into host, port and path; false when the host part is unusable.
bool parse_http_target(const std::string& target, Source& s) {
  std::string rest = target.substr(7);
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  s.path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.find(':');
  s.host = hostport.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = hostport.substr(colon + 1);
    unsigned long v = 0;
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    s.port = static_cast<uint16_t>(v);
  }
  return !s.host.empty() && hostport.size() <= kMaxHost;
}

}  // namespace

SelftestKind selftest_file_kind(const std::string& target) {
  std::string path = target.substr(0, target.find_first_of("?#"));
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  SelftestKind k;
  if (dot == std::string::npos) return k;
  const std::string ext = ascii_lower(last.substr(dot + 1));
  if (ext.size() > kMaxExtension) return k;
  struct Row {
    const char* ext;
    char decoder;
    bool adts;
    const char* label;
  };
  static const Row kRows[] = {
      {"flac", kDecoderFlac, false, "FLAC"}, {"wav", kDecoderPcm, false, "PCM"},
      {"aif", kDecoderPcm, false, "PCM"},    {"aiff", kDecoderPcm, false, "PCM"},
      {"mp3", kDecoderMp3, false, "MP3"},    {"bit", kDecoderMp3, false, "MP3"},
      {"dsf", kDecoderDsd, false, "DSD"},    {"dff", kDecoderDsd, false, "DSD"},
      {"ogg", kDecoderOgg, false, "Ogg Vorbis"}, {"m4a", kDecoderMp4, false, "MP4"},
      {"mp4", kDecoderMp4, false, "MP4"},    {"m4b", kDecoderMp4, false, "MP4"},
      {"aac", kDecoderMp4, true, "AAC (ADTS)"},
  };
  for (const Row& r : kRows)
    if (ext == r.ext) return SelftestKind{r.decoder, r.adts, r.label};
  return k;
}

int engine_selftest(const std::string& target, uint32_t rate, int container_in, bool dop, uint32_t seek_ms) {
  const uint32_t container = container_in >= 2 && container_in <= 4 ? static_cast<uint32_t>(container_in) : 4;
  if (target == "jump") return selftest_jump();
  if (target == "pack") return selftest_pack();

  SelftestKind kind = selftest_file_kind(target);
  const bool seek_test = kind.decoder == kDecoderMp4 && !kind.adts && seek_ms != 0;
  if (!kind.decoder) {
    std::printf("selftest: no decoder for this file type\n");
    return 2;
  }
  Source src;
  src.target = target;
  if (target.rfind("file:", 0) == 0) {
    src.file = true;
  } else if (target.rfind("http://", 0) == 0) {
    if (!parse_http_target(target, src) || !platform::resolve_ipv4(src.host, src.address)) {
      std::printf("selftest: cannot resolve %s\n", src.host.c_str());
      return 2;
    }
  } else {
    std::printf("selftest: only http:// and file:/// URLs\n");
    return 2;
  }

  // Only warnings and failures of the engine log reach standard error.
  engine_log_configure(0);
  wire_pipeline();
  NetTlsSettings tls;
  tls.verify = false;
  if (!net_init(1, 0, tls)) {
    std::printf("selftest: cannot open the file (see the log line above)\n");
    std::printf("selftest: FAIL\n");
    std::fflush(stdout);
    return 1;
  }
  ring_create(&g_buffer2, kSelftestBuffer2);
  if (!g_buffer2.storage) {
    std::printf("selftest: FAIL\n");
    std::fflush(stdout);
    return 1;
  }
  ring_set_history(&g_buffer2, kSelftestBuffer2 / 4);
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    std::memset(g_sink.supported_rates, 0, sizeof g_sink.supported_rates);
    if (rate != 0) g_sink.supported_rates[0] = rate;
    g_sink.left_gain = g_sink.right_gain = kUnityGain;
    g_sink.output_state = OUTPUT_PREROLL;
    g_sink.preroll = 0;
  }
  sink_set_dop_enabled(dop);
  dec_init(1, kDecoderModules);
  if (rate != 0) dec_enable_resampling();

  open_source(src, 0, 0);
  if (!wait_for_header()) {
    if (src.file) std::printf("selftest: cannot open the file (see the log line above)\n");
    else std::printf("selftest: no response from %s:%u\n", src.host.c_str(), static_cast<unsigned>(src.port));
    return 1;
  }
  std::printf("selftest: %s\n", first_header_line().c_str());
  start_decoding(kind, target, 0, 0);

  const bool is_flac = kind.decoder == kDecoderFlac;
  MainObserver obs;
  obs.dop = dop;
  obs.is_flac = is_flac;
  obs.flac_digest = is_flac && rate == 0;
  obs.keep_copy = seek_test;
  auto began = Clock::now();
  PullEnd end = pull_all(container, obs);
  double elapsed = static_cast<double>(ms_since(began)) / 1000.0;
  bool failed = false;
  if (end == PullEnd::Failed) {
    std::printf("selftest: decoder reported an error\n");
    failed = true;
  } else if (end == PullEnd::TimedOut) {
    std::printf("selftest: timed out\n");
    failed = true;
  }

  uint32_t track_rate = dec_source_rate();
  uint32_t output_rate;
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    output_rate = g_sink.next_rate ? g_sink.next_rate : track_rate;
  }
  double peak_db = obs.peak == 0 ? -999.0 : 20.0 * std::log10(static_cast<double>(obs.peak) / 2147483648.0);
  std::printf("selftest: %s, track %u Hz -> output %u Hz, %llu frames (%.2f s) decoded in %.1f s, peak %.2f dBFS\n",
              kind.label, track_rate, output_rate, static_cast<unsigned long long>(obs.frames_total),
              output_rate ? static_cast<double>(obs.frames_total) / output_rate : 0.0, elapsed, peak_db);
  std::printf("selftest: MD5 of the output frames  %s\n", obs.output_md5.hex().c_str());

  bool pass = obs.frames_total > 0 && !failed;
  if (is_flac) {
    FlacSeekInfo info;
    {
      std::lock_guard<std::mutex> lk(dec_lock());
      info = flac_seek_info();
    }
    const uint64_t total = info.have_streaminfo ? info.total_samples : 0;
    if (rate != 0) {
      if (info.sample_rate != 0 && total != 0) {
        double expected = static_cast<double>(total) * output_rate / info.sample_rate;
        bool matches = std::fabs(static_cast<double>(obs.frames_total) - expected) <= 2.0;
        std::printf("selftest: resampled length %llu frames, expected %.0f - %s\n",
                    static_cast<unsigned long long>(obs.frames_total), expected,
                    matches ? "matches" : "DOES NOT MATCH");
        if (!matches) pass = false;
      }
    } else {
      std::string decoded = obs.file_md5.hex();
      std::string signature = hex_digest(info.md5, 16);
      bool bit_perfect = info.have_streaminfo && decoded == signature && obs.frames_total == total;
      std::printf("selftest: file's MD5    %s\n", signature.c_str());
      std::printf("selftest: decoded MD5   %s\n", decoded.c_str());
      std::printf("selftest: %s (%llu of %llu samples)\n", bit_perfect ? "bit-perfect" : "NOT bit-perfect",
                  static_cast<unsigned long long>(obs.frames_total), static_cast<unsigned long long>(total));
      if (!bit_perfect) pass = false;
    }
  }
  if (dop) {
    std::printf("selftest: DoP via sink_fill, %u-byte samples: %llu frames, %llu marker errors\n", container,
                static_cast<unsigned long long>(obs.dop_frames), static_cast<unsigned long long>(obs.dop_errors));
    if (obs.dop_frames == 0 || obs.dop_errors != 0) pass = false;
  } else {
    std::printf("selftest: via sink_fill, %u-byte samples\n", container);
  }
  if (seek_test && pass) pass = selftest_seek(src, kind, container, seek_ms, obs.copy.frames_copy);

  std::printf("selftest: %s\n", pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  return pass ? 0 : 1;
}

int engine_selftest_main(const std::string& target, int rate, int container, bool dop, int seek_ms) {
  int code = engine_selftest(target, rate > 0 ? static_cast<uint32_t>(rate) : 0, container, dop,
                             seek_ms > 0 ? static_cast<uint32_t>(seek_ms) : 0);
  dec_shutdown();
  net_shutdown();
  ring_destroy(&g_buffer2);
  std::fflush(stdout);
  return code;
}

// ---- Buffer2 history and jumps ----

namespace {

constexpr uint64_t kJumpRingBytes = 524288;
constexpr uint64_t kJumpHistoryBytes = kJumpRingBytes / 4;
constexpr uint32_t kFrameBytes = 8;

struct JumpRun {
  uint32_t next = 0;  // the counter of the next frame written
  uint32_t failures = 0;

  // Writes n frames (k, NOT k); stops when the ring is full.
  void fill(uint32_t n) {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    while (n > 0) {
      uint64_t room = std::min(ring_writable_contiguous(&g_buffer2), ring_free(&g_buffer2)) / kFrameBytes;
      if (room == 0) return;
      uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(room, n));
      auto* out = reinterpret_cast<int32_t*>(g_buffer2.write);
      for (uint32_t i = 0; i < m; ++i) {
        out[2 * i] = static_cast<int32_t>(next);
        out[2 * i + 1] = static_cast<int32_t>(~next);
        ++next;
      }
      ring_advance_write(&g_buffer2, static_cast<uint64_t>(m) * kFrameBytes);
      n -= m;
    }
  }

  // Pulls n frames and expects the frames k, k + 1, ...
  bool play(uint32_t n, uint32_t k) {
    std::vector<int32_t> out(static_cast<size_t>(n) * 2);
    uint32_t got;
    {
      std::lock_guard<std::mutex> lk(g_buffer2.lock);
      got = sink_pull(reinterpret_cast<uint8_t*>(out.data()), n, 4, nullptr);
    }
    if (got != n) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (out[2 * i] != static_cast<int32_t>(k + i) || out[2 * i + 1] != static_cast<int32_t>(~(k + i))) return false;
    return true;
  }

  bool jump(int64_t frames) {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    return sink_jump(frames);
  }

  uint64_t history() {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    return ring_history_kept(&g_buffer2);
  }
  uint64_t readable() {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    return ring_readable(&g_buffer2);
  }
  uint64_t free_bytes() {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    return ring_free(&g_buffer2);
  }

  void check(bool ok, const char* name) {
    if (ok) return;
    ++failures;
    std::printf("selftest: jump: FAIL %s\n", name);
  }
};

bool history_is(uint64_t kept, uint64_t bytes) { return kept >= bytes && kept <= bytes + 7; }

}  // namespace

int selftest_jump() {
  SinkHooks hooks;
  hooks.decoder_running = fake_decoder_running;
  sink_set_hooks(hooks);
  g_fake_decoder_running = true;
  ring_create(&g_buffer2, kJumpRingBytes);
  if (!g_buffer2.storage) {
    std::printf("selftest: jump: FAIL (1 failures)\n");
    return 1;
  }
  ring_set_history(&g_buffer2, kJumpHistoryBytes);
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    std::memset(&g_sink, 0, sizeof g_sink);
    g_sink.output_state = OUTPUT_RUNNING;
    g_sink.current_rate = g_sink.next_rate = 44100;
    g_sink.left_gain = g_sink.right_gain = kUnityGain;
  }

  JumpRun j;
  j.fill(40000);
  j.check(j.play(30000, 0), "first play");
  j.check(history_is(j.history(), 131072), "history capped at a quarter");
  j.check(g_buffer2.size - j.readable() - j.history() == j.free_bytes() + 8, "space leaves out the history");
  j.check(j.jump(-10000) && j.play(10, 20000), "back 10000");
  j.check(!j.jump(-6395), "back past the history refused");
  j.check(j.jump(-6394) && j.play(1, 13616), "back to the oldest kept frame");
  j.check(!j.jump(-2), "back again past it refused");
  j.check(!j.jump(26383), "ahead past the decoded audio refused");
  j.check(j.jump(26381) && j.play(1, 39998), "ahead to the last decoded frame but one");
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    g_sink.track_start_mark = g_buffer2.write;
  }
  j.fill(1000);
  j.check(!j.jump(1), "ahead onto the next track refused");
  j.check(j.play(6, 39999), "across the boundary");
  j.check(history_is(j.history(), 40), "history restarts at the new track");
  j.check(!j.jump(-6), "back into the previous track refused");
  j.check(j.jump(-5) && j.play(3, 40000), "back to the new track's start");
  j.fill(65536);
  j.check(j.free_bytes() == 0, "buffer full");
  j.check((j.readable() + j.history()) / kFrameBytes == 65535, "unread + history = storage");
  j.check(j.jump(-3) && j.play(3, 40000), "history intact after the writer filled up");
  j.check(j.play(30000, 40003), "long play");
  j.check(history_is(j.history(), 131072) && j.jump(-16384) && j.play(1, 53619), "history follows the play position");
  sink_flush();
  j.check(j.history() == 0 && j.readable() == 0 && !j.jump(-1) && !j.jump(1), "cleared");

  ring_destroy(&g_buffer2);
  std::printf("selftest: jump: %s (%u failures)\n", j.failures ? "FAIL" : "PASS", j.failures);
  std::fflush(stdout);
  return j.failures ? 1 : 0;
}

// ---- sample packing with gains and DoP ----

namespace {

constexpr uint64_t kPackRingBytes = 32896;
constexpr uint32_t kPackTail = 3;
constexpr uint8_t kUntouched = 0xAA;
constexpr uint8_t kIdleByte = 0x69;

struct PackCase {
  const char* name;
  int32_t left, right;
  bool invert, dop;
};

const PackCase kPackCases[] = {
    {"PCM unity", 0x10000, 0x10000, false, false},
    {"PCM volume", 0x8000, 0xC000, false, false},
    {"PCM inverted", 0x10000, 0x10000, true, false},
    {"PCM volume inverted", 0x4000, 0x4000, true, false},
    {"PCM muted", 0, 0, false, false},
    {"DoP", 0x10000, 0x10000, false, true},
    {"DoP inverted", 0x10000, 0x10000, true, true},
    {"DoP muted", 0, 0, false, true},
};
const uint32_t kPackCounts[] = {1, 2, 3, 7, 255, 256, 257, 1000, 1001, 4093};

uint32_t g_lcg = 12345;
uint32_t lcg_next() {
  g_lcg = g_lcg * 1664525u + 1013904223u;
  return g_lcg;
}

void put_sample(std::vector<uint8_t>& out, uint32_t value, uint32_t container) {
  for (uint32_t b = 4 - container; b < 4; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

int32_t expected_pcm(int32_t s, int32_t gain, bool invert) {
  int64_t v = (static_cast<int64_t>(s) * gain) >> 16;
  if (invert) v = -v;
  v = std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
  return static_cast<int32_t>(v);
}

}  // namespace

int selftest_pack() {
  SinkHooks hooks;
  hooks.decoder_running = fake_decoder_running;
  sink_set_hooks(hooks);
  g_fake_decoder_running = false;  // the stage has ended: silence after the frames
  ring_create(&g_buffer2, kPackRingBytes);
  uint32_t cases = 0, failures = 0;
  std::vector<int32_t> samples;
  std::vector<uint8_t> out, expected;
  for (uint32_t container = 2; container <= 4; ++container) {
    for (const PackCase& c : kPackCases) {
      for (uint32_t n : kPackCounts) {
        ++cases;
        samples.resize(static_cast<size_t>(n) * 2);
        for (auto& s : samples) s = static_cast<int32_t>(lcg_next());
        ring_reset(&g_buffer2);
        std::lock_guard<std::mutex> lk(g_buffer2.lock);
        std::memset(&g_sink, 0, sizeof g_sink);
        std::memcpy(g_buffer2.write, samples.data(), samples.size() * 4);
        ring_advance_write(&g_buffer2, samples.size() * 4);
        g_sink.left_gain = c.left;
        g_sink.right_gain = c.right;
        g_sink.invert = c.invert;
        g_sink.current_dop = c.dop ? 1 : 0;
        g_sink.output_state = OUTPUT_RUNNING;
        g_sink.track_start_mark = nullptr;
        g_sink.current_rate = g_sink.next_rate = 44100;

        const size_t frame_bytes = 2 * container;
        const size_t wanted = (n + kPackTail) * frame_bytes;
        out.assign(wanted + 64, kUntouched);
        uint32_t wrote = sink_pull(out.data(), n + kPackTail, container, nullptr);
        if (wrote != n) {
          std::printf("selftest: pack: FAIL %s, %u-byte, %u frames: wrote %u\n", c.name, container, n, wrote);
          ++failures;
          continue;
        }
        expected.clear();
        if (!c.dop) {
          for (uint32_t f = 0; f < n; ++f) {
            put_sample(expected, static_cast<uint32_t>(expected_pcm(samples[2 * f], c.left, c.invert)), container);
            put_sample(expected, static_cast<uint32_t>(expected_pcm(samples[2 * f + 1], c.right, c.invert)), container);
          }
          expected.insert(expected.end(), kPackTail * frame_bytes, 0);
        } else {
          uint8_t marker = out[container - 1];
          if (marker != kDopMarkerFirst && marker != kDopMarkerSecond) {
            std::printf("selftest: pack: FAIL %s, %u-byte: no DoP marker\n", c.name, container);
            ++failures;
            continue;
          }
          const bool muted = c.left == 0 && c.right == 0;
          for (uint32_t f = 0; f < n + kPackTail; ++f) {
            for (int ch = 0; ch < 2; ++ch) {
              uint32_t payload;
              if (f >= n || muted) {
                payload = (kIdleByte << 16) | (kIdleByte << 8);
              } else {
                payload = static_cast<uint32_t>(samples[2 * f + ch]) & 0x00FFFF00u;
                if (c.invert) payload ^= 0x00FFFF00u;
              }
              put_sample(expected, (static_cast<uint32_t>(marker) << 24) | payload, container);
            }
            marker = marker == kDopMarkerFirst ? kDopMarkerSecond : kDopMarkerFirst;
          }
        }
        if (std::memcmp(out.data(), expected.data(), wanted) != 0) {
          std::printf("selftest: pack: FAIL %s, %u-byte, %u frames: output differs\n", c.name, container, n);
          ++failures;
        } else if (out[wanted] != kUntouched) {
          std::printf("selftest: pack: FAIL %s, %u-byte, %u frames: wrote past the end\n", c.name, container, n);
          ++failures;
        }
      }
    }
  }
  ring_destroy(&g_buffer2);
  std::printf("selftest: pack: %s (%u cases, %u failures)\n", failures ? "FAIL" : "PASS", cases, failures);
  std::fflush(stdout);
  return failures ? 1 : 0;
}
