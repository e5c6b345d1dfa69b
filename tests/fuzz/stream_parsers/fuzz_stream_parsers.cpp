// Fuzz entry for what the renderer makes of a stream's bytes. The first byte's low three
// bits pick the parser: 0 the PCM decoder (WAV, RF64, AIFF, AIFC or raw), 1 the PCM
// decoder on raw data described by the next four bytes, 2 the DSD decoder converting to
// PCM, 3 the DSD decoder sending DoP, 4 the decoder choice from types and first bytes,
// 5 the response-header readers, 6 the DSD filter itself, 7 single PCM samples and AIFF
// rates. Its high bits set the largest piece the decoders are handed per read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/audio/decoders/dsd_decoder.h"
#include "renderer/audio/decoders/dsd_to_pcm.h"
#include "renderer/audio/decoders/pcm_decoder.h"
#include "renderer/base/engine_log.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/engine/decoder_choice.h"
#include "renderer/engine/stream_open.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/pipeline/stream_reader.h"
#include "tests/fuzz/stream_parsers/fuzz_stage.h"

namespace {

using fuzzstage::require;

// Steps a decoder to its end over the stream; a decoder that stops making progress on a
// stream that has ended would spin the decoder thread for ever.
void run_decoder(const DecoderOps* ops, const DecoderParams& params, const uint8_t* d, size_t n,
                 size_t piece) {
  fuzzstage::load(d, n, piece);
  ops->open(&params, ops);
  int idle = 0;
  for (;;) {
    size_t at = fuzzstage::consumed();
    uint64_t frames = fuzzstage::frames_written();
    int32_t r = ops->step();
    if (r == kDecodeEnded || r == kDecodeFailed) break;
    bool moved = fuzzstage::consumed() != at || fuzzstage::frames_written() != frames;
    idle = moved ? 0 : idle + 1;
    require(idle < 1000);
  }
  ops->close();
  require(fuzzstage::consumed() <= n);
}

void fuzz_pcm(const uint8_t* d, size_t n, size_t piece) {
  static const DecoderOps* ops = decoder_pcm();
  run_decoder(ops, DecoderParams{}, d, n, piece);
  const PcmSeekInfo& info = pcm_seek_info();
  // A seek reopens the stream at this offset: it lies within what was read.
  if (info.valid) require(info.data_offset <= n);
}

void fuzz_raw_pcm(const uint8_t* d, size_t n, size_t piece) {
  if (n < 4) return;
  static const DecoderOps* ops = decoder_pcm();
  DecoderParams p{};
  p.bytes_per_sample = d[0] & 7;
  p.channels = d[1];
  p.sample_rate = uint32_t(d[2]) * 4000;
  p.big_endian = d[3] & 1;
  p.float_samples = (d[3] >> 1) & 1;
  // The raw data alone, so the header walk never sees a RIFF or FORM id.
  std::vector<uint8_t> data(d + 4, d + n);
  if (data.size() >= 4) data[0] = 0;
  run_decoder(ops, p, data.data(), data.size(), piece);
}

void fuzz_dsd(const uint8_t* d, size_t n, size_t piece, bool dop) {
  static const DecoderOps* ops = decoder_dsd();
  {
    std::lock_guard<std::mutex> lk(g_buffer2.lock);
    g_sink.dop_enabled = dop;
    std::memset(g_sink.supported_rates, 0, sizeof g_sink.supported_rates);
    g_sink.supported_rates[0] = dop ? 384000 : 0;
  }
  run_decoder(ops, DecoderParams{}, d, n, piece);
  const DsdSeekInfo& info = dsd_seek_info();
  if (info.valid) require(info.data_offset <= n && info.channels > 0);
}

// Up to three NUL-separated texts, then the first bytes.
std::vector<std::string> split_texts(const uint8_t*& d, size_t& n, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const void* z = std::memchr(d, 0, n);
    size_t len = z ? size_t(static_cast<const uint8_t*>(z) - d) : n;
    out.emplace_back(reinterpret_cast<const char*>(d), len);
    size_t used = z ? len + 1 : len;
    d += used;
    n -= used;
  }
  return out;
}

