#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "renderer/pipeline/decoder_ops.h"

// Decoder letters.
constexpr char kDecoderFlac = 'f';
constexpr char kDecoderPcm = 'p';
constexpr char kDecoderDsd = 'd';
constexpr char kDecoderMp3 = 'm';
constexpr char kDecoderOgg = 'o';
constexpr char kDecoderMp4 = 'a';
// Sub-kinds: FLAC inside Ogg; MP4 container; raw ADTS AAC.
constexpr char kSubOggFlac = 'o';
constexpr char kSubMp4Container = 'm';
constexpr char kSubAdts = 'a';

struct DecoderChoice {
  char letter = 0;
  char sub_kind = 0;
  DecoderParams params{};  // url is set just before the decoder is selected
};

// Same decoder and parameters (the URL is not compared).
bool same_choice(const DecoderChoice& a, const DecoderChoice& b);

struct SniffResult {
  DecoderChoice choice;
  const char* text;  // "FLAC", "WAV", "AIFF", "Ogg Vorbis", "MP4", "DSD", "AAC", "MP3"
};

std::optional<DecoderChoice> type_from_content_type(const char* text);
std::optional<DecoderChoice> type_from_extension(const char* url);
std::optional<SniffResult> sniff_format(const uint8_t* bytes, size_t count);

// The first choice when the response header arrives: a fixed slot keeps its stored
// choice; else the server's type, the control point's type, then the URL's extension.
std::optional<DecoderChoice> choice_at_headers(bool decoder_fixed, const DecoderChoice& stored,
                                               const char* http_content_type,
                                               const char* slot_content_type, const char* uri);

// What the first bytes make of the type choice.
struct FirstBytesVerdict {
  enum Action { kKeep, kReopen, kUnsupported } action = kKeep;
  DecoderChoice choice;         // kReopen: the data's choice; kKeep: the type choice
  const char* data_text = nullptr;  // null when the data was not recognised
};

// The decision of the controller's data step: has_type_choice/type_choice from the header,
// decoder_fixed from the slot, available() tells which decoders are built in.
FirstBytesVerdict judge_first_bytes(const uint8_t* bytes, size_t count, bool has_type_choice,
                                    const DecoderChoice& type_choice, bool decoder_fixed,
                                    bool (*available)(char letter));

// The codec name shown in the status (at most 15 characters).
std::string codec_name_for(const DecoderChoice& choice, const char* data_text,
                           const char* http_content_type, const char* slot_content_type,
                           const char* uri);
