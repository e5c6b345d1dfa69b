#include "renderer/engine/engine_local.h"

#include <cmath>
#include <mutex>

#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/audio/output/output_start.h"
#include "renderer/audio/output/ks_discovery.h"
#include "renderer/audio/output/wasapi_output.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/base/engine_log.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/probe_lock.h"
#include "renderer/pipeline/stream_reader.h"

namespace {

constexpr double kDbPerStep = 0.5;

constexpr uint64_t kMiB = 1048576;

std::mutex g_writer_mutex;
int g_reply_fd = -1;

std::string g_device = "default";
bool g_started = false;

}  // namespace

uint32_t volume_gain(int32_t volume, bool muted) {
  if (muted || volume <= 0) return 0;
  // 16.16 fixed point, as the sink takes it.
  if (volume >= 100) return kUnityGain;
  return static_cast<uint32_t>(std::pow(10.0, (volume - 100) * kDbPerStep / 20.0) * kUnityGain);
}

void engine_set_reply_channel(int fd) {
  std::lock_guard<std::mutex> lk(g_writer_mutex);
  g_reply_fd = fd;
}

void write_frame(uint8_t type, const uint8_t* payload, size_t size) {
  std::lock_guard<std::mutex> lk(g_writer_mutex);
  if (g_reply_fd >= 0) write_frame_to(g_reply_fd, type, payload, size);
}

void write_reply(int32_t result, const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload;
  payload.reserve(4 + size);
  append_u32(payload, static_cast<uint32_t>(result));
  if (size) payload.insert(payload.end(), data, data + size);
  write_frame(kMsgReply, payload.data(), payload.size());
}

void engine_send_event(uint32_t flags, void*) {
  std::vector<uint8_t> payload;
  append_u32(payload, flags);
  write_frame(kMsgEvent, payload.data(), payload.size());
}

int engine_local_init(const EngineSettings& s, EngineEventCallback callback, void* context) {
  engine_log_configure(s.log_level);
  controller_init(callback, context);
  g_device = s.device && *s.device ? std::string(s.device).substr(0, kMaxDeviceName) : "default";
  // A rate cap always needs the resampler; without one only automatic downsampling does.
  bool resample = s.max_sample_rate > 0 || s.auto_downsample != 0;

  NetTlsSettings tls;
  tls.verify = s.tls_verify != 0;
  if (!net_init(engine_log_internal_level(), static_cast<uint64_t>(s.stream_mb) * kMiB, tls))
    return kEngineInitNoBuffers;

  SinkHooks hooks = sink_hooks();  // the controller's entries stay
  output_fill_sink_hooks(hooks);
  sink_set_hooks(hooks);
  OutputBackend backend = OutputBackend::Wasapi;
  if (!output_start(s, backend)) return kEngineInitNoBuffers;

  sink_set_dop_enabled(s.dop != 0);
  dec_init(engine_log_internal_level(), kDecoderModules);
  if (resample) dec_enable_resampling();
  update_volume_gain();

  if (!controller_start()) {
    ENGINE_WARN("unable to start controller thread");
    return kEngineInitNoThread;
  }
  g_started = true;
  ENGINE_INFO("engine started: device '%s' (%s)", g_device.c_str(),
              backend == OutputBackend::KernelStreaming ? "WDM-KS" : "WASAPI exclusive");
  return kEngineInitOk;
}

void engine_local_shutdown() {
  if (!g_started) return;
  g_started = false;
  controller_stop();
  output_stop();
  controller_reset();
}

const char* engine_local_device() { return g_device.c_str(); }

void engine_local_list_devices(bool full) {
  probe_lock();  // after a time-out the listing goes ahead anyway
  wasapi_list_devices(full);
  wdmks_print_devices(full);
  probe_unlock();
}
