#include "renderer/engine/engine_process.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/paths/program_paths.h"
#include "platform/process/pipes.h"
#include "platform/process/process_wait.h"
#include "renderer/base/core_pinning.h"
#include "renderer/base/engine_log.h"
#include "renderer/base/renderer_paths.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr int kEngineCore = 2;
constexpr size_t kUriBufferBytes = kMaxCurrentUriBytes + 1;

[[noreturn]] void end_engine() {
  engine_local_shutdown();
  std::fflush(stderr);
  platform::exit_process(0);
}

void serve_request(uint8_t type, const std::vector<uint8_t>& payload) {
  PayloadReader r(payload);
  switch (type) {
    case kMsgSetCurrent:
    case kMsgSetNext: {
      std::string uri = r.read_string();
      std::string content_type = r.read_string();
      uint32_t duration = r.read_u32();
      if (type == kMsgSetCurrent) engine_local_set_uri(uri, content_type, duration);
      else engine_local_set_next(uri, content_type, duration);
      write_reply(0);
      return;
    }
    case kMsgPlay: write_reply(engine_local_play()); return;
    case kMsgPause: write_reply(engine_local_pause()); return;
    case kMsgStop: write_reply(engine_local_stop()); return;
    case kMsgNextNow: write_reply(engine_local_next()); return;
    case kMsgSeek: write_reply(engine_local_seek(r.read_u32())); return;
    case kMsgVolume:
      engine_local_set_volume(static_cast<int32_t>(r.read_u32()));
      write_reply(0);
      return;
    case kMsgMute:
      engine_local_set_mute(r.read_u32());
      write_reply(0);
      return;
    case kMsgStatus: {
      EngineStatus st;
      engine_local_status(st);
      std::vector<uint8_t> data = encode_status(st);
      write_reply(0, data.data(), data.size());
      return;
    }
    case kMsgCurrentUri: {
      char uri[kUriBufferBytes];
      engine_local_current_uri(uri, sizeof uri);
      std::vector<uint8_t> data;
      append_string(data, uri);
      write_reply(0, data.data(), data.size());
      return;
    }
    case kMsgQuit:
      engine_local_shutdown();
      write_reply(0);
      std::fflush(stderr);
      platform::exit_process(0);
    default: write_reply(-1); return;
  }
}

[[noreturn]] void request_loop(int request_fd) {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  for (;;) {
    // End of pipe, a read error or an oversized frame: the renderer is gone or broken.
    if (read_frame(request_fd, type, payload) != FrameRead::kOk) end_engine();
    serve_request(type, payload);
  }
}

}  // namespace

BufferSizing size_engine_buffers(uint64_t installed_mb, uint64_t free_mb, int32_t stream_buf_mb,
                                 int32_t output_buf_mb) {
  uint64_t stream = stream_buf_mb >= 1 ? static_cast<uint64_t>(stream_buf_mb) : kDefaultStreamBufMb;
  uint64_t output = output_buf_mb >= 1 ? static_cast<uint64_t>(output_buf_mb) : kDefaultOutputBufMb;
  uint64_t needed = 2 * stream + output;
  uint64_t reserve = installed_mb / 4 + 50;
  uint64_t budget = free_mb > reserve ? free_mb - reserve : 0;
  uint32_t flags = 0;
  if (installed_mb != 0 && needed > budget) {
    double ratio = static_cast<double>(budget) / static_cast<double>(needed);
    uint64_t s = static_cast<uint64_t>(static_cast<double>(stream) * ratio);
    uint64_t o = static_cast<uint64_t>(static_cast<double>(output) * ratio);
    stream = std::max(s, std::min<uint64_t>(stream, kMinimumBufferMb));
    output = std::max(o, std::min<uint64_t>(output, kMinimumBufferMb));
    flags |= kStartSizesReduced;
    if (2 * stream + output > budget) flags |= kStartMinimumTooLarge;
  }
  BufferSizing out;
  out.info = EngineStartInfo{static_cast<uint32_t>(installed_mb), static_cast<uint32_t>(free_mb),
                             static_cast<uint32_t>(budget),       static_cast<uint32_t>(needed),
                             static_cast<uint32_t>(stream),       static_cast<uint32_t>(output),
                             flags};
  out.reserveMb = static_cast<uint32_t>(reserve);
  out.historyMb = static_cast<uint32_t>(stream);
  return out;
}

