#pragma once
#include <cstddef>
#include <cstdint>

#include "renderer/pipeline/decoder_ops.h"

// The MP3 decoder (id 'm'): libmpg123 fed from our own input buffer, gapless (the encoder
// delay and padding of a LAME/Xing header are trimmed).

#include "shared/bytes/id3v2_size.h"  // id3v2_tag_size: the leading tag the decoder skips
