// The MP4 index parser against files ffmpeg writes (checked with ffprobe) and against
// small hand-built boxes for the layouts ffmpeg never writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "renderer/audio/decoders/mp4_index.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The parser is run on moov and moof boxes cut out of ffmpeg's files, with ffprobe's packet list
// as the truth, and on boxes built in memory. The builders nest from the inside out: put32()
// writes big-endian words, box() and full() put headers before a payload, and moov_with() sets a
// sample table into a whole movie. parse() then strips the moov header, since the parser takes the
// payload alone. A track that parsed goes through mp4_clear_track() before it is filled again or
// dropped.
void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The size field counts its own 8-byte header, so a 4-byte payload gives 12. type must have four
// characters, as exactly four are copied.
Bytes box(const char* type, const Bytes& payload) {
  Bytes b;
  put32(b, uint32_t(payload.size() + 8));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
Bytes full(uint32_t version_flags, const Bytes& rest) {
  Bytes b;
  put32(b, version_flags);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws) put32(b, w);
  return b;
}

Bytes hdlr(const char* kind) {
  // The handler type belongs in the second word, so the copy overwrites that zero; 12 reserved
  // bytes then make up the 20.
  Bytes p = words({0, 0});
  std::memcpy(p.data() + 4, kind, 4);
  p.resize(20, 0);
  return box("hdlr", full(0, p));
}
Bytes mdhd(uint32_t timescale, uint32_t duration) { return box("mdhd", full(0, words({0, 0, timescale, duration, 0}))); }
Bytes tkhd(uint32_t id) { return box("tkhd", full(0, words({0, 0, id, 0, 0}))); }
Bytes mvhd(uint32_t timescale) { return box("mvhd", full(0, words({0, 0, timescale, 0, 0}))); }

