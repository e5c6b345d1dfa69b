#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/audio_endpoints/audio_endpoints.h"

namespace platform::audio {

// A WAV file (WAVE_FORMAT_EXTENSIBLE, two channels) that grows as audio is appended.
// The header's sizes are brought up to date after every append, so the file is
// readable at any moment, also when the process ends abruptly.
class WavCapture {
 public:
  WavCapture() = default;
  ~WavCapture();
  WavCapture(const WavCapture&) = delete;
  WavCapture& operator=(const WavCapture&) = delete;

  bool open(const std::string& path, const PcmFormat& f);
  bool is_open() const { return f_ != nullptr; }
  const std::string& path() const { return path_; }
  void append(const uint8_t* data, size_t bytes);
  void append_silence(size_t bytes);
  void close();

 private:
  void update_sizes();
  std::FILE* f_ = nullptr;
  std::string path_;
  uint64_t data_bytes_ = 0;
};

// The 68-byte header of such a file.
std::string wav_extensible_header(const PcmFormat& f, uint32_t data_bytes);

}  // namespace platform::audio
