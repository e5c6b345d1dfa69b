#pragma once
#include "renderer/audio/decoders/decoder_ops.h"

// The Ogg Vorbis decoder (id 'o'): vorbisfile over the decoder stage's bytes, read
// callback only, so the stream is treated as unseekable.