EngineSettings engine_settings_from(const Config& cfg, const BufferSizing& sizing,
                                    const std::string& probe_cache_path) {
  EngineSettings s;
  s.device = cfg.outputDevice.c_str();
  s.latency_ms = cfg.latencyMs;
  s.max_bit_depth = cfg.maxBitDepth;
  s.native_bit_depth = cfg.bitDepthMode ? 1 : 0;
  s.idle_timeout_s = cfg.idleTimeoutSec;
  s.max_sample_rate = cfg.maxSampleRate;
  s.auto_downsample = cfg.autoDownsample ? 1 : 0;
  s.dop = cfg.enableDoP ? 1 : 0;
  s.stream_mb = static_cast<int32_t>(sizing.info.streamMb);
  s.output_mb = static_cast<int32_t>(sizing.info.outputMb);
  s.history_mb = static_cast<int32_t>(sizing.historyMb);
  s.log_level = cfg.logFile.empty() ? -1 : cfg.engineLogLevel;
  s.tls_verify = cfg.tlsVerify ? 1 : 0;
  s.pin_cores = cfg.pinCores ? 1 : 0;
  s.probe_cache_path = probe_cache_path.c_str();
  return s;
}

int engine_main(const Config& cfg) {
  int request_fd = -1, reply_fd = -1;
  if (!platform::take_stdio_channel(request_fd, reply_fd)) return 2;
  engine_set_reply_channel(reply_fd);

  platform::MemoryStatus mem = platform::memory_status();
  uint64_t installed = mem.ok ? mem.total_bytes / kMiB : 0;
  uint64_t free_mb = mem.ok ? mem.available_bytes / kMiB : 0;
  BufferSizing sizing = size_engine_buffers(installed, free_mb, cfg.streamBufMb, cfg.outputBufMb);
  const EngineStartInfo& info = sizing.info;
  bool logging = !cfg.logFile.empty();
  if (logging) {
    std::fprintf(stderr, "%s RAM: %llu MB installed, %llu MB free; the buffers may use %llu MB (%llu MB kept free)\n",
                 log_time(), (unsigned long long)installed, (unsigned long long)free_mb,
                 (unsigned long long)info.budgetMb, (unsigned long long)sizing.reserveMb);
    if (info.flags & kStartSizesReduced)
      std::fprintf(stderr, "%s WARNING: buffers reduced to %u / %u / %u MB (set: %d / %d / %d MB) - not enough free RAM%s\n",
                   log_time(), info.streamMb, info.outputMb, sizing.historyMb, cfg.streamBufMb,
                   cfg.outputBufMb, cfg.streamBufMb,
                   (info.flags & kStartMinimumTooLarge)
                       ? "; even the minimum sizes leave less than a quarter of the RAM free"
                       : "");
  }

  static const std::string probe_cache_path =
      cfg.iniPath.empty() ? platform::path_join(data_directory(), "Quenrick.probe")
                          : sibling_path(cfg.iniPath, "Quenrick.probe");
  if (cfg.pinCores) {
    std::string reason;
    bool placed = pin_process_to_core(kEngineCore, reason);
    if (logging) {
      if (placed) std::fprintf(stderr, "%s audio engine placed on core %u\n", log_time(), unsigned(kEngineCore));
      else std::fprintf(stderr, "%s audio engine not placed on a core: %s\n", log_time(),
                        reason.empty() ? "unknown" : reason.c_str());
    }
  }

  EngineSettings settings = engine_settings_from(cfg, sizing, probe_cache_path);
  std::vector<uint8_t> start = encode_start_info(info);
  int rc = engine_local_init(settings, engine_send_event, nullptr);
  if (rc != kEngineInitOk) {
    std::string reason = rc == kEngineInitNoBuffers
                             ? buffer_failure_reason(2 * info.streamMb + info.outputMb)
                             : std::string(kGenericStartFailure);
    append_string(start, reason);
    write_frame(kMsgStartFailed, start.data(), start.size());
    std::fflush(stderr);
    return 1;
  }
  write_frame(kMsgReady, start.data(), start.size());
  request_loop(request_fd);
}
