#pragma once
#include <cstdint>
#include <functional>

#include "renderer/audio/output/output_format.h"

// Answers whether the device takes a format (and, for pins, keeps what it created).
using FormatTest = std::function<bool(const WaveFormat&)>;

// The ordered valid bit depths to try, at most three. known: zero-terminated list or null.
int out_bit_candidates(uint32_t cap, bool native, uint32_t native_bits, const uint32_t* known,
                       uint32_t out[3]);

// Chooses and tests a format at the rate for the sink's next track; true with the
// accepted format and its valid bits. The device name appears only in log lines.
bool out_negotiate(uint32_t rate, const BitDepthPolicy& policy, const FormatSupportTable& table,
                   const FormatTest& test, const char* device, WaveFormat& format_out,
                   uint32_t& bits_out);

// The same with the track's source depth, DoP flag and the sink's supported depths given.
bool out_negotiate(uint32_t source_bits, bool dop, const uint32_t* supported_bits,
                   uint32_t rate, const BitDepthPolicy& policy,
                   const FormatSupportTable& table, const FormatTest& test,
                   const char* device, WaveFormat& format_out, uint32_t& bits_out);
