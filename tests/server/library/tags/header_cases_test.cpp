/*
 * Runs hand-built images of each supported container through read_image() and compares the
 * resulting stream facts with figures worked out from the image. Every format has a table of
 * HeaderCase rows, mixing well-formed files with cut, contradictory and oversized ones, and
 * check() tests one row. Local builders such as aiff(), trak() and mp3_frame() add the parts that
 * byte_builder.h lacks. The last test covers type numbers with no reader and a path that does not
 * exist.
 */
#include <gtest/gtest.h>

#include "byte_builder.h"

using namespace tagtest;
using library::AudioFacts;

namespace {

struct HeaderCase {
  const char* name;
  Bytes image;
  // Selects the reader: 1 WAV, 2 FLAC, 3 AIFF, 4 DSF, 5 DSDIFF, 6 MP3, 7 MP4.
  uint32_t type;
  uint64_t claimed_size;  // 0: the image's size
  // When false, the columns below hold what was stored before the reader gave up. A WAV with rate
  // 0, for example, still reports 16 bits and 2 channels.
  bool ok;
  uint32_t rate;
  uint16_t bits, channels;
  double duration;
  uint32_t bytes_per_second;
  const char* codec;
};

// Uses only EXPECTs, so one run reports every wrong fact of a row, and the trace names the row.
void check(const HeaderCase& c) {
  SCOPED_TRACE(c.name);
  ReadResult r = read_image(c.image, c.type, c.claimed_size);
  EXPECT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.facts.sample_rate, c.rate);
  EXPECT_EQ(r.facts.bits_per_sample, c.bits);
  EXPECT_EQ(r.facts.channels, c.channels);
  EXPECT_NEAR(r.facts.duration_seconds, c.duration, 1e-6);
  EXPECT_EQ(r.facts.bytes_per_second, c.bytes_per_second);
  EXPECT_EQ(r.facts.codec, c.codec);
}

const Bytes kAudio4800(4800, '\x01');  // 0.025 s of 48 kHz stereo 16-bit

