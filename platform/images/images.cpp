/*
 * Turns JPEG and PNG bytes into packed RGB pixels, resizes such pictures and packs them as JPEG,
 * through TurboJPEG, libpng's simplified interface and stb_image_resize. The leading bytes pick
 * the decoder. Both decoders read the header, hold its size against the pixel budget and only then
 * allocate and decode, on the same library object that read the header. Failures go through one
 * helper that fills the error and returns false, and small owner types release the library state
 * on each way out.
 */
#include "platform/images/images.h"

#include <png.h>
#include <stb_image_resize.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

namespace platform {
namespace {

// Returns false in every case so that callers can report and leave in one statement. A successful
// call does not clear an earlier error.
bool fail(ImageError& error, ImageFailure why, std::string detail) {
  error.failure = why;
  error.detail = std::move(detail);
  return false;
}

bool is_png(const std::string& bytes) {
  // The size is tested first because png_sig_cmp reads eight bytes whatever the length.
  return bytes.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) == 0;
}

// The start-of-image marker FF D8, then the FF that opens the next marker.
bool is_jpeg(const std::string& bytes) {
  return bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xD8 &&
         static_cast<uint8_t>(bytes[2]) == 0xFF;
}

// Owns a TurboJPEG handle, which is null when its creation failed. It must not be copied, or the
// handle would be destroyed twice.
struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// libpng wants the structure zeroed and its version set before reading begins. The destructor
// releases the read state when a picture is left after its header, as for a size query or a
// refused budget.
struct PngImage {
  png_image image;
  PngImage() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image); }
};

const unsigned char* jpeg_data(const std::string& bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

// Besides the size this yields the colour space, which decode_jpeg needs to choose its pixel
// format.
bool jpeg_header(tjhandle h, const std::string& bytes, ImageHeader& header, int& colorspace, ImageError& error) {
  int w = 0, hgt = 0, subsamp = 0;
  if (tjDecompressHeader3(h, jpeg_data(bytes), bytes.size(), &w, &hgt, &subsamp, &colorspace) != 0 || w <= 0 ||
      hgt <= 0)
    return fail(error, ImageFailure::kNotAnImage, tjGetErrorStr2(h));
  header = {ImageFormat::kJpeg, static_cast<uint32_t>(w), static_cast<uint32_t>(hgt)};
  return true;
}

// Leaves the read open in `png` so that decode_png can finish it; `bytes` must stay unchanged
// until then, as libpng reads straight from it.
bool png_header(PngImage& png, const std::string& bytes, ImageHeader& header, ImageError& error) {
  if (!png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) || png.image.width == 0 ||
      png.image.height == 0)
    return fail(error, ImageFailure::kNotAnImage, png.image.message);
  header = {ImageFormat::kPng, png.image.width, png.image.height};
  return true;
}

bool within_budget(const ImageHeader& header, uint64_t max_pixels, ImageError& error) {
  // Multiplied in 64 bits: 100000 x 100000 is 10000000000, which would wrap in 32 bits and could
  // slip under the limit.
  const uint64_t pixels = uint64_t{header.width} * header.height;
  if (pixels <= max_pixels) return true;
  return fail(error, ImageFailure::kTooLarge,
              std::to_string(header.width) + " x " + std::to_string(header.height) + " pixels is more than " +
                  std::to_string(max_pixels / 1000000) + " megapixels");
}

// Adobe's CMYK JPEGs store the inks inverted, which is what nearly every CMYK cover is.
void cmyk_to_rgb(const std::vector<uint8_t>& cmyk, RgbImage& out) {
  // With inverted inks 255 means no ink, so colour times black over 255 gives the light left: 200
  // with black 128 gives 25600 / 255 = 100. `out.pixels` must already have room for three bytes
  // per pixel.
  const size_t n = cmyk.size() / 4;
  for (size_t i = 0; i < n; ++i) {
    const unsigned k = cmyk[i * 4 + 3];
    for (int c = 0; c < 3; ++c) out.pixels[i * 3 + c] = static_cast<uint8_t>(cmyk[i * 4 + c] * k / 255);
  }
}

bool decode_jpeg(const std::string& bytes, uint64_t max_pixels, RgbImage& out, bool& clean, ImageError& error) {
  TjHandle h(tjInitDecompress());
  if (!h.h) return fail(error, ImageFailure::kFailed, tjGetErrorStr2(nullptr));
  ImageHeader header;
  int colorspace = 0;
  if (!jpeg_header(h.h, bytes, header, colorspace, error) || !within_budget(header, max_pixels, error)) return false;
  // The library does not convert these two to RGB, so they are decoded to four bytes per pixel and
  // converted afterwards.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const size_t pixels = size_t{header.width} * header.height;
  std::vector<uint8_t> cmyk_pixels;
  out.width = header.width;
  out.height = header.height;
  out.pixels.assign(pixels * 3, 0);
  unsigned char* target = out.pixels.data();
  if (cmyk) {
    cmyk_pixels.assign(pixels * 4, 0);
    target = cmyk_pixels.data();
  }
  clean = true;
  // The 0 is the row pitch and means rows without padding. TJFLAG_LIMITSCANS refuses a progressive
  // picture with an excessive number of scans, which would cost much time for few bytes.
  if (tjDecompress2(h.h, jpeg_data(bytes), bytes.size(), target, static_cast<int>(header.width), 0,
                    static_cast<int>(header.height), cmyk ? TJPF_CMYK : TJPF_RGB, TJFLAG_LIMITSCANS) != 0) {
    // A warning still leaves a whole picture, except when the data ran out early.
    const std::string why = tjGetErrorStr2(h.h);
    // Data that runs out is itself reported as a warning, so only the message tells it from the
    // corrections that are accepted.
    if (tjGetErrorCode(h.h) != TJERR_WARNING || why.find("Premature end") != std::string::npos) {
      out = {};
      return fail(error, ImageFailure::kDamaged, why);
    }
    clean = false;
  }
  if (cmyk) cmyk_to_rgb(cmyk_pixels, out);
  return true;
}

