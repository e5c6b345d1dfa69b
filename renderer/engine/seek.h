#pragma once
#include <cstddef>
#include <cstdint>

#include "renderer/audio/decoders/dsd_decoder.h"
#include "renderer/audio/decoders/flac_decoder.h"

// Seeking within the current track: first inside the decoded audio (Buffer2 and the
// history behind it), else by reopening the stream at a byte offset with a small
// synthesised header where the decoder needs one. engine_local_seek (engine_local.h) is
// the entry.

constexpr size_t kFlacRestartHeaderBytes = 42;
constexpr size_t kDsdRestartHeaderMax = 74 + 4 * 8;  // DSDIFF with eight channels; DSF is 92
constexpr uint32_t kFlacFrameSearchTail = 16;        // bytes a header test needs ahead

// The fLaC marker and one STREAMINFO block (the last) with a zero MD5 signature.
size_t flac_restart_header(const FlacSeekInfo& info, uint8_t* out);
// A DSF or DSDIFF header for `remaining` data bytes (DSF: bytes per channel; DSDIFF: all
// channels) in the layout `info` describes. out holds kDsdRestartHeaderMax bytes.
size_t dsd_restart_header(const DsdSeekInfo& info, uint64_t remaining, uint8_t* out);
// A plausible FLAC frame header at b (reserved values rejected, CRC-8 checked);
// channels 0 accepts any channel count.
bool check_flac_frame_header(const uint8_t* b, size_t n, uint32_t channels);
