/*
 * Decides which back end a configured device goes to, remembers the one in use, and builds the
 * wave format that devices are tested with. out_fill_format derives the sizes from rate, depth and
 * packing; to_pcm_format then carries the rate, channels and bit widths to the platform layer. The
 * remembered back end is the one piece of shared state.
 */
#include "renderer/audio/output/output_format.h"

#include <atomic>
#include <cctype>

namespace {
// Atomic because the hot-plug thread reads it through active_output_backend; it starts as Wasapi,
// value 0.
std::atomic<int> g_active_backend{0};
}

char backend_cache_letter(OutputBackend b) { return b == OutputBackend::Wasapi ? 'w' : 'k'; }

const char* backend_list_tag(OutputBackend b) {
  return b == OutputBackend::Wasapi ? "[WASAPI]" : "[WDM-KS]";
}

OutputBackend choose_output_backend(const std::string& output_device, std::string& device_name,
                                    int (*dac_count)()) {
  std::string text = output_device.empty() ? kDefaultDevice : output_device;
  const std::string prefix = kKernelStreamingPrefix;
  if (text.compare(0, prefix.size(), prefix) == 0) {
    device_name = text.substr(prefix.size());
    return OutputBackend::KernelStreaming;
  }
  device_name = text;
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    // Numbered devices follow the listing: the WASAPI DACs first, then kernel streaming.
    unsigned long long n = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      n = n * 10 + static_cast<unsigned>(c - '0');
      // Ends a long digit string before n can overflow.
      if (n > 1000000) break;
    }
    int count = dac_count ? dac_count() : 0;
    // With three DACs, "3" stays with WASAPI and "4" goes to kernel streaming; a negative count is
    // taken as 0.
    if (n > static_cast<unsigned long long>(count < 0 ? 0 : count))
      return OutputBackend::KernelStreaming;
  }
  return OutputBackend::Wasapi;
}

void set_active_output_backend(OutputBackend b) { g_active_backend = static_cast<int>(b); }

OutputBackend active_output_backend() {
  return static_cast<OutputBackend>(g_active_backend.load());
}

BitDepthPolicy make_bit_depth_policy(int32_t max_bit_depth, bool native) {
  BitDepthPolicy p;
  p.max_valid_bits =
      (max_bit_depth == 16 || max_bit_depth == 24 || max_bit_depth == 32) ? max_bit_depth : 0;
  p.native = native ? 1 : 0;
  return p;
}

void out_fill_format(WaveFormat& f, uint32_t rate, uint32_t valid_bits, bool packed) {
  f = WaveFormat{};
  const uint16_t container =
      static_cast<uint16_t>((packed && valid_bits != 32) ? valid_bits : 32);
  f.samples_per_sec = rate;
  f.bits_per_sample = container;
  // Two channels: packed 24-bit gives 6 bytes a frame and padded gives 8, so 96000 Hz needs 576000
  // or 768000 bytes a second.
  f.block_align = static_cast<uint16_t>(2 * container / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.valid_bits = static_cast<uint16_t>(valid_bits);
}

platform::audio::PcmFormat to_pcm_format(const WaveFormat& f) {
  platform::audio::PcmFormat p;
  p.rate = f.samples_per_sec;
  p.channels = f.channels;
  p.container_bits = f.bits_per_sample;
  p.valid_bits = f.valid_bits;
  return p;
}