// A sample entry: 28 bytes of sound description (version given) plus extra and children.
Bytes sample_entry(const char* type, uint32_t version, const Bytes& children, uint32_t channels = 2,
                   uint32_t rate = 44100) {
  Bytes p(28, 0);
  p[8] = 0;
  p[9] = uint8_t(version);
  p[16] = uint8_t(channels >> 8);
  // The rate is 16.16 fixed point: 44100 goes as AC 44 into the integer half, and bytes 26 and 27
  // stay 0. Rates from 65536 up do not fit.
  p[17] = uint8_t(channels);
  p[24] = uint8_t(rate >> 8);
  p[25] = uint8_t(rate);
  // QuickTime version 1 puts 16 more bytes before the child boxes and version 2 puts 36, so a
  // parser that ignored the version would look for children in the wrong place.
  p.resize(28 + (version == 1 ? 16 : version == 2 ? 36 : 0), 0);
  p.insert(p.end(), children.begin(), children.end());
  return box(type, p);
}
Bytes stsd(const Bytes& entry) { return box("stsd", cat({full(0, words({1})), entry})); }
Bytes alac_box() {
  // The 24-byte ALAC set-up: 0x1000 (4096) frames per packet, 16 bits, 2 channels, and 0xAC44
  // (44100) as the rate at the end.
  Bytes cfg = {0, 0, 0x10, 0, 0, 16, 40, 10, 14, 2, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAC, 0x44};
  return box("alac", full(0, cfg));
}
Bytes esds(uint8_t object_type) {
  // Nested descriptors, each a tag, a length and a body. The outer lengths count what is nested:
  // tag 4 announces 13 bytes of its own plus the 4 of dsi, and tag 3 announces 3 + 15 + 4 = 22.
  // The bytes 12 10 are an AAC-LC set-up for 44100 Hz stereo.
  Bytes dsi = {5, 2, 0x12, 0x10};
  Bytes dcd = {4, 13 + 4, object_type, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes es = {3, uint8_t(3 + dcd.size() + dsi.size()), 0, 1, 0};
  return box("esds", full(0, cat({es, dcd, dsi})));
}

// A whole moov with one audio track whose sample table boxes are given.
Bytes moov_with(const Bytes& stbl_children, const Bytes& extra_trak_before = {}, bool mvhd_last = false,
                const Bytes& moov_extra = {}) {
  // The sound track has id 1 and timescale 44100 while the movie's timescale is 600, so a mix-up
  // of the two shows.
  Bytes trak = box("trak", cat({tkhd(1), box("mdia", cat({mdhd(44100, 0), hdlr("soun"),
                                                          box("minf", box("stbl", stbl_children))}))}));
  if (mvhd_last) return box("moov", cat({extra_trak_before, trak, mvhd(600), moov_extra}));
  return box("moov", cat({mvhd(600), extra_trak_before, trak, moov_extra}));
}

// Sample i is 100 + i bytes long and chunk c, counted from 0, starts at 1000 * (c + 1), so a wrong
// chunk or order shows in the offsets. Nothing checks samples against chunks * per_chunk, which
// RefusedMovies uses to ask for too many. stsd has to stay first because a later test cuts it off
// the front.
Bytes simple_tables(uint32_t samples, uint32_t chunks, uint32_t per_chunk) {
  Bytes stsz = words({0, 0, samples});
  for (uint32_t i = 0; i < samples; ++i) put32(stsz, 100 + i);
  Bytes stco = words({0, chunks});
  for (uint32_t i = 0; i < chunks; ++i) put32(stco, 1000 * (i + 1));
  return cat({stsd(sample_entry("alac", 0, alac_box())), box("stts", words({0, 1, samples, 4096})),
              box("stsc", words({0, 1, 1, per_chunk, 1})), box("stsz", stsz), box("stco", stco)});
}

// Parses a moov box (header included) as the decoder hands it over: payload only.
bool parse(const Bytes& moov_box, Mp4Track* t, const char** reason) {
  return mp4_parse_moov(moov_box.data() + 8, moov_box.size() - 8, t, reason);
}

struct Packet {
  uint64_t pos;
  uint32_t size;
};

std::vector<Packet> ffprobe_packets(const std::string& file) {
  std::string out = file + ".packets";
  std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of csv=p=0 " + file +
                    " > " + out;
  std::vector<Packet> v;
  if (std::system(cmd.c_str()) != 0) return v;
  std::istringstream in(testsupport::read_text(out));
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long size = 0, pos = 0;
    // ffprobe prints fields in its own order, size before pos, whatever order the request names.
    if (std::sscanf(line.c_str(), "%llu,%llu", &size, &pos) == 2) v.push_back({pos, uint32_t(size)});
  }
  return v;
}

// The payloads of every top-level box of a type, with their start offsets.
std::vector<std::pair<uint64_t, Bytes>> top_boxes(const std::string& file, const char* type) {
  std::string s = testsupport::read_text(file);
  std::vector<std::pair<uint64_t, Bytes>> out;
  size_t pos = 0;
  while (pos + 8 <= s.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + pos);
    uint64_t size = (uint64_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    size_t header = 8;
    // Size 1 means the real size follows as 64 bits, which makes the header 16 bytes; size 0 means
    // the box runs to the end of the file.
    if (size == 1) {
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | p[8 + i];
      header = 16;
    }
    if (size == 0) size = s.size() - pos;
    // A size below the header would give a range that ends before it begins, and one past the end
    // would read beyond the file.
    if (size < header || pos + size > s.size()) break;
    if (std::memcmp(p + 4, type, 4) == 0) out.push_back({pos, Bytes(p + header, p + size)});
    pos += size;
  }
  return out;
}

}  // namespace

