/*
 * Decides which decoder plays a stream, from a content type, a URL's extension or the first bytes
 * of the data. choice_at_headers settles on a declared source before any data is examined;
 * judge_first_bytes then holds that choice against sniff_format and keeps it, replaces it or gives
 * up. codec_name_for turns the outcome into a display name. The functions share no state, and
 * unrecognised input yields an empty optional, so the next source can be tried.
 */
#include "renderer/engine/decoder_choice.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "shared/text/ascii.h"

namespace {

constexpr size_t kMaxTypeText = 127;
constexpr size_t kMaxExtension = 7;

// At most `limit` bytes of the text, lower-cased.
std::string lower(const char* text, size_t limit) {
  // strnlen stops at the limit, so an extension can be passed with its query still attached. Null
  // gives an empty string, which matches no list below.
  return text ? ascii_lower(std::string(text, strnlen(text, limit))) : std::string();
}

bool contains_nocase(const char* text, const char* needle) {
  if (!text) return false;
  std::string t = lower(text, std::strlen(text));
  return t.find(needle) != std::string::npos;
}

DecoderChoice make(char letter, char sub = 0) {
  DecoderChoice c;
  c.letter = letter;
  c.sub_kind = sub;
  return c;
}

// "rate", "channels": the first occurrence, then any blanks and '=' characters, then digits.
long number_after(const std::string& text, const char* key, bool* found) {
  size_t at = text.find(key);
  *found = at != std::string::npos;
  if (!*found) return 0;
  size_t i = at + std::strlen(key);
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '=')) ++i;
  long v = 0;
  // The bound is tested before each digit: 99999999 still takes one more and becomes at most
  // 999999999, which fits a 32-bit long. A key without digits gives 0 with found set.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && v < 100000000)
    v = v * 10 + (text[i++] - '0');
  return v;
}

bool in(const std::string& s, std::initializer_list<const char*> list) {
  for (const char* x : list)
    if (s == x) return true;
  return false;
}

}  // namespace

bool same_choice(const DecoderChoice& a, const DecoderChoice& b) {
  const DecoderParams& x = a.params;
  const DecoderParams& y = b.params;
  // A field added to DecoderParams takes no part until it is listed here.
  return a.letter == b.letter && a.sub_kind == b.sub_kind &&
         x.bytes_per_sample == y.bytes_per_sample && x.sample_rate == y.sample_rate &&
         x.channels == y.channels && x.big_endian == y.big_endian && x.ogg_flac == y.ogg_flac &&
         x.adts_aac == y.adts_aac && x.kept_table_id == y.kept_table_id &&
         x.first_sample == y.first_sample;
}

