// ALAC packets from files that ffmpeg encodes, decoded against ffmpeg's own decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "renderer/audio/decoders/alac_decoder.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks the ALAC cookie parser and packet decoder against ffmpeg, which has to be on the path.
// For the main test ffmpeg encodes generated audio into a CAF file and then converts that file to
// raw 32-bit stereo. read_caf pulls the cookie and packets out of the CAF file, the parsed cookie
// gives the configuration alac_alloc needs, and the packets go through one decoder in file order;
// the joined output must equal the raw file. The remaining tests hand the same two entry points
// altered or made-up bytes and look at what they refuse.
struct CafFile {
  std::vector<uint8_t> cookie;
  std::vector<std::vector<uint8_t>> packets;
};

// Reads n bytes as a big-endian number: 0x10, 0x00 gives 0x1000, or 4096. n may be at most 8,
// since further bytes would push the first ones out of the result.
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The few chunks of a CAF file that carry ALAC packets: kuki, pakt and data.
bool read_caf(const std::string& path, CafFile& out) {
  std::string s = testsupport::read_text(path);
  const auto* d = reinterpret_cast<const uint8_t*>(s.data());
  if (s.size() < 8 || std::memcmp(d, "caff", 4) != 0) return false;
  size_t pos = 8;
  std::vector<uint64_t> sizes;
  const uint8_t* data = nullptr;
  size_t data_len = 0;
  // Each chunk starts with 12 bytes, a four-letter type and an eight-byte size, and the size
  // doesn't count those 12.
  while (pos + 12 <= s.size()) {
    std::string type(s.data() + pos, 4);
    int64_t size = int64_t(be(d + pos + 4, 8));
    pos += 12;
    // CAF allows a data chunk of size -1, meaning it runs to the end of the file.
    if (size < 0) size = int64_t(s.size() - pos);
    if (pos + size_t(size) > s.size()) return false;
    const uint8_t* c = d + pos;
    if (type == "kuki") {
      out.cookie.assign(c, c + size);
    } else if (type == "pakt") {
      uint64_t n = be(c, 8);
      // Packet sizes follow a 24-byte table header, of which only the leading packet count is used
      // here.
      size_t at = 24;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t v = 0;
        uint8_t b;
        // A size is stored seven bits to a byte, high part first, and a set top bit means another
        // byte follows: 0x81, 0x00 is (1 << 7) | 0 = 128.
        do {
          b = c[at++];
          v = (v << 7) | (b & 0x7f);
        } while (b & 0x80);
        sizes.push_back(v);
      }
    } else if (type == "data") {
      data = c + 4;  // edit count first
      data_len = size_t(size) - 4;
    }
    pos += size_t(size);
  }
  if (!data) return false;
  size_t at = 0;
  // Packets are cut only after the whole file has been walked, so the size table may come before
  // or after the data it describes.
  for (uint64_t sz : sizes) {
    if (at + sz > data_len) return false;
    out.packets.emplace_back(data + at, data + at + sz);
    at += sz;
  }
  return true;
}