TEST(Mp4Index, FilesFromFfmpeg) {
  testsupport::TempDir t;
  struct Case {
    const char* name;
    const char* options;
    uint32_t codec;
  } cases[] = {
      {"alac.m4a", "-c:a alac -sample_fmt s16p", MP4_CODEC_ALAC},
      {"aac-faststart.m4a", "-c:a aac -b:a 128k -movflags +faststart", MP4_CODEC_AAC},
      {"alac24.mp4", "-c:a alac -sample_fmt s32p", MP4_CODEC_ALAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = t.file(c.name);
    std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=500:duration=3 -ac 2 ") + c.options +
                      " " + file;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto moovs = top_boxes(file, "moov");
    ASSERT_EQ(moovs.size(), 1u);
    Mp4Track tr;
    const char* reason = nullptr;
    ASSERT_TRUE(mp4_parse_moov(moovs[0].second.data(), moovs[0].second.size(), &tr, &reason)) << reason;
    EXPECT_EQ(tr.table.codec, c.codec);
    EXPECT_EQ(tr.table.timescale, 44100u);
    EXPECT_NE(tr.table.movie_timescale, 0u);
    EXPECT_FALSE(tr.fragmented);
    auto packets = ffprobe_packets(file);
    ASSERT_EQ(tr.table.sample_count, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      // A size is read straight from its table, but an offset is the chunk's start plus the sizes
      // before it in the chunk, so this also checks how samples are spread over chunks.
      ASSERT_EQ(tr.table.offsets[i], packets[i].pos) << i;
      ASSERT_EQ(tr.table.sizes[i], packets[i].size) << i;
    }
    EXPECT_GT(tr.table.run_count, 0u);
    if (c.codec == MP4_CODEC_AAC) {
      uint32_t ot, rate, ch;
      ASSERT_TRUE(aac_parse_asc(tr.table.config, size_t(tr.table.config_length), &ot, &rate, &ch));
      EXPECT_EQ(ot, 2u);
      EXPECT_EQ(rate, 44100u);
      EXPECT_EQ(ch, 2u);
      EXPECT_TRUE(tr.edit_present);  // ffmpeg marks the encoder delay with an edit
      EXPECT_EQ(tr.edit_media_time, 1024u);
    } else {
      EXPECT_EQ(tr.table.config_length, 24u);
    }
    mp4_clear_track(&tr);
  }
}

TEST(Mp4Index, FragmentedFileFromFfmpeg) {
  testsupport::TempDir t;
  std::string file = t.file("frag.mp4");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=500:duration=3 -c:a aac "
                         "-movflags frag_keyframe+empty_moov -frag_duration 500000 " + file).c_str()), 0);
  auto moovs = top_boxes(file, "moov");
  ASSERT_EQ(moovs.size(), 1u);
  Mp4Track tr;
  const char* reason = nullptr;
  ASSERT_TRUE(mp4_parse_moov(moovs[0].second.data(), moovs[0].second.size(), &tr, &reason)) << reason;
  EXPECT_TRUE(tr.fragmented);
  std::vector<Mp4FragmentSample> list(65536);
  std::vector<Packet> got;
  auto moofs = top_boxes(file, "moof");
  ASSERT_GT(moofs.size(), 1u);
  for (const auto& [start, payload] : moofs) {
    // The moof's place in the file goes along because a fragment's data offsets can count from it;
    // the track from the moov supplies the id and the defaults.
    int32_t n = mp4_parse_fragment(payload.data(), payload.size(), start, &tr, list.data(), 65536);
    ASSERT_GT(n, 0);
    for (int32_t i = 0; i < n; ++i) got.push_back({list[i].offset, list[i].size});
  }
  auto packets = ffprobe_packets(file);
  ASSERT_EQ(got.size(), packets.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].pos, packets[i].pos) << i;
    EXPECT_EQ(got[i].size, packets[i].size) << i;
  }
  mp4_clear_track(&tr);
}