std::optional<DecoderChoice> type_from_content_type(const char* text) {
  std::string t = lower(text, kMaxTypeText);
  // The parameters are cut from media but stay in t, where the L16 branch reads them.
  std::string media = t.substr(0, t.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();

  if (in(media, {"audio/flac", "audio/x-flac"})) return make(kDecoderFlac);
  if (in(media, {"audio/mpeg", "audio/mp3", "audio/x-mpeg", "audio/mpeg3", "audio/mpg",
                 "audio/x-mp3"}))
    return make(kDecoderMp3);
  if (in(media, {"audio/wav", "audio/x-wav", "audio/wave", "audio/vnd.wave"}))
    return make(kDecoderPcm);
  if (in(media, {"audio/aiff", "audio/x-aiff"})) {
    DecoderChoice c = make(kDecoderPcm);
    c.params.big_endian = 1;
    return c;
  }
  // Raw samples carry no header, so the type must describe them. "audio/L16;rate=48000;channels=1"
  // gives 2 bytes, 48000 Hz and one channel; a missing or zero rate becomes 44100, and any count
  // but 1 becomes 2.
  if (in(media, {"audio/l16", "audio/l24"})) {
    DecoderChoice c = make(kDecoderPcm);
    c.params.bytes_per_sample = media == "audio/l16" ? 2 : 3;
    c.params.big_endian = 1;
    bool found = false;
    long rate = number_after(t, "rate", &found);
    c.params.sample_rate = rate > 0 ? static_cast<uint32_t>(rate) : 44100;
    long ch = number_after(t, "channels", &found);
    c.params.channels = (found && ch == 1) ? 1 : 2;
    return c;
  }
  if (in(media, {"audio/ogg", "application/ogg", "audio/x-ogg", "application/x-ogg"}))
    return make(kDecoderOgg);
  if (in(media, {"audio/mp4", "audio/m4a", "audio/x-m4a", "audio/alac", "audio/x-alac",
                 "audio/x-mp4"}))
    return make(kDecoderMp4, kSubMp4Container);
  if (in(media, {"audio/aac", "audio/aacp", "audio/x-aac"})) {
    DecoderChoice c = make(kDecoderMp4, kSubAdts);
    c.params.adts_aac = 1;
    return c;
  }
  if (in(media, {"audio/dsf", "audio/x-dsf", "audio/dff", "audio/x-dff", "audio/dsd",
                 "audio/x-dsd"}))
    return make(kDecoderDsd);
  return std::nullopt;
}

std::optional<DecoderChoice> type_from_extension(const char* url) {
  if (!url) return std::nullopt;
  // A query may hold dots and slashes of its own, so the search ends before it:
  // "/music/song.FLAC?x=a.mp3" yields "flac".
  size_t end = std::strcspn(url, "?#");
  size_t dot = std::string::npos;
  for (size_t i = end; i-- > 0;) {
    // A slash met first means the last path segment has no dot; the one in "/v1.2/stream" does not
    // count.
    if (url[i] == '/') break;
    if (url[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot == std::string::npos) return std::nullopt;
  size_t len = end - dot - 1;
  if (len < 1 || len > kMaxExtension) return std::nullopt;
  std::string ext = lower(url + dot + 1, len);

  if (in(ext, {"flac", "flc", "fla"})) return make(kDecoderFlac);
  if (in(ext, {"mp3", "mp2"})) return make(kDecoderMp3);
  if (in(ext, {"wav", "wave"})) return make(kDecoderPcm);
  if (in(ext, {"aif", "aiff"})) {
    DecoderChoice c = make(kDecoderPcm);
    c.params.big_endian = 1;
    return c;
  }
  if (in(ext, {"ogg", "oga"})) return make(kDecoderOgg);
  if (in(ext, {"m4a", "mp4", "m4b"})) return make(kDecoderMp4, kSubMp4Container);
  if (ext == "aac") {
    DecoderChoice c = make(kDecoderMp4, kSubAdts);
    c.params.adts_aac = 1;
    return c;
  }
  if (in(ext, {"dsf", "dff"})) return make(kDecoderDsd);
  return std::nullopt;
}

std::optional<SniffResult> sniff_format(const uint8_t* b, size_t n) {
  // Does no bounds check: test first that n covers the offset plus the tag.
  auto at = [&](size_t off, const char* tag) {
    return std::memcmp(b + off, tag, std::strlen(tag)) == 0;
  };
  if (n > 3 && at(0, "fLaC")) return SniffResult{make(kDecoderFlac), "FLAC"};
  if (n > 11 && at(0, "RIFF") && at(8, "WAVE")) return SniffResult{make(kDecoderPcm), "WAV"};
  if (n > 11 && at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) {
    DecoderChoice c = make(kDecoderPcm);
    c.params.big_endian = 1;
    return SniffResult{c, "AIFF"};
  }
  if (n >= 4 && at(0, "OggS")) {
    // A first Ogg page with one segment has a 28-byte header, so its packet starts at byte 28. The
    // FLAC mark fills bytes 28 to 32, hence n > 32.
    if (n > 32 && b[28] == 0x7F && at(29, "FLAC")) {
      DecoderChoice c = make(kDecoderFlac, kSubOggFlac);
      c.params.ogg_flac = 1;
      return SniffResult{c, "FLAC"};
    }
    return SniffResult{make(kDecoderOgg), "Ogg Vorbis"};
  }
  if (n >= 8 && at(4, "ftyp")) return SniffResult{make(kDecoderMp4, kSubMp4Container), "MP4"};
  if (n < 2) return std::nullopt;
  if (n >= 4 && (at(0, "DSD ") || at(0, "FRM8"))) return SniffResult{make(kDecoderDsd), "DSD"};
  if (b[0] == 0xFF) {
    // The mask keeps sync and layer bits, the latter 0 in ADTS: 0xF1 & 0xF6 is 0xF0, so AAC, while
    // 0xFB gives 0xF2 and falls to the MP3 test. This test must come first, because 0xF1 would
    // pass that one too.
    if ((b[1] & 0xF6) == 0xF0) {
      DecoderChoice c = make(kDecoderMp4, kSubAdts);
      c.params.adts_aac = 1;
      return SniffResult{c, "AAC"};
    }
    if (b[1] >= 0xE0) return SniffResult{make(kDecoderMp3), "MP3"};
  }
  return std::nullopt;
}

std::optional<DecoderChoice> choice_at_headers(bool decoder_fixed, const DecoderChoice& stored,
                                               const char* http_content_type,
                                               const char* slot_content_type,
                                               const char* uri) {
  if (decoder_fixed) return stored;
  // An unknown or missing type yields no value, which passes the decision on to the next source.
  if (auto c = type_from_content_type(http_content_type)) return c;
  if (auto c = type_from_content_type(slot_content_type)) return c;
  return type_from_extension(uri);
}

// A fixed decoder with a type choice is kept whatever the data shows. Otherwise recognised data
// wins: declared audio/mpeg with data starting "fLaC" gives kReopen with the FLAC choice, or
// kUnsupported if that decoder is unavailable. Unrecognised data leaves an existing choice alone.
FirstBytesVerdict judge_first_bytes(const uint8_t* bytes, size_t count, bool has_type_choice,
                                    const DecoderChoice& type_choice, bool decoder_fixed,
                                    bool (*available)(char letter)) {
  FirstBytesVerdict v;
  std::optional<SniffResult> data = sniff_format(bytes, count);
  // An ID3 tag in front of unlabelled data: MPEG audio follows.
  if (!data && count >= 3 && std::memcmp(bytes, "ID3", 3) == 0 && !has_type_choice)
    data = SniffResult{make(kDecoderMp3), "MP3"};
  if (data) v.data_text = data->text;

  if (!decoder_fixed || !has_type_choice) {
    if (data) {
      // sub_kind counts too, since an MP4 container and raw ADTS share a letter.
      bool differs = !has_type_choice || data->choice.letter != type_choice.letter ||
                     data->choice.sub_kind != type_choice.sub_kind;
      if (differs) {
        v.choice = data->choice;
        v.action = (available && available(data->choice.letter)) ? FirstBytesVerdict::kReopen
                                                                 : FirstBytesVerdict::kUnsupported;
        return v;
      }
    } else if (!has_type_choice) {
      v.action = FirstBytesVerdict::kUnsupported;
      return v;
    }
  }
  v.action = FirstBytesVerdict::kKeep;
  v.choice = type_choice;
  return v;
}

std::string codec_name_for(const DecoderChoice& choice, const char* data_text,
                           const char* http_content_type, const char* slot_content_type,
                           const char* uri) {
  switch (choice.letter) {
    case kDecoderMp4: return choice.params.adts_aac ? "AAC" : "M4A";
    case kDecoderDsd: return "DSD";
    case kDecoderFlac: return "FLAC";
    case kDecoderMp3: return "MP3";
    case kDecoderOgg: return "Ogg Vorbis";
    case kDecoderPcm: break;
    default: return "";
  }
  if (data_text) return data_text;
  // The first source with a match decides, so the server's type outranks the URI. PCM alone gets
  // here, as its letter covers several formats.
  for (const char* t : {http_content_type, slot_content_type, uri}) {
    if (contains_nocase(t, "aif")) return "AIFF";
    if (contains_nocase(t, "audio/l16") || contains_nocase(t, "audio/l24")) return "LPCM";
    if (contains_nocase(t, "wav")) return "WAV";
  }
  return "WAV";
}