TEST(WavHeader, ChunkWalkSizesAndFormats) {
  Bytes fmt16 = riff_chunk("fmt ", fmt_payload(1, 2, 48000, 16));
  // Holds the RIFF size, data size and sample count as 64-bit values, then a table length. Only
  // the data size is filled in, so a duration can come from nowhere else.
  Bytes ds64 = riff_chunk("ds64", le(0, 8) + le(4800, 8) + le(0, 8) + le(0, 4));
  // Written by hand because riff_chunk() would store the true size; here the field says 0xFFFFFFFF
  // while 4800 bytes follow.
  Bytes huge_data = Bytes("data") + le(0xFFFFFFFF, 4) + kAudio4800;
  // Declares half the real data. Using it in a RIFF file would give 0.0125 s instead of the
  // expected 0.025 s.
  Bytes ds64_half = riff_chunk("ds64", le(0, 8) + le(2400, 8) + le(0, 8) + le(0, 4));
  // Durations are data bytes over the stored frame size and rate. In the extensible row, 7680
  // bytes in 8-byte frames at 96 kHz last 0.01 s, while the byte rate counts only the 3 valid
  // bytes of each sample. The row claiming 1 << 30 bytes is cut to the 2400 present, or 0.0125 s.
  const HeaderCase cases[] = {
      {"plain riff", wav_file("RIFF", fmt16 + riff_chunk("data", kAudio4800)), 1, 0, true, 48000, 16, 2, 0.025, 192000, ""},
      {"rf64 takes the data size from ds64", wav_file("RF64", ds64 + fmt16 + huge_data), 1, 0, true, 48000, 16, 2, 0.025, 192000, ""},
      {"bw64 is read as rf64", wav_file("BW64", ds64 + fmt16 + huge_data), 1, 0, true, 48000, 16, 2, 0.025, 192000, ""},
      {"riff with 0xFFFFFFFF data is cut at the file end", wav_file("RIFF", fmt16 + huge_data), 1, 0, true, 48000, 16, 2, 0.025, 192000, ""},
      {"riff keeps its own data size beside a ds64 chunk", wav_file("RIFF", ds64_half + fmt16 + huge_data), 1, 0, true, 48000, 16, 2, 0.025, 192000, ""},
      {"rf64 without ds64 has no duration", wav_file("RF64", fmt16 + huge_data), 1, 0, true, 48000, 16, 2, 0, 192000, ""},
      {"data claiming more than the file", wav_file("RIFF", fmt16 + Bytes("data") + le(1 << 30, 4) + Bytes(2400, '\0')), 1, 0, true, 48000, 16, 2, 0.0125, 192000, ""},
      {"extensible 24 valid bits in 32-bit containers",
       wav_file("RIFF", riff_chunk("fmt ", fmt_payload(0xFFFE, 2, 96000, 32, 24)) + riff_chunk("data", Bytes(7680, '\0'))), 1, 0, true, 96000, 24, 2, 0.01, 96000 * 2 * 3, ""},
      {"odd chunk is padded", wav_file("RIFF", riff_chunk("junk", "abc") + fmt16 + riff_chunk("data", kAudio4800)), 1, 0, true, 48000, 16, 2, 0.025, 192000, ""},
      {"fmt of 14 bytes fails", wav_file("RIFF", riff_chunk("fmt ", fmt_payload(1, 2, 48000, 16).substr(0, 14))), 1, 0, false, 0, 0, 0, 0, 0, ""},
      {"rate 0 fails", wav_file("RIFF", riff_chunk("fmt ", fmt_payload(1, 2, 0, 16))), 1, 0, false, 0, 16, 2, 0, 0, ""},
      {"not WAVE", Bytes("RIFF") + le(4, 4) + "AVI " + fmt16, 1, 0, false, 0, 0, 0, 0, 0, ""},
      {"unknown container", Bytes("RIFX") + le(4, 4) + "WAVE" + fmt16, 1, 0, false, 0, 0, 0, 0, 0, ""},
      {"chunk sizes past the end end the walk", wav_file("RIFF", Bytes("junk") + le(0xFFFFFFF0, 4) + fmt16), 1, 0, false, 0, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) check(c);
}

// rate80 is the rate as ten raw bytes of an 80-bit float, so a test can pass values that are not
// sensible rates. Chunks in before are placed ahead of COMM.
Bytes aiff(const char* form, uint16_t channels, uint32_t frames, uint16_t bits, const Bytes& rate80,
           const Bytes& before = {}) {
  Bytes comm = be(channels, 2) + be(frames, 4) + be(bits, 2) + rate80;
  // AIFC adds a compression type and an empty counted name, padded to an even length.
  if (std::string(form) == "AIFC") comm += "NONE" + Bytes(1, '\0') + Bytes(1, '\0');
  Bytes body = Bytes(form) + before + aiff_chunk("COMM", comm) + aiff_chunk("SSND", Bytes(16, '\0'));
  return Bytes("FORM") + be(body.size(), 4) + body;
}

TEST(AiffHeader, ExtendedRatesAndChunks) {
  // The exponent is biased by 16383, so 0x400E means 15 and the top 16 bits of the mantissa are
  // the rate itself: 0xAC44 is 44100. For 96000 the exponent is 16, which doubles 0xBB80, or
  // 48000.
  Bytes r44 = be(0x400E, 2) + be(0xAC44000000000000ULL, 8);
  Bytes r96 = be(0x400F, 2) + be(0xBB80000000000000ULL, 8);
  const HeaderCase cases[] = {
      {"44100", aiff("AIFF", 2, 44100, 16, r44), 3, 0, true, 44100, 16, 2, 1.0, 176400, ""},
      {"96000 aifc behind another chunk", aiff("AIFC", 2, 48000, 24, r96, aiff_chunk("FVER", be(0xA2805140, 4))), 3, 0, true, 96000, 24, 2, 0.5, 576000, ""},
      {"zero rate", aiff("AIFF", 1, 10, 16, Bytes(10, '\0')), 3, 0, false, 0, 16, 1, 0, 0, ""},
      // A hostile exponent would overflow the conversion; it reads as no rate.
      {"huge exponent", aiff("AIFF", 2, 10, 16, be(0x7FFE, 2) + be(0xFFFFFFFFFFFFFFFFULL, 8)), 3, 0, false, 0, 16, 2, 0, 0, ""},
      {"infinity", aiff("AIFF", 2, 10, 16, be(0x7FFF, 2) + be(0x8000000000000000ULL, 8)), 3, 0, false, 0, 16, 2, 0, 0, ""},
      {"no COMM", Bytes("FORM") + be(12, 4) + "AIFF" + aiff_chunk("SSND", "x"), 3, 0, false, 0, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) check(c);
  EXPECT_EQ(library::aiff_extended_rate(reinterpret_cast<const uint8_t*>(r44.data())), 44100u);
}

TEST(DsdHeaders, DsfAndDsdiff) {
  // 150 frames at 75 a second give the 2.0 s expected of the compressed file, whose length cannot
  // be told from its byte count.
  Bytes dst_payload = Bytes("FRTE") + be(8, 8) + be(150, 4) + be(75, 2);
  // The byte rate is rate / 8 * channels, also for the compressed file: 5644800 / 8 * 2 = 1411200.
  // A DSDIFF file without a sound chunk still reads, with duration 0, but one without PROP fails.
  const HeaderCase cases[] = {
      {"dsf stereo DSD64", dsf_file(2, 2822400, 2822400 * 2), 4, 0, true, 2822400, 1, 2, 2.0, 705600, ""},
      {"dsf bad fmt id", Bytes("DSD ") + Bytes(76, '\0'), 4, 0, false, 0, 0, 0, 0, 0, ""},
      {"dsf short", Bytes("DSD ") + Bytes(20, '\0'), 4, 0, false, 0, 0, 0, 0, 0, ""},
      {"dff with sound data", dff_file(2822400, 2, dff_chunk("DSD ", Bytes(705600, '\x69'))), 5, 0, true, 2822400, 1, 2, 1.0, 705600, ""},
      {"dff compressed: frames over frame rate", dff_file(5644800, 2, dff_chunk("DST ", dst_payload)), 5, 0, true, 5644800, 1, 2, 2.0, 1411200, ""},
      {"dff without sound chunk", dff_file(2822400, 6, {}), 5, 0, true, 2822400, 1, 6, 0, 2116800, ""},
      {"dff without PROP", Bytes("FRM8") + be(4, 8) + "DSD ", 5, 0, false, 0, 1, 0, 0, 0, ""},
  };
  for (const auto& c : cases) check(c);
}

// The zero bytes stand in for audio. Without front, the image has the same length whatever the
// arguments, so the cases can use plain.size() for the others.
Bytes flac_image(uint32_t rate, int ch, int bits, uint64_t samples, const Bytes& front = {}) {
  return front + "fLaC" + flac_block(0, flac_streaminfo(rate, ch, bits, samples), true) + Bytes(1000, '\0');
}

TEST(FlacHeader, StreamInfoAndLeadingId3) {
  Bytes plain = flac_image(96000, 2, 24, 192000);
  Bytes id3 = id3_tag(3, id3_frame(3, "TIT2", text(0, "x")));
  // Flag 0x10 announces a 10-byte footer that the tag's size does not count. A reader that skips
  // only header and size lands on "3DI" instead of "fLaC".
  Bytes footer_tag = id3_tag(4, id3_frame(4, "TIT2", text(0, "x")), 0x10) + Bytes("3DI") + Bytes(7, '\0');
  // The byte rate is the whole file, leading tag included, over the duration: 1042 / 2 = 521 for
  // the plain one. With no sample count there is no duration, and the figure becomes 48000 * 2 *
  // 2.
  const HeaderCase cases[] = {
      {"plain", plain, 2, 0, true, 96000, 24, 2, 2.0, static_cast<uint32_t>(plain.size() / 2), ""},
      {"behind id3v2", flac_image(44100, 1, 16, 441000, id3), 2, 0, true, 44100, 16, 1, 10.0, static_cast<uint32_t>((id3.size() + plain.size()) / 10), ""},
      {"behind id3v2 with footer", flac_image(44100, 2, 16, 44100, footer_tag), 2, 0, true, 44100, 16, 2, 1.0, static_cast<uint32_t>(footer_tag.size() + plain.size()), ""},
      {"no total samples: rate-based figure", flac_image(48000, 2, 16, 0), 2, 0, true, 48000, 16, 2, 0, 192000, ""},
      {"first block not STREAMINFO", Bytes("fLaC") + flac_block(4, Bytes(34, '\0'), true) + Bytes(10, '\0'), 2, 0, false, 0, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) check(c);
}

// One MPEG-1 Layer III frame header: 128 kbit/s, 44.1 kHz, stereo; 417 bytes a frame.
Bytes mp3_frame(const Bytes& inside = {}, uint8_t mode = 0x00) {
  Bytes f = Bytes("\xFF\xFB\x90", 3) + static_cast<char>(mode) + inside;
  // 144 * 128000 / 44100 is 417.96, cut to 417. Anything put inside must fit in the 413 bytes
  // after the header.
  f.resize(417, '\0');
  return f;
}

TEST(Mp3Header, SyncXingVbriAndEstimates) {
  Bytes frames;
  for (int i = 0; i < 10; ++i) frames += mp3_frame();
  // The 32 zero bytes are the side information of a stereo MPEG-1 frame, which the Xing tag
  // follows. Flag 1 says that a frame count comes next.
  Bytes xing = mp3_frame(Bytes(32, '\0') + "Xing" + be(1, 4) + be(100, 4));
  Bytes info0 = mp3_frame(Bytes(32, '\0') + "Info" + be(1, 4) + be(0, 4));
  Bytes vbri = mp3_frame(Bytes(32, '\0') + "VBRI" + Bytes(10, '\0') + be(50, 4));
  // A well-formed header, but 417 bytes further on there is a zero byte and no second header.
  Bytes false_sync = Bytes("\xFF\xFB\x90\x00", 4) + Bytes(20, '\x11');
  Bytes id3v1 = Bytes("TAG") + Bytes(125, '\0');
  // Ten frames of 417 bytes at 128 kbit/s, about 0.26 s. Rows with a leading Xing, Info or VBRI
  // frame have eleven, hence 4587 bytes.
  const double cbr10 = 4170.0 * 8 / 128000;
  const HeaderCase cases[] = {
      {"cbr estimate", frames, 6, 0, true, 44100, 0, 2, cbr10, 16000, ""},
      {"xing frame count", xing + frames, 6, 0, true, 44100, 0, 2, 100 * 1152 / 44100.0, static_cast<uint32_t>(4587 / (100 * 1152 / 44100.0)), ""},
      {"info with 0 frames: estimate", info0 + frames, 6, 0, true, 44100, 0, 2, 4587.0 * 8 / 128000, 16000, ""},
      {"vbri frame count", vbri + frames, 6, 0, true, 44100, 0, 2, 50 * 1152 / 44100.0, static_cast<uint32_t>(4587 / (50 * 1152 / 44100.0)), ""},
      {"false sync passed over", false_sync + frames, 6, 0, true, 44100, 0, 2, cbr10, 16000, ""},
      {"id3v1 bytes are not audio", frames + id3v1, 6, 0, true, 44100, 0, 2, cbr10, 16000, ""},
      {"behind id3v2", id3_tag(3, id3_frame(3, "TIT2", text(0, "t"))) + frames, 6, 0, true, 44100, 0, 2, cbr10, 16000, ""},
      {"mono", mp3_frame({}, 0xC0) + mp3_frame({}, 0xC0), 6, 0, true, 44100, 0, 1, 834.0 * 8 / 128000, 16000, ""},
      {"no frame", Bytes(5000, '\0'), 6, 0, false, 0, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) check(c);
}

// The rate fills the upper half of a 16.16 fixed-point field, so it cannot exceed 65535. The extra
// atoms follow the 28 fixed bytes.
Bytes sample_entry(const char* type, uint16_t channels, uint16_t bits, uint16_t rate, const Bytes& extra = {}) {
  Bytes e = Bytes(6, '\0') + be(1, 2) + Bytes(8, '\0') + be(channels, 2) + be(bits, 2) + be(0, 4) +
            be(rate, 2) + be(0, 2) + extra;
  return be(e.size() + 8, 4) + Bytes(type, 4) + e;
}
// Duration is counted in timescale units, so the defaults give 2500 / 1000 = 2.5 s, the length
// used throughout the MP4 cases.
Bytes trak(const char* handler, const Bytes& entry, uint32_t timescale = 1000, uint32_t duration = 2500) {
  Bytes hdlr = atom("hdlr", Bytes(8, '\0') + Bytes(handler, 4) + Bytes(12, '\0'));
  Bytes mdhd = atom("mdhd", Bytes(12, '\0') + be(timescale, 4) + be(duration, 4) + Bytes(4, '\0'));
  Bytes stsd = atom("stsd", be(0, 4) + be(1, 4) + entry);
  Bytes minf = atom("minf", atom("stbl", stsd));
  return atom("trak", atom("mdia", mdhd + hdlr + minf));
}
Bytes mp4(const Bytes& moov_payload, const Bytes& tail = Bytes(1000, '\0')) {
  return atom("ftyp", "M4A \0\0\0\0") + atom("moov", moov_payload) + atom("mdat", tail);
}

TEST(Mp4Header, SoundTrackAndSampleEntries) {
  // Says 24 bits and 96000 Hz where the enclosing entry says 16 and 48000, so the expected facts
  // show that the config takes precedence.
  Bytes alac_cfg = atom("alac", be(0, 4) + be(4096, 4) + Bytes(1, '\0') + Bytes(1, 24) + Bytes(3, '\0') +
                                    Bytes(1, 2) + Bytes(10, '\0') + be(96000, 4));
  Bytes aac = mp4(trak("soun", sample_entry("mp4a", 2, 16, 44100)));
  Bytes alac = mp4(trak("soun", sample_entry("alac", 2, 16, 48000, alac_cfg)));
  Bytes alac_bare = mp4(trak("soun", sample_entry("alac", 2, 16, 48000)));
  Bytes video_first = mp4(trak("vide", sample_entry("avc1", 0, 0, 0)) + trak("soun", sample_entry("mp4a", 1, 16, 32000)));
  // Declares a payload 8 bytes over 64 MiB. Its row claims a file of 0x5000000 bytes, 80 MiB, so
  // the atom fits the file and only the size limit can reject it.
  Bytes big = atom("ftyp", "M4A \0\0\0\0") + be(0x4000008 + 8, 4) + "moov" + Bytes(16, '\0');
  auto bps = [](const Bytes& f) { return static_cast<uint32_t>(f.size() / 2.5); };
  const HeaderCase cases[] = {
      {"aac", aac, 7, 0, true, 44100, 0, 2, 2.5, bps(aac), "AAC"},
      {"alac with its config", alac, 7, 0, true, 96000, 24, 2, 2.5, bps(alac), "ALAC"},
      {"alac without config keeps the entry", alac_bare, 7, 0, true, 48000, 16, 2, 2.5, bps(alac_bare), "ALAC"},
      {"video trak passed over", video_first, 7, 0, true, 32000, 0, 1, 2.5, bps(video_first), "AAC"},
      {"other codec named by its type", mp4(trak("soun", sample_entry("Opus", 2, 16, 48000))), 7, 0, true, 48000, 16, 2, 2.5, 0, "Opus"},
      {"only video", mp4(trak("vide", sample_entry("avc1", 0, 0, 0))), 7, 0, false, 0, 0, 0, 0, 0, ""},
      {"moov over 64 MiB", big, 7, 0x5000000, false, 0, 0, 0, 0, 0, ""},
      {"moov claimed past the file", atom("ftyp", "M4A ") + be(100000, 4) + "moov" + Bytes(50, '\0'), 7, 0, false, 0, 0, 0, 0, 0, ""},
      {"no moov", atom("ftyp", "M4A ") + atom("mdat", "x"), 7, 0, false, 0, 0, 0, 0, 0, ""},
  };
  // Rows are copied so that those built inline can get their byte rate from their own image. Only
  // successful rows with a 0 are filled in; failing rows must keep it.
  for (auto c : cases) {
    if (c.bytes_per_second == 0 && c.ok) c.bytes_per_second = bps(c.image);
    check(c);
  }
}

// 0 and 8 lie just outside the known types. The image would read as type 1 and the output must
// still be untouched, so it is the type alone that stops the read.
TEST(HeaderDispatch, UnknownTypesReadNothing) {
  Bytes wav = wav_file("RIFF", riff_chunk("fmt ", fmt_payload(1, 2, 48000, 16)));
  for (uint32_t type : {0u, 8u}) {
    ReadResult r = read_image(wav, type);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.facts, AudioFacts{});
    EXPECT_EQ(r.tags, library::TrackTags{});
  }
  library::AudioFacts f;
  library::TrackTags t;
  // A file that cannot be opened is an ordinary false, not an exception, even when the caller
  // passes a plausible size.
  EXPECT_FALSE(library::read_audio_header("/nonexistent/a.flac", 2, 100, f, t));
}

}  // namespace
