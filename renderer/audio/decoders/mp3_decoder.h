#pragma once
#include <cstddef>
#include <cstdint>

#include "renderer/audio/decoders/decoder_ops.h"

// The MP3 decoder (id 'm'): libmpg123 fed from our own input buffer, gapless (the encoder
// delay and padding of a LAME/Xing header are trimmed).

// Bytes an ID3v2 tag at the start of `bytes` takes (header, body and footer), 0 when
// the bytes do not begin with one. Needs at least 10 bytes.
uint64_t id3v2_tag_size(const uint8_t* bytes, size_t count);
