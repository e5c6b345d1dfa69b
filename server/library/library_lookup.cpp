/*
 * Answers small questions about entries and file extensions, with null, kAudioNone or an empty
 * text for what is unknown.
 */
#include "server/library/library_index.h"

namespace library {

// The result points into the index, so the caller must keep that snapshot alive while using it.
const LibraryEntry* find_track(const Index& index, uint64_t id) {
  auto it = index.entries.find(id);
  return it == index.entries.end() ? nullptr : &it->second;
}

// Matches exactly: "FLAC" or ".flac" gives kAudioNone.
uint32_t audio_type_from_extension(const std::string& ext) {
  if (ext == "wav") return kAudioWav;
  if (ext == "flac") return kAudioFlac;
  if (ext == "aif" || ext == "aiff" || ext == "aifc") return kAudioAiff;
  if (ext == "dsf") return kAudioDsf;
  if (ext == "dff") return kAudioDsdiff;
  if (ext == "mp3") return kAudioMp3;
  if (ext == "m4a") return kAudioMp4;
  return kAudioNone;
}

std::string image_mime_type(const std::string& ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  return {};
}

}  // namespace library