TEST(Mp4Index, RefusedMovies) {
  Bytes good_tables = simple_tables(25, 3, 10);
  // Reasons are compared word for word. The codec cases carry an stsd but no tables, so the codec
  // has to be judged before sizes and chunks are missed, and with both of those absent it is the
  // sizes that are named. 35 samples against 3 * 10 places is 5 too many; 0x3FFFFFF samples of 100
  // bytes would come to about 6.7 GB.
  struct Case {
    const char* name;
    Bytes moov;
    const char* reason;
  } cases[] = {
      {"encrypted", moov_with({stsd(sample_entry("enca", 0, esds(0x40)))}), "encrypted (DRM) audio"},
      {"mp3 in mp4", moov_with({stsd(sample_entry("mp4a", 0, esds(0x6B)))}), "MP3 in MP4 is not supported"},
      {"other object type", moov_with({stsd(sample_entry("mp4a", 0, esds(0x21)))}), "not AAC"},
      {"opus", moov_with({stsd(sample_entry("Opus", 0, {}))}), "not AAC or ALAC"},
      {"no codec set-up", moov_with({stsd(sample_entry("mp4a", 0, {}))}), "no codec set-up in the sample entry"},
      {"empty stsd", moov_with({box("stsd", full(0, words({0})))}), "stsd: no sample entry"},
      {"too few samples in chunks", moov_with(simple_tables(35, 3, 10)), "chunk tables cover fewer samples than stsz"},
      {"no chunk tables",
       moov_with(cat({stsd(sample_entry("alac", 0, alac_box())), box("stsz", words({0, 0, 1, 10}))})), "no chunk tables"},
      {"no sizes", moov_with({stsd(sample_entry("alac", 0, alac_box()))}), "no sample sizes"},
      {"stsz shorter than its count",
       moov_with(cat({stsd(sample_entry("alac", 0, alac_box())), box("stsz", words({0, 0, 1000, 1}))})), "stsz: bad"},
      {"common size claiming far more samples than the file could hold",
       moov_with(cat({stsd(sample_entry("alac", 0, alac_box())), box("stsz", words({0, 100, 0x3FFFFFF}))})), "stsz: bad"},
      {"video only",
       box("moov", cat({mvhd(600), box("trak", cat({tkhd(1), box("mdia", cat({mdhd(600, 0), hdlr("vide")}))}))})),
       "no audio track"},
  };
  for (auto& c : cases) {
    Mp4Track tr;
    const char* reason = nullptr;
    EXPECT_FALSE(parse(c.moov, &tr, &reason)) << c.name;
    ASSERT_NE(reason, nullptr) << c.name;
    EXPECT_STREQ(reason, c.reason) << c.name;
  }
}

TEST(Mp4Index, LayoutsFfmpegNeverWrites) {
  const char* reason = nullptr;
  Mp4Track tr;

  // One stsc entry of 10 samples per chunk over 3 chunks covers 25 samples.
  ASSERT_TRUE(parse(moov_with(simple_tables(25, 3, 10)), &tr, &reason)) << reason;
  ASSERT_EQ(tr.table.sample_count, 25u);
  EXPECT_EQ(tr.table.offsets[0], 1000u);
  EXPECT_EQ(tr.table.offsets[1], 1100u);
  EXPECT_EQ(tr.table.offsets[10], 2000u);
  // The third chunk has room for 10 samples but holds 5. Sample 24 is the last of them, behind
  // samples 20 to 23, at 3486.
  EXPECT_EQ(tr.table.offsets[24], 3000u + 120 + 121 + 122 + 123);
  mp4_clear_track(&tr);

  // mvhd after the trak, a video track first, QuickTime sound descriptions v1 and v2
  // with the set-up inside a wave box.
  Bytes video = box("trak", cat({tkhd(9), box("mdia", cat({mdhd(600, 0), hdlr("vide")}))}));
  for (uint32_t version : {1u, 2u}) {
    Bytes tables = simple_tables(4, 1, 4);
    // Here the esds lies one level deeper than in a plain entry, behind a frma box that the parser
    // has to step over.
    Bytes entry = sample_entry("mp4a", version, box("wave", cat({box("frma", {'m', 'p', '4', 'a'}), esds(0x40)})));
    // Swaps the ALAC stsd at the front of simple_tables() for this entry; the one built here
    // serves only for its length.
    Bytes stbl = cat({stsd(entry), Bytes(tables.begin() + stsd(sample_entry("alac", 0, alac_box())).size(), tables.end())});
    ASSERT_TRUE(parse(moov_with(stbl, video, true), &tr, &reason)) << reason;
    EXPECT_EQ(tr.table.codec, MP4_CODEC_AAC);
    EXPECT_EQ(tr.table.movie_timescale, 600u);
    // The video track has id 9, so 1 shows that it was passed over.
    EXPECT_EQ(tr.track_id, 1u);
    mp4_clear_track(&tr);
  }

  // stz2 with 4-bit fields: two sizes a byte, high nibble first.
  Bytes stz2 = cat({full(0, {0, 0, 0, 4}), words({3}), Bytes{0x5A, 0x70}});
  Bytes tables = cat({stsd(sample_entry("alac", 0, alac_box())), box("stz2", stz2),
                      box("stsc", words({0, 1, 1, 3, 1})), box("stco", words({0, 1, 500}))});
  ASSERT_TRUE(parse(moov_with(tables), &tr, &reason)) << reason;
  // Three 4-bit sizes fill one and a half bytes; the last nibble is padding and must not count as
  // a sample. Sample 2 then starts at 500 + 5 + 10.
  ASSERT_EQ(tr.table.sample_count, 3u);
  EXPECT_EQ(tr.table.sizes[0], 5u);
  EXPECT_EQ(tr.table.sizes[1], 10u);
  EXPECT_EQ(tr.table.sizes[2], 7u);
  EXPECT_EQ(tr.table.offsets[2], 515u);
  mp4_clear_track(&tr);
}

