#include "platform/aac/aac_transform.h"

#include <cstring>
#include <neaacdec.h>

// On FAAD2: decoding happens in process_output, one packet per call. A frame the library
// reports at a different rate or channel count is held back once as a format change.

namespace platform {

struct AacTransform {
  NeAACDecHandle handle = nullptr;
  bool configured = false;
  uint32_t rate = 0, channels = 0;  // what the library last said
  AacOutputType output{true, 2, 0};
  bool output_set = false;
  std::vector<uint8_t> pending;  // the packet not yet decoded
  bool have_pending = false;
  std::vector<float> held;  // a decoded frame held back behind a format change
  bool have_held = false;
};

bool aac_transform_available(std::string* reason) {
  if (NeAACDecGetCapabilities() & LC_DEC_CAP) return true;
  if (reason) *reason = "the installed AAC decoder library cannot decode AAC-LC";
  return false;
}

AacTransform* aac_transform_create(std::string* reason) {
  NeAACDecHandle h = NeAACDecOpen();
  if (!h) {
    if (reason) *reason = "the AAC decoder could not be started";
    return nullptr;
  }
  NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
  cfg->outputFormat = FAAD_FMT_FLOAT;
  cfg->downMatrix = 1;  // more than two channels come down to stereo
  NeAACDecSetConfiguration(h, cfg);
  auto* t = new AacTransform;
  t->handle = h;
  return t;
}

bool aac_transform_set_input(AacTransform* t, const uint8_t* asc, size_t asc_length, uint32_t, uint32_t) {
  unsigned long rate = 0;
  unsigned char channels = 0;
  std::vector<uint8_t> copy(asc, asc + asc_length);
  if (NeAACDecInit2(t->handle, copy.data(), static_cast<unsigned long>(copy.size()), &rate, &channels) != 0)
    return false;
  t->rate = static_cast<uint32_t>(rate);
  t->channels = channels == 1 ? 1 : 2;
  t->configured = true;
  return true;
}

std::vector<AacOutputType> aac_transform_output_types(AacTransform* t) {
  if (!t->configured) return {};
  return {{true, t->channels, t->rate}, {false, t->channels, t->rate}};
}

bool aac_transform_set_output(AacTransform* t, const AacOutputType& type) {
  if (!t->configured || type.channels == 0 || type.channels > 2) return false;
  t->output = type;
  t->output_set = true;
  return true;
}

AacStatus aac_transform_process_input(AacTransform* t, const uint8_t* packet, size_t length) {
  if (!t->output_set) return AacStatus::kFailed;
  if (t->have_pending || t->have_held) return AacStatus::kNotAccepting;
  t->pending.assign(packet, packet + length);
  t->have_pending = true;
  return AacStatus::kOk;
}

static void append_samples(const AacTransform* t, const float* in, size_t samples, std::vector<uint8_t>& out) {
  size_t at = out.size();
  if (t->output.is_float) {
    out.resize(at + samples * sizeof(float));
    std::memcpy(out.data() + at, in, samples * sizeof(float));
    return;
  }
  out.resize(at + samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    float v = in[i] * 32768.0f;
    int32_t s = v >= 32767.0f ? 32767 : v <= -32768.0f ? -32768 : static_cast<int32_t>(v);
    int16_t s16 = static_cast<int16_t>(s);
    std::memcpy(out.data() + at + 2 * i, &s16, 2);
  }
}

AacStatus aac_transform_process_output(AacTransform* t, std::vector<uint8_t>& out) {
  if (t->have_held) {
    t->have_held = false;
    append_samples(t, t->held.data(), t->held.size(), out);
    return AacStatus::kOk;
  }
  if (!t->have_pending) return AacStatus::kNeedMoreInput;
  t->have_pending = false;
  NeAACDecFrameInfo info;
  std::memset(&info, 0, sizeof info);
  void* pcm = NeAACDecDecode(t->handle, &info, t->pending.data(), static_cast<unsigned long>(t->pending.size()));
  // A damaged frame gives no samples; the stream goes on with the next packet.
  if (info.error != 0 || !pcm || info.samples == 0) return AacStatus::kNeedMoreInput;
  uint32_t channels = info.channels ? info.channels : 1;
  const float* samples = static_cast<const float*>(pcm);
  size_t count = info.samples;
  std::vector<float> pair;
  if (channels > 2) {
    // The library down-mixes to two; keep the first pair should it not.
    size_t frames = count / channels;
    pair.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      pair[2 * i] = samples[i * channels];
      pair[2 * i + 1] = samples[i * channels + 1];
    }
    samples = pair.data();
    count = pair.size();
    channels = 2;
  }
  if (info.samplerate != t->output.rate || channels != t->output.channels) {
    t->rate = static_cast<uint32_t>(info.samplerate);
    t->channels = channels;
    t->held.assign(samples, samples + count);
    t->have_held = true;
    return AacStatus::kStreamChange;
  }
  append_samples(t, samples, count, out);
  return AacStatus::kOk;
}

void aac_transform_drain(AacTransform*) {
  // The library holds nothing back between packets.
}

void aac_transform_free(AacTransform* t) {
  if (!t) return;
  if (t->handle) NeAACDecClose(t->handle);
  delete t;
}

}  // namespace platform
