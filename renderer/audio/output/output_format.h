#pragma once
#include <cstdint>
#include <string>

#include "platform/audio_endpoints/audio_endpoints.h"

// What both output back ends share: which back end runs, the formats a device accepted
// when probed, the bit-depth settings of the open device, the start record and the wave
// format handed to a device.

enum class OutputBackend { Wasapi = 0, KernelStreaming = 1 };

// 'w' / 'k' in the probe cache; "[WASAPI]" / "[WDM-KS]" in the device listing.
char backend_cache_letter(OutputBackend b);
const char* backend_list_tag(OutputBackend b);

constexpr const char* kKernelStreamingPrefix = "wdmks:";
constexpr const char* kDefaultDevice = "default";

// Picks the back end from the configured outputDevice and gives the device text the back
// end is started with. dac_count is asked only for a numbered device.
OutputBackend choose_output_backend(const std::string& output_device, std::string& device_name,
                                    int (*dac_count)());

// The back end this engine process drives, set by the back end's start.
void set_active_output_backend(OutputBackend b);
OutputBackend active_output_backend();

constexpr int kFormatTableEntries = 36;

// The formats one device accepted when probed, in probe order.
struct FormatSupportTable {
  uint32_t rate[kFormatTableEntries];
  uint32_t valid_bits[kFormatTableEntries];
  uint8_t packed_ok[kFormatTableEntries];  // container as wide as the valid bits
  uint8_t padded_ok[kFormatTableEntries];  // 32-bit container
  int32_t count;
};

struct BitDepthPolicy {
  int32_t max_valid_bits = 0;  // 16, 24 or 32; 0 = no cap
  uint8_t native = 0;          // 1: prefer the source's depth; 0: the largest the device takes
};

// maxBitDepth other than 16, 24 or 32 means no cap.
BitDepthPolicy make_bit_depth_policy(int32_t max_bit_depth, bool native);

struct OutputStartParams {
  std::string device;            // "default" when none, without "wdmks:"
  uint64_t buffer2_bytes = 0;    // 0: 1 GiB
  int32_t latency_ms = 0;        // 0: 50 ms
  int32_t max_bit_depth = 0;
  uint8_t native = 0;
  const uint32_t* preset_rates = nullptr;  // 20 entries, zero-terminated, or null
  uint8_t no_probe = 0;          // the preset list stands; the device is not probed
  int32_t idle_timeout_ms = 0;
  bool pin_cores = false;        // the render thread goes alone on core 3
};

constexpr int32_t kDefaultLatencyMs = 50;

// The extensible wave format every device is opened with: two channels of integer PCM.
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
constexpr uint16_t kWaveExtraBytes = 22;
constexpr uint32_t kFrontLeftRight = 3;

struct WaveFormat {
  uint16_t format_tag = kWaveFormatExtensible;
  uint16_t channels = 2;
  uint32_t samples_per_sec = 0;
  uint32_t avg_bytes_per_sec = 0;
  uint16_t block_align = 0;
  uint16_t bits_per_sample = 0;  // the container
  uint16_t extra_size = kWaveExtraBytes;
  uint16_t valid_bits = 0;
  uint32_t channel_mask = kFrontLeftRight;
  bool pcm_subformat = true;
};

// Packed: container as wide as the valid bits; else (and always for 32) 32-bit container.
void out_fill_format(WaveFormat& f, uint32_t rate, uint32_t valid_bits, bool packed);
platform::audio::PcmFormat to_pcm_format(const WaveFormat& f);

// The table rates, ascending, and the probed bit depths.
constexpr int kTableRateCount = 12;
constexpr uint32_t kTableRates[kTableRateCount] = {44100,  48000,  88200,  96000,   176400,  192000,
                                                   352800, 384000, 705600, 768000, 1411200, 1536000};
constexpr uint32_t kProbeDepths[3] = {16, 24, 32};
