#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Decoding, scaling and JPEG encoding of still pictures (JPEG and PNG). Every call reads
// the picture's declared size first and refuses to decode beyond a pixel budget, so a
// small file that claims to be huge never gets memory.
namespace platform {

enum class ImageFormat { kUnknown, kJpeg, kPng };

struct ImageHeader {
  ImageFormat format = ImageFormat::kUnknown;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Three bytes per pixel (red, green, blue), rows top to bottom without padding.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

enum class ImageFailure {
  kNone,
  kNotAnImage,   // neither a JPEG nor a PNG, or its header is unreadable
  kTooLarge,     // declares more pixels than allowed
  kDamaged,      // the header reads but the picture does not decode whole
  kFailed,       // scaling or encoding failed
};

struct ImageError {
  ImageFailure failure = ImageFailure::kNone;
  std::string detail;  // the library's own words, for the log and the user
};

// The format and declared size, from the header alone.
bool read_image_header(const std::string& bytes, ImageHeader& header, ImageError& error);
// Decodes the whole picture. A picture declaring more than `max_pixels` is refused
// before anything is allocated for it; a truncated one is refused. `clean` is false when
// the decoder had to correct something on the way (the picture decoded, but its bytes
// should not be passed on as they are). Transparent parts are laid on white.
bool decode_image(const std::string& bytes, uint64_t max_pixels, RgbImage& out, bool& clean, ImageError& error);
// Resamples with a cubic filter in linear light.
bool scale_image(const RgbImage& in, uint32_t width, uint32_t height, RgbImage& out, ImageError& error);
// Baseline JPEG, 4:2:0, at the given quality (1-100).
bool encode_jpeg(const RgbImage& in, int quality, std::string& out, ImageError& error);

}  // namespace platform
