/*
 * Checks that a track's two content type labels and its URI, weighed against its first bytes, lead
 * to the expected decoder and codec name. Small builders make the data, and a driver function
 * plays the engine's part: it takes a choice from the labels, lets the bytes judge it, and goes
 * round once more with the decoder fixed when they disagree. The outcome is compared with a table
 * row. Two further tests call the content type and extension parsers directly, with no stream data
 * involved.
 */
#include "renderer/engine/decoder_choice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
// The tag is copied without its terminator over 0x11 filler, and `at` plus its length must not
// exceed total: "ftyp" at 4 fills bytes 4 to 7 of 64.
std::vector<uint8_t> with_tag(const char* tag, size_t at, size_t total) {
  std::vector<uint8_t> b(total, 0x11);
  std::memcpy(b.data() + at, tag, std::strlen(tag));
  return b;
}

// Bytes 4 to 7, where a RIFF file holds its size, stay filler; only the two tags are real.
std::vector<uint8_t> riff_wave() {
  auto b = with_tag("RIFF", 0, 64);
  std::memcpy(b.data() + 8, "WAVE", 4);
  return b;
}
std::vector<uint8_t> form_aiff() {
  auto b = with_tag("FORM", 0, 64);
  std::memcpy(b.data() + 8, "AIFF", 4);
  return b;
}
std::vector<uint8_t> ogg(bool flac) {
  auto b = with_tag("OggS", 0, 64);
  if (flac) {
    // With one segment-table entry, an Ogg page's first packet starts at byte 28 (27 header bytes
    // plus one). Ogg FLAC opens that packet with 0x7F and "FLAC".
    b[28] = 0x7F;
    std::memcpy(b.data() + 29, "FLAC", 4);
  }
  return b;
}

bool all_built_in(char) { return true; }
// Stands for a build that lacks one decoder, so the same Ogg data that plays elsewhere must come
// out as unsupported.
bool no_vorbis(char letter) { return letter != kDecoderOgg; }

// What the engine ends up with: the header's choice, the first bytes' verdict, and, after
// a reopen, the second pass with the slot's decoder fixed.
struct Outcome {
  std::string action;  // "play", "reopen" (then play), "unsupported"
  char letter = 0;
  char sub_kind = 0;
  std::string codec;
  DecoderChoice choice;
};

Outcome run(const char* http, const char* cp, const char* uri, const std::vector<uint8_t>& data,
            bool (*available)(char)) {
  Outcome out;
  bool fixed = false;
  DecoderChoice stored;
  // Two passes are enough: the first may ask for a reopen, the second runs with the decoder fixed
  // and has to settle.
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<DecoderChoice> c = choice_at_headers(fixed, stored, http, cp, uri);
    // A decoder that is not available counts as no choice at all, so the bytes are then judged
    // against a default DecoderChoice.
    bool has = c && available(c->letter);
    DecoderChoice type = has ? *c : DecoderChoice{};
    FirstBytesVerdict v = judge_first_bytes(data.data(), data.size(), has, type, fixed, available);
    if (v.action == FirstBytesVerdict::kUnsupported) {
      out.action = "unsupported";
      return out;
    }
    if (v.action == FirstBytesVerdict::kReopen) {
      EXPECT_EQ(pass, 0) << "a second contradiction must not reopen again";
      out.action = "reopen";
      fixed = true;
      // The verdict's choice replaces what the labels said; the next pass hands it back to
      // choice_at_headers with fixed set.
      stored = v.choice;
      continue;
    }
    // After a reopen the action is already set and must stay "reopen", although this pass plays.
    if (out.action.empty()) out.action = "play";
    out.letter = type.letter;
    out.sub_kind = type.sub_kind;
    out.choice = type;
    out.codec = codec_name_for(type, v.data_text, http, cp, uri);
    return out;
  }
  return out;
}

