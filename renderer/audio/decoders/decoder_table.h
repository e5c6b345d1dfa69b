#pragma once
#include "renderer/pipeline/decoder_ops.h"

// The decoder modules built in, in table order (FLAC, PCM, DSD, MP3, Ogg Vorbis, MP4); the
// engine hands the table to the decoder stage at its start. A module joins the table once
// it is built in.

const DecoderOps* decoder_flac();
const DecoderOps* decoder_pcm();
const DecoderOps* decoder_dsd();
const DecoderOps* decoder_mp3();
const DecoderOps* decoder_vorbis();
const DecoderOps* decoder_mp4();

inline constexpr DecoderModule kDecoderModules[] = {
    decoder_flac, decoder_pcm, decoder_dsd, decoder_mp3, decoder_vorbis, decoder_mp4,
};