bool available_all(char) { return true; }
bool available_some(char letter) { return letter == kDecoderPcm || letter == kDecoderFlac; }

void fuzz_choice(const uint8_t* d, size_t n) {
  if (n < 1) return;
  const uint8_t flags = d[0];
  ++d;
  --n;
  std::vector<std::string> t = split_texts(d, n, 3);
  const char* http = t[0].c_str();
  const char* slot = t[1].c_str();
  const char* uri = t[2].c_str();
  type_from_content_type(http);
  type_from_extension(uri);
  DecoderChoice stored;
  stored.letter = kDecoderPcm;
  auto type = choice_at_headers(flags & 1, stored, (flags & 2) ? http : nullptr, slot, uri);
  if (auto s = sniff_format(d, n)) require(s->text != nullptr);
  FirstBytesVerdict v = judge_first_bytes(d, n, type.has_value(), type.value_or(DecoderChoice{}), flags & 4,
                                          (flags & 8) ? available_some : available_all);
  std::string name = codec_name_for(v.choice, v.data_text, http, slot, uri);
  require(name.size() <= 15);
}

void fuzz_headers(const uint8_t* d, size_t n) {
  std::string header(reinterpret_cast<const char*>(d), n);
  header = header.c_str();  // the reader hands on a NUL-terminated header
  header_status(header.c_str());
  uint64_t length = 0;
  announced_length(header.c_str(), length);
  for (const char* name : {"Content-Type", "Location", "Content-Range", "Content-Length", "Transfer-Encoding"})
    header_field(header.c_str(), name);
  if (auto location = header_field(header.c_str(), "Location")) {
    if (auto target = redirect_target(*location, "http://192.168.1.2:9000/music/track.flac?id=1")) {
      if (auto url = parse_stream_url(target->c_str())) {
        // Nothing the server sent may add a line to the next request.
        const std::string request = build_stream_request(*url, length, 0);
        for (size_t i = 0; i < request.size(); ++i) {
          if (request[i] == '\n') require(i > 0 && request[i - 1] == '\r');
          if (request[i] == '\r') require(i + 1 < request.size() && request[i + 1] == '\n');
          require(request[i] != '\0');
        }
      }
    }
  }
  parse_stream_url(header.c_str());
}

void fuzz_filter(const uint8_t* d, size_t n) {
  if (n < 1) return;
  static bool tables = (dsd2pcm_init_tables(), true);
  (void)tables;
  const bool lsb = d[0] & 1;
  const ptrdiff_t stride = 1 + (d[0] >> 1) % 4;
  ++d;
  --n;
  size_t count = n / size_t(stride);
  Dsd2PcmState* state = dsd2pcm_new();
  std::vector<float> out(count + 1);
  dsd2pcm_translate(state, count, d, stride, lsb, out.data(), 1);
  for (size_t i = 0; i < count; ++i) require(std::isfinite(out[i]) && std::fabs(out[i]) < 4.0f);
  delete state;
}

void fuzz_samples(const uint8_t* d, size_t n) {
  for (size_t i = 0; i + 10 <= n; i += 10) {
    aiff_rate_from_extended(d + i);
    for (uint32_t bytes = 1; bytes <= 4; ++bytes)
      for (int mode = 0; mode < 4; ++mode) pcm_convert(d + i, bytes, mode & 1, mode & 2);
    float f;
    std::memcpy(&f, d + i, 4);
    float_to_s32(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (engine_log_configure(-1), true);
  (void)quiet;
  if (size < 1) return 0;
  const uint32_t high = data[0] >> 3;
  const size_t piece = high == 31 ? SIZE_MAX : 1 + size_t(high) * high * 64;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  switch (data[0] & 7) {
    case 0: fuzz_pcm(d, n, piece); break;
    case 1: fuzz_raw_pcm(d, n, piece); break;
    case 2: fuzz_dsd(d, n, piece, false); break;
    case 3: fuzz_dsd(d, n, piece, true); break;
    case 4: fuzz_choice(d, n); break;
    case 5: fuzz_headers(d, n); break;
    case 6: fuzz_filter(d, n); break;
    default: fuzz_samples(d, n); break;
  }
  return 0;
}