TEST(DecoderChoice, LabelsAndFirstBytesGiveTheDecoderAndCodecName) {
  // For example, audio/mpeg with "fLaC" data first picks 'm', is contradicted, and ends as
  // "reopen" with 'f'. application/octet-stream names no decoder, so the second label decides. A
  // lone "f" under audio/flac is too short to contradict the label and plays.
  struct Case {
    const char* http;
    const char* cp;
    const char* uri;
    std::vector<uint8_t> data;
    bool (*available)(char);
    const char* action;
    char letter, sub_kind;
    const char* codec;
  } cases[] = {
      {"audio/mpeg", "", "http://h/a", bytes("fLaC\x01\x02\x03\x04"), all_built_in, "reopen", 'f', 0, "FLAC"},
      {"application/octet-stream", "audio/x-flac", "http://h/a", bytes("fLaC...."), all_built_in, "play", 'f', 0, "FLAC"},
      {"", "", "http://h/track", riff_wave(), all_built_in, "reopen", 'p', 0, "WAV"},
      {"", "", "http://h/track", bytes("ID3\x04\x00\x00"), all_built_in, "reopen", 'm', 0, "MP3"},
      {"audio/mpeg", "", "http://h/a", bytes("ID3\x04\x00\x00"), all_built_in, "play", 'm', 0, "MP3"},
      {"audio/mp4", "", "http://h/a.m4a", bytes("\xFF\xF1\x50\x80"), all_built_in, "reopen", 'a', 'a', "AAC"},
      {"audio/mp4", "", "http://h/a.m4a", with_tag("ftyp", 4, 64), all_built_in, "play", 'a', 'm', "M4A"},
      {"audio/L24;rate=96000;channels=6", "", "http://h/x", bytes("\x01\x02\x03\x04\x05"), all_built_in, "play", 'p', 0, "LPCM"},
      {"", "", "http://h/a.FLAC?sig=1.2", bytes("fLaC...."), all_built_in, "play", 'f', 0, "FLAC"},
      {"", "", "http://h/a.tar.gz", bytes("\x1f\x8b\x08\x00"), all_built_in, "unsupported", 0, 0, ""},
      {"audio/flac", "", "http://h/a", bytes("f"), all_built_in, "play", 'f', 0, "FLAC"},
      {"audio/flac", "", "http://h/a.flac", ogg(true), all_built_in, "reopen", 'f', 'o', "FLAC"},
      {"audio/ogg", "", "http://h/a.ogg", ogg(false), all_built_in, "play", 'o', 0, "Ogg Vorbis"},
      {"audio/x-aiff", "", "http://h/a", form_aiff(), all_built_in, "play", 'p', 0, "AIFF"},
      {"", "audio/x-aiff", "http://h/a", bytes("\x00\x00\x00\x00"), all_built_in, "play", 'p', 0, "AIFF"},
      {"audio/wav", "", "http://h/a.aif", bytes("\x00\x00\x00\x00"), all_built_in, "play", 'p', 0, "WAV"},
      {"audio/dsf", "", "http://h/a", with_tag("DSD ", 0, 64), all_built_in, "play", 'd', 0, "DSD"},
      {"", "", "http://h/a.dff", with_tag("FRM8", 0, 64), all_built_in, "play", 'd', 0, "DSD"},
      {"audio/x-mpeg", "", "http://h/a", bytes("\xFF\xFB\x90\x00"), all_built_in, "play", 'm', 0, "MP3"},
      {"audio/aac", "", "http://h/a", bytes("\xFF\xF1\x50\x80"), all_built_in, "play", 'a', 'a', "AAC"},
      {"", "", "http://h/a.ogg", ogg(false), no_vorbis, "unsupported", 0, 0, ""},
      {"", "", "http://h/a", bytes("\x00"), all_built_in, "unsupported", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.http) + " | " + c.cp + " | " + c.uri);
    Outcome o = run(c.http, c.cp, c.uri, c.data, c.available);
    EXPECT_EQ(o.action, c.action);
    // An unsupported outcome never gets a letter or codec name, so there is nothing more to
    // compare.
    if (o.action == "unsupported") continue;
    EXPECT_EQ(o.letter, c.letter);
    EXPECT_EQ(o.sub_kind, c.sub_kind);
    EXPECT_EQ(o.codec, c.codec);
  }
}

// The number after L is bits per sample, so L24 gives 3 bytes. A missing or zero rate becomes
// 44100, missing channels become 2, and 6 channels are cut to 2. Letter case and spaces around the
// separators do not matter.
TEST(DecoderChoice, RawPcmParametersComeFromTheContentType) {
  struct Case {
    const char* type;
    uint32_t bytes_per_sample, rate, channels;
  } cases[] = {
      {"audio/L16;rate=48000;channels=1", 2, 48000, 1},
      {"audio/L24;rate=96000;channels=6", 3, 96000, 2},
      {"AUDIO/L16", 2, 44100, 2},
      {"audio/l16; rate = 0", 2, 44100, 2},
      {"audio/L24 ;channels=1;rate=88200", 3, 88200, 1},
  };
  for (const Case& c : cases) {
    std::optional<DecoderChoice> d = type_from_content_type(c.type);
    ASSERT_TRUE(d) << c.type;
    EXPECT_EQ(d->letter, kDecoderPcm);
    EXPECT_EQ(d->params.bytes_per_sample, c.bytes_per_sample) << c.type;
    EXPECT_EQ(d->params.sample_rate, c.rate) << c.type;
    EXPECT_EQ(d->params.channels, c.channels) << c.type;
    EXPECT_EQ(d->params.big_endian, 1) << c.type;
  }
  EXPECT_EQ(type_from_content_type("audio/x-aiff")->params.big_endian, 1);
  // The whole type name has to match, not just its beginning.
  EXPECT_FALSE(type_from_content_type("audio/flacx"));
  EXPECT_EQ(type_from_content_type("audio/flac ; q=1")->letter, kDecoderFlac);
}

// Query and fragment are cut off first, so "a.FLAC?x=y.mp3" gives 'f'. Dots in the host or in a
// folder name do not count, and "a.tar.gz" is looked up by "gz" alone.
TEST(DecoderChoice, ExtensionsAreReadFromTheLastPathSegmentOnly) {
  struct Case {
    const char* url;
    char letter;
  } cases[] = {
      {"http://h/a.FLAC?x=y.mp3", 'f'}, {"http://h/a.mp3#frag.wav", 'm'},
      {"http://h/a.tar.gz", 0},         {"http://h/a.abcdefgh", 0},  // 8 characters
      {"http://h.flac/track", 0},       {"http://h/dir.wav/track", 0},
      {"http://h/a.", 0},               {"http://h/a.aiff", 'p'},
      {"http://h/a.m4b", 'a'},          {"http://h/a.dsf", 'd'},
  };
  for (const Case& c : cases) {
    std::optional<DecoderChoice> d = type_from_extension(c.url);
    // An empty result is shown as 0, the table's mark for an extension that names no decoder.
    EXPECT_EQ(d ? d->letter : 0, c.letter) << c.url;
  }
  EXPECT_EQ(type_from_extension("http://h/a.aac")->params.adts_aac, 1);
}

}  // namespace