// Takes the samples in the host's byte order, which matches ffmpeg's s32le output on a
// little-endian machine. A tail shorter than four bytes is dropped.
std::vector<int32_t> read_s32(const std::string& path) {
  std::string s = testsupport::read_text(path);
  std::vector<int32_t> v(s.size() / 4);
  std::memcpy(v.data(), s.data(), v.size() * 4);
  return v;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

TEST(AlacCookie, RefusesUnusableConfigurations) {
  // Multi-byte fields are big-endian: bytes 0-3 are 0x1000 = 4096 samples per frame, bytes 10-11
  // are 255, and the last four are 0xAC44 = 44100.
  const uint8_t good[24] = {0, 0, 0x10, 0, 0, 16, 40, 10, 14, 2, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
  AlacConfig c;
  ASSERT_TRUE(alac_parse_cookie(good, sizeof good, &c));
  EXPECT_EQ(c.frame_length, 4096u);
  EXPECT_EQ(c.bit_depth, 16);
  EXPECT_EQ(c.channels, 2);
  EXPECT_EQ(c.kb, 14);
  EXPECT_EQ(c.max_run, 255);
  EXPECT_EQ(c.sample_rate, 44100u);

  // Each case changes one byte of a cookie that was just accepted, so a refusal can only come from
  // that field.
  struct Case { const char* name; int offset; uint8_t value; } bad[] = {
      {"compatible version 1", 4, 1}, {"bit depth 8", 5, 8}, {"9 channels", 9, 9},
      {"0 channels", 9, 0}, {"kb 0", 8, 0}, {"kb 32", 8, 32},
  };
  for (const auto& b : bad) {
    uint8_t cookie[24];
    std::memcpy(cookie, good, 24);
    cookie[b.offset] = b.value;
    EXPECT_FALSE(alac_parse_cookie(cookie, 24, &c)) << b.name;
  }
  uint8_t zero_len[24];
  std::memcpy(zero_len, good, 24);
  // Byte 2 holds the only set bits of the frame length, so clearing it makes the length 0.
  zero_len[2] = 0;
  EXPECT_FALSE(alac_parse_cookie(zero_len, 24, &c)) << "frame length 0";
  EXPECT_FALSE(alac_parse_cookie(good, 23, &c)) << "short";

  // Wrapped in frma and alac atoms, as MP4 and CAF files carry it.
  std::vector<uint8_t> wrapped = {0, 0, 0, 12, 'f', 'r', 'm', 'a', 'a', 'l', 'a', 'c',
                                  0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  // The alac atom's size of 36 is its 8-byte header, four zero bytes and the 24 bytes appended
  // here.
  wrapped.insert(wrapped.end(), good, good + 24);
  EXPECT_TRUE(alac_parse_cookie(wrapped.data(), wrapped.size(), &c));
  wrapped[3] = 4;  // frma atom smaller than its own header
  EXPECT_FALSE(alac_parse_cookie(wrapped.data(), wrapped.size(), &c));
}

TEST(AlacDecode, MatchesFfmpegSampleForSample) {
  testsupport::TempDir t;
  // The reference has to pick channels as the decoder does. For 5.1 that means FL and FR through
  // pan, because -ac 2 would fold the other channels in. No length is a multiple of 4096 samples,
  // so the last packet comes out partial: 1.3 s at 44100 Hz is 57330 samples, 13 full packets and
  // 4082 over.
  struct Case {
    const char* name;
    const char* input;    // ffmpeg input options
    const char* encode;   // encoder options
    const char* stereo;   // how the reference becomes two channels
  } cases[] = {
      {"16-bit stereo, mixed channels",
       "-f lavfi -i sine=frequency=440:duration=1.3 -f lavfi -i sine=frequency=663:duration=1.3 -filter_complex amerge",
       "-sample_fmt s16p", "-ac 2"},
      {"24-bit stereo (shifted byte)",
       "-f lavfi -i sine=frequency=1000:duration=1.1:sample_rate=96000 -f lavfi -i anoisesrc=d=1.1:r=96000:a=0.01 "
       "-filter_complex amerge",
       "-sample_fmt s32p", "-ac 2"},
      {"16-bit mono, copied to both sides", "-f lavfi -i sine=frequency=300:duration=0.7", "-sample_fmt s16p",
       "-af 'pan=stereo|c0=c0|c1=c0'"},
      {"16-bit full-scale noise (verbatim packets)", "-f lavfi -i anoisesrc=d=0.5:c=white:a=1 -ac 2",
       "-sample_fmt s16p", "-ac 2"},
      {"5.1, front pair only",
       "-f lavfi -i sine=frequency=220:duration=0.5 -f lavfi -i sine=frequency=330:duration=0.5 "
       "-f lavfi -i sine=frequency=440:duration=0.5 -f lavfi -i sine=frequency=550:duration=0.5 "
       "-f lavfi -i sine=frequency=660:duration=0.5 -f lavfi -i sine=frequency=770:duration=0.5 "
       "-filter_complex \"[0][1][2][3][4][5]join=inputs=6:channel_layout=5.1\"",
       "-sample_fmt s16p", "-af 'pan=stereo|c0=FL|c1=FR'"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string caf = t.file("a" + std::to_string(index) + ".caf");
    // The index moves on only here, so both files of a case carry the same number.
    std::string ref = t.file("a" + std::to_string(index++) + ".raw");
    ASSERT_EQ(run(std::string("ffmpeg -nostdin -y ") + c.input + " -c:a alac " + c.encode + " " + caf), 0);
    ASSERT_EQ(run("ffmpeg -nostdin -y -i " + caf + " " + c.stereo + " -f s32le " + ref), 0);
    CafFile f;
    ASSERT_TRUE(read_caf(caf, f));
    AlacConfig cfg;
    ASSERT_TRUE(alac_parse_cookie(f.cookie.data(), f.cookie.size(), &cfg));
    AlacDecoder* d = alac_alloc(cfg);
    ASSERT_NE(d, nullptr);
    // Two values per sample position whatever the file's channel count, since the decoder's output
    // is stereo for mono and 5.1 too.
    std::vector<int32_t> out, frames(size_t(cfg.frame_length) * 2);
    bool saw_verbatim = false, saw_partial = false;
    for (const auto& p : f.packets) {
      // The element header's last bit marks a verbatim element.
      if (p.size() > 3 && (p[2] & 0x10)) saw_verbatim = true;
      // The result counts samples per channel, so n * 2 values of the buffer are valid; the rest
      // is left from earlier packets.
      int32_t n = alac_decode_packet(d, p.data(), p.size(), frames.data());
      ASSERT_GT(n, 0);
      if (uint32_t(n) < cfg.frame_length) saw_partial = true;
      out.insert(out.end(), frames.begin(), frames.begin() + n * 2);
    }
    alac_free(d);
    std::vector<int32_t> want = read_s32(ref);
    // Equal sizes must be established first, because the comparison below indexes both vectors by
    // the length of one.
    ASSERT_EQ(out.size(), want.size());
    size_t first_diff = 0;
    while (first_diff < out.size() && out[first_diff] == want[first_diff]) ++first_diff;
    // The index counts interleaved values, so 10 means the left channel of frame 5.
    EXPECT_EQ(first_diff, out.size()) << "first difference at sample " << first_diff;
    EXPECT_TRUE(saw_partial) << "the last packet is a partial frame";
    if (std::string(c.name).find("verbatim") != std::string::npos) {
      EXPECT_TRUE(saw_verbatim);
    }
  }
}

TEST(AlacDecode, DamagedPacketsAreRefused) {
  AlacConfig cfg{4096, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
  AlacDecoder* d = alac_alloc(cfg);
  ASSERT_NE(d, nullptr);
  std::vector<int32_t> frames(4096 * 2);
  // The tag is the top three bits of the first byte: 0x40 >> 5 is 2, 0xA0 >> 5 is 5 and 0xE0 >> 5
  // is 7.
  const uint8_t coupling[] = {0x40, 0, 0, 0};  // tag 2
  const uint8_t program_config[] = {0xA0, 0, 0, 0};  // tag 5
  const uint8_t end_only[] = {0xE0};  // an end element with no audio
  const uint8_t bad_header[] = {0x20, 0xFF, 0xF0, 0x00};  // pair with non-zero reserved bits
  EXPECT_EQ(alac_decode_packet(d, coupling, sizeof coupling, frames.data()), -1);
  EXPECT_EQ(alac_decode_packet(d, program_config, sizeof program_config, frames.data()), -1);
  EXPECT_EQ(alac_decode_packet(d, end_only, sizeof end_only, frames.data()), -1);
  EXPECT_EQ(alac_decode_packet(d, bad_header, sizeof bad_header, frames.data()), -1);
  EXPECT_EQ(alac_decode_packet(d, coupling, 0, frames.data()), -1);

  // Random and truncated packets never read out of bounds (run under the sanitizers).
  std::mt19937 rng(7);
  // The fixed seed makes a failure repeatable. One decoder takes all the packets, so whatever
  // state a bad one leaves behind meets the next.
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> junk(1 + rng() % 600);
    for (auto& b : junk) b = uint8_t(rng());
    // Clearing the top two bits leaves tag 0 or 1 for the first element; later elements keep
    // random tags.
    junk[0] &= 0x3F;  // mostly single and pair elements
    int32_t n = alac_decode_packet(d, junk.data(), junk.size(), frames.data());
    // Some junk may decode, so only the upper limit is checked: more than 4096 would overrun the
    // frames buffer.
    EXPECT_LE(n, 4096);
  }
  alac_free(d);
}

// The mix shift of a pair element is read from the packet; one past the 32-bit product
// is damage, not a shift to make.
TEST(AlacDecode, PairWithAnImpossibleMixShiftIsRefused) {
  testsupport::TempDir t;
  const std::string caf = t.file("pair.caf");
  ASSERT_EQ(run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:duration=0.3 -f lavfi -i "
                "sine=frequency=663:duration=0.3 -filter_complex amerge -c:a alac -sample_fmt s16p " + caf),
            0);
  CafFile f;
  ASSERT_TRUE(read_caf(caf, f));
  AlacConfig cfg;
  ASSERT_TRUE(alac_parse_cookie(f.cookie.data(), f.cookie.size(), &cfg));
  AlacDecoder* d = alac_alloc(cfg);
  ASSERT_NE(d, nullptr);
  std::vector<int32_t> frames(size_t(cfg.frame_length) * 2);
  const std::vector<uint8_t>& first = f.packets.at(0);
  // A full pair element: tag 1, then the header nibble with neither partial nor verbatim.
  ASSERT_EQ(first[0] >> 5, 1);
  ASSERT_EQ(first[2] & 0x11, 0);
  // mix_bits takes stream bits 23-30, mix_res 31-38.
  auto with_mix = [&](uint8_t bits, uint8_t res) {
    std::vector<uint8_t> p = first;
    const uint64_t field = (uint64_t(bits) << 8) | res;
    // The 16-bit field straddles bytes, so it is written bit by bit, highest first: i = 0 is
    // stream bit 23, mask 0x01 of byte 2, and i = 15 is bit 38, mask 0x02 of byte 4.
    for (int i = 0; i < 16; ++i) {
      const int at = 23 + i;
      const uint8_t mask = uint8_t(0x80 >> (at % 8));
      if ((field >> (15 - i)) & 1)
        p[size_t(at / 8)] |= mask;
      else
        p[size_t(at / 8)] &= uint8_t(~mask);
    }
    return p;
  };
  // 31 is the largest shift accepted and 32 the first refused. The last case has a mix weight of
  // 0, so the shift is checked even when there is nothing to mix.
  struct Case {
    uint8_t bits, res;
    bool decodes;
  } cases[] = {{2, 1, true}, {31, 1, true}, {32, 1, false}, {127, 1, false}, {255, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.bits));
    const std::vector<uint8_t> p = with_mix(c.bits, c.res);
    const int32_t n = alac_decode_packet(d, p.data(), p.size(), frames.data());
    // Only the count is compared, as a changed mix field alters the samples themselves.
    EXPECT_EQ(n, c.decodes ? int32_t(cfg.frame_length) : -1);
  }
  alac_free(d);
}
