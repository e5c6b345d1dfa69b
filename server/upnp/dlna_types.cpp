/*
 * Turns audio-type codes into the strings players use to decide what they can play. The MIME type
 * and feature field meet in audio_protocol_info, which serves both single resources and the joined
 * source list, so the two agree.
 */
#include "server/upnp/dlna_types.h"

#include "server/library/library_index.h"

namespace {

// Byte-range seeking, no time seeking; streaming and background transfer, connection
// stalling, DLNA 1.5.
constexpr const char* kDlnaFeatures = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// The order control points see in SourceProtocolInfo.
constexpr uint32_t kSourceOrder[] = {library::kAudioFlac, library::kAudioWav,   library::kAudioAiff,
                                     library::kAudioDsf,  library::kAudioDsdiff, library::kAudioMp3,
                                     library::kAudioMp4};

}  // namespace

// A new type needs a case here and an entry in kSourceOrder, or it goes out as a plain byte stream
// and is not advertised.
std::string audio_mime_type(uint32_t code) {
  switch (code) {
    case library::kAudioWav: return "audio/wav";
    case library::kAudioFlac: return "audio/x-flac";
    case library::kAudioAiff: return "audio/x-aiff";
    case library::kAudioDsf: return "audio/x-dsf";
    case library::kAudioDsdiff: return "audio/x-dff";
    case library::kAudioMp3: return "audio/mpeg";
    case library::kAudioMp4: return "audio/mp4";
    default: return "application/octet-stream";
  }
}

std::string dlna_content_features(uint32_t code) {
  // Only MP3 carries a profile name, placed ahead of the shared flags.
  if (code == library::kAudioMp3) return std::string("DLNA.ORG_PN=MP3;") + kDlnaFeatures;
  return kDlnaFeatures;
}

std::string audio_protocol_info(uint32_t code) {
  return "http-get:*:" + audio_mime_type(code) + ":" + dlna_content_features(code);
}

std::string source_protocol_info() {
  std::string out;
  for (uint32_t code : kSourceOrder) {
    if (!out.empty()) out += ",";
    out += audio_protocol_info(code);
  }
  return out;
}