bool decode_png(const std::string& bytes, uint64_t max_pixels, RgbImage& out, bool& clean, ImageError& error) {
  PngImage png;
  ImageHeader header;
  if (!png_header(png, bytes, header, error) || !within_budget(header, max_pixels, error)) return false;
  png.image.format = PNG_FORMAT_RGB;
  // The RGB format has no alpha, so libpng needs a background to blend transparent pixels with.
  const png_color white = {255, 255, 255};
  out.width = header.width;
  out.height = header.height;
  out.pixels.assign(size_t{header.width} * header.height * 3, 0);
  if (!png_image_finish_read(&png.image, &white, out.pixels.data(), 0, nullptr)) {
    out = {};
    return fail(error, ImageFailure::kDamaged, png.image.message);
  }
  clean = (png.image.warning_or_error & PNG_IMAGE_WARNING) == 0;
  return true;
}

}  // namespace

bool read_image_header(const std::string& bytes, ImageHeader& header, ImageError& error) {
  if (is_jpeg(bytes)) {
    TjHandle h(tjInitDecompress());
    if (!h.h) return fail(error, ImageFailure::kFailed, tjGetErrorStr2(nullptr));
    int colorspace = 0;
    return jpeg_header(h.h, bytes, header, colorspace, error);
  }
  if (is_png(bytes)) {
    // The read begun here is never finished; the owner's destructor ends it.
    PngImage png;
    return png_header(png, bytes, header, error);
  }
  return fail(error, ImageFailure::kNotAnImage, "neither a JPEG nor a PNG picture");
}

bool decode_image(const std::string& bytes, uint64_t max_pixels, RgbImage& out, bool& clean, ImageError& error) {
  // Set first so that a refused picture is not taken for a clean one. `out` keeps its old content
  // when the header or the budget is refused, and is emptied when decoding itself fails.
  clean = false;
  if (is_jpeg(bytes)) return decode_jpeg(bytes, max_pixels, out, clean, error);
  if (is_png(bytes)) return decode_png(bytes, max_pixels, out, clean, error);
  return fail(error, ImageFailure::kNotAnImage, "neither a JPEG nor a PNG picture");
}

bool scale_image(const RgbImage& in, uint32_t width, uint32_t height, RgbImage& out, ImageError& error) {
  // The size test keeps the resampler from reading past the end of a buffer that does not match
  // its stated width and height. `in` and `out` must be different pictures, as `out` is
  // overwritten before `in` is read.
  if (in.width == 0 || in.height == 0 || width == 0 || height == 0 ||
      in.pixels.size() != size_t{in.width} * in.height * 3)
    return fail(error, ImageFailure::kFailed, "no picture to scale");
  out.width = width;
  out.height = height;
  out.pixels.assign(size_t{width} * height * 3, 0);
  // Both strides of 0 mean packed rows. Where the filter reaches past the edge the border pixel is
  // repeated, so no foreign colour bleeds in.
  if (!stbir_resize_uint8_generic(in.pixels.data(), static_cast<int>(in.width), static_cast<int>(in.height), 0,
                                  out.pixels.data(), static_cast<int>(width), static_cast<int>(height), 0, 3,
                                  STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                  STBIR_COLORSPACE_SRGB, nullptr)) {
    out = {};
    return fail(error, ImageFailure::kFailed, "the resampler refused the sizes");
  }
  return true;
}

bool encode_jpeg(const RgbImage& in, int quality, std::string& out, ImageError& error) {
  if (in.width == 0 || in.height == 0 || in.pixels.size() != size_t{in.width} * in.height * 3)
    return fail(error, ImageFailure::kFailed, "no picture to encode");
  TjHandle h(tjInitCompress());
  if (!h.h) return fail(error, ImageFailure::kFailed, tjGetErrorStr2(nullptr));
  // A null buffer makes TurboJPEG allocate the output, so it must go back through tjFree, on
  // failure too. `out` is replaced only after success.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.h, in.pixels.data(), static_cast<int>(in.width), 0, static_cast<int>(in.height), TJPF_RGB,
                  &buffer, &size, TJSAMP_420, quality, 0) != 0) {
    std::string why = tjGetErrorStr2(h.h);
    tjFree(buffer);
    return fail(error, ImageFailure::kFailed, why);
  }
  out.assign(reinterpret_cast<const char*>(buffer), size);
  tjFree(buffer);
  return true;
}

}  // namespace platform