TEST(Mp4Index, GaplessValues) {
  // The iTunSMPB text as iTunes writes it, inside an ilst-style atom.
  const char text[] = " 00000000 00000840 000002A0 0000000000A8A0E0 00000000 00000000";
  Bytes data;
  // 16 is the 8-byte header plus the two words written below; the - 1 leaves out the string's
  // closing zero.
  put32(data, uint32_t(16 + sizeof text - 1));
  for (char c : std::string("data")) data.push_back(uint8_t(c));
  put32(data, 1);
  put32(data, 0);
  data.insert(data.end(), text, text + sizeof text - 1);
  Bytes meta = box("udta", box("----", cat({box("name", cat({full(0, {}), Bytes{'i', 'T', 'u', 'n', 'S', 'M', 'P', 'B'}})), data})));
  Mp4Track tr;
  const char* reason = nullptr;
  ASSERT_TRUE(parse(moov_with(simple_tables(4, 1, 4), {}, false, meta), &tr, &reason)) << reason;
  EXPECT_TRUE(tr.smpb_present);
  // The fields are hexadecimal: 840 is 2112, 2A0 is 672 and A8A0E0 is 11051232. The zero field in
  // front has to be skipped.
  EXPECT_EQ(tr.encoder_delay, 2112u);
  EXPECT_EQ(tr.padding, 672u);
  EXPECT_EQ(tr.full_length, 11051232u);
  mp4_clear_track(&tr);
}

