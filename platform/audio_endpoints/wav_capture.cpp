/*
 * Writes PCM audio to a WAV file whose header stays current. Opening writes a header with a data
 * size of zero; each append then adds bytes at the end and rewrites the two size fields from the
 * running byte count. The stream pointer doubles as the open flag, so appending without an open
 * file does nothing.
 */
#include "platform/audio_endpoints/wav_capture.h"

#include <vector>

namespace platform::audio {
namespace {

constexpr uint32_t kHeaderBytes = 68;
// KSDATAFORMAT_SUBTYPE_PCM as it is stored in a file.
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

}  // namespace

std::string wav_extensible_header(const PcmFormat& f, uint32_t data_bytes) {
  const uint32_t block = f.channels * f.container_bits / 8;
  std::string h = "RIFF";
  // The RIFF size leaves out its own tag and size field, 8 bytes: with no audio it is 60.
  put32(h, kHeaderBytes - 8 + data_bytes);
  h += "WAVEfmt ";
  put32(h, 40);
  put16(h, 0xFFFE);
  put16(h, f.channels);
  put32(h, f.rate);
  put32(h, f.rate * block);
  put16(h, block);
  put16(h, f.container_bits);
  put16(h, 22);
  put16(h, f.valid_bits);
  put32(h, f.channels == 2 ? 3 : 4);
  h.append(reinterpret_cast<const char*>(kPcmSubFormat), sizeof kPcmSubFormat);
  h += "data";
  put32(h, data_bytes);
  return h;
}

WavCapture::~WavCapture() { close(); }

bool WavCapture::open(const std::string& path, const PcmFormat& f) {
  close();
  f_ = std::fopen(path.c_str(), "wb");
  if (!f_) return false;
  path_ = path;
  data_bytes_ = 0;
  std::string h = wav_extensible_header(f, 0);
  std::fwrite(h.data(), 1, h.size(), f_);
  std::fflush(f_);
  return true;
}

void WavCapture::append(const uint8_t* data, size_t bytes) {
  if (!f_ || bytes == 0) return;
  // The last size update left the position at byte 68, so without this seek new audio would
  // overwrite the first samples.
  std::fseek(f_, 0, SEEK_END);
  std::fwrite(data, 1, bytes, f_);
  data_bytes_ += bytes;
  update_sizes();
}

void WavCapture::append_silence(size_t bytes) {
  std::vector<uint8_t> zeros(bytes, 0);
  append(zeros.data(), zeros.size());
}

// A RIFF size cannot pass 4 GiB; past that the sizes stay at their largest.
void WavCapture::update_sizes() {
  // Leaves room for the header, so the RIFF size tops out at 0xFFFFFFF7 instead of wrapping round.
  const uint64_t cap = 0xFFFFFFFFull - kHeaderBytes;
  const uint32_t data = static_cast<uint32_t>(data_bytes_ > cap ? cap : data_bytes_);
  std::string riff, dsz;
  put32(riff, kHeaderBytes - 8 + data);
  put32(dsz, data);
  std::fseek(f_, 4, SEEK_SET);
  std::fwrite(riff.data(), 1, 4, f_);
  std::fseek(f_, kHeaderBytes - 4, SEEK_SET);
  std::fwrite(dsz.data(), 1, 4, f_);
  std::fflush(f_);
}

void WavCapture::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

}  // namespace platform::audio