TEST(Mp4Index, Fragments) {
  // Filled by hand in place of a parsed moov. With default_size 0, sizes must come from the
  // fragment.
  Mp4Track tr{};
  tr.track_id = 1;
  tr.default_duration = 1024;
  tr.default_size = 0;
  std::vector<Mp4FragmentSample> list(8);
  // Two runs: the second has no data offset and follows the first.
  Bytes tfhd = box("tfhd", full(0x000010, words({1, 300})));  // default size 300
  Bytes run1 = box("trun", full(0x000201, words({2, 100, 200, 250})));  // data offset, sizes
  Bytes run2 = box("trun", full(0x000000, words({2})));                 // defaults only
  Bytes moof = box("traf", cat({tfhd, run1, run2}));
  int32_t n = mp4_parse_fragment(moof.data(), moof.size(), 5000, &tr, list.data(), 8);
  ASSERT_EQ(n, 4);
  // 5000 for the moof plus the run's offset of 100. The second run starts where the first ends, at
  // 5300 + 250, and takes its size of 300 from tfhd and its duration from the track.
  EXPECT_EQ(list[0].offset, 5100u);
  EXPECT_EQ(list[0].size, 200u);
  EXPECT_EQ(list[1].offset, 5300u);
  EXPECT_EQ(list[2].offset, 5550u);
  EXPECT_EQ(list[2].size, 300u);
  EXPECT_EQ(list[3].offset, 5850u);
  EXPECT_EQ(list[3].duration, 1024u);

  // A sample size of 0 makes the fragment malformed; a run that does not fit too.
  Bytes zero = box("traf", cat({box("tfhd", full(0, words({1}))), box("trun", full(0, words({1})))}));
  // Run, tfhd and track all leave the size open here, so it comes out as 0.
  EXPECT_EQ(mp4_parse_fragment(zero.data(), zero.size(), 0, &tr, list.data(), 8), -1);
  Bytes short_run = box("traf", cat({tfhd, box("trun", full(0x000200, words({1000, 1})))}));
  EXPECT_EQ(mp4_parse_fragment(short_run.data(), short_run.size(), 0, &tr, list.data(), 8), -1);

  // A damaged run of defaults claiming 2^32-1 samples fills the list and ends at once.
  Bytes huge = box("traf", cat({tfhd, box("trun", full(0x000001, words({0xFFFFFFFF, 100}))), run2}));
  n = mp4_parse_fragment(huge.data(), huge.size(), 5000, &tr, list.data(), 8);
  // The 8 places in the list set the end, not the claimed count, and run2 adds nothing after that.
  // A list with no places gives 0 rather than -1.
  ASSERT_EQ(n, 8);
  EXPECT_EQ(list[7].offset, 5100u + 7 * 300);
  EXPECT_EQ(mp4_parse_fragment(huge.data(), huge.size(), 5000, &tr, list.data(), 0), 0);
}

TEST(Mp4Index, AudioSpecificConfig) {
  // The config is read bit by bit: 5 for the object type, 4 for the rate index, 4 for the
  // channels. 12 10 gives 2, 4 and 2, and index 4 is 44100 Hz. Type 31 is an escape to 32 plus 6
  // more bits, in F8 E0 32 + 7 = 39. Index 15 is followed by the rate itself in 24 bits. The lone
  // 12 has 8 of the 13 bits needed.
  struct Case { Bytes asc; bool ok; uint32_t ot, rate, ch; } cases[] = {
      {{0x12, 0x10}, true, 2, 44100, 2},
      {{0x11, 0x90}, true, 2, 48000, 2},
      {{0x2B, 0x92, 0x08, 0x00}, true, 5, 22050, 2},   // HE-AAC gives its core rate
      {{0xF8, 0xE0, 0x00}, true, 39, 96000, 0},         // escaped object type
      {{0x17, 0x80, 0x56, 0x22, 0x10}, true, 2, 44100, 2},  // explicit 24-bit rate
      {{0x16, 0x90}, false, 0, 0, 0},                    // frequency index 13
      {{0x12}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t ot = 0, rate = 0, ch = 0;
    ASSERT_EQ(aac_parse_asc(c.asc.data(), c.asc.size(), &ot, &rate, &ch), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ot, c.ot);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(ch, c.ch);
  }
}

TEST(Mp4Index, SampleTimes) {
  // Samples 0 to 2 last 1024 and samples 3 and 4 last 500, so sample 5 is the first beyond the
  // runs, at 3 * 1024 + 2 * 500 = 4072.
  Mp4SttsRun runs[] = {{3, 1024}, {2, 500}};
  Mp4SampleTable t{};
  t.runs = runs;
  t.run_count = 2;
  EXPECT_EQ(mp4_sample_time(&t, 0), 0u);
  EXPECT_EQ(mp4_sample_time(&t, 3), 3072u);
  EXPECT_EQ(mp4_sample_time(&t, 5), 4072u);
  EXPECT_EQ(mp4_sample_time(&t, 7), 5072u);  // beyond the last run: its duration goes on
  EXPECT_EQ(mp4_sample_duration(&t, 2), 1024u);
  EXPECT_EQ(mp4_sample_duration(&t, 4), 500u);
  EXPECT_EQ(mp4_sample_duration(&t, 99), 500u);
  t.run_count = 0;
  // Without runs there is no last duration to go on with, so the answer is 0.
  EXPECT_EQ(mp4_sample_duration(&t, 0), 0u);
}
