#pragma once
#include <cstdint>
#include <string>

#include "renderer/engine/engine_local.h"
#include "renderer/base/config.h"

// The --engine role: serves the pipe protocol on standard input and output until quit or
// the end of the input pipe. Returns 2 when the standard handles are unusable and 1 after
// a start failure; otherwise the process ends with code 0 without returning.
int engine_main(const Config& cfg);

// The buffer sizes for the memory the machine has (MiB), from the configured sizes.
struct BufferSizing {
  EngineStartInfo info;
  uint32_t reserveMb = 0;  // kept free for everything else
  uint32_t historyMb = 0;  // equal to the stream buffer
};
constexpr int32_t kDefaultStreamBufMb = 512;
constexpr int32_t kDefaultOutputBufMb = 1024;
constexpr uint32_t kMinimumBufferMb = 32;
BufferSizing size_engine_buffers(uint64_t installed_mb, uint64_t free_mb, int32_t stream_buf_mb,
                                 int32_t output_buf_mb);

// The settings the engine starts with; probe_cache_path must outlive the record.
EngineSettings engine_settings_from(const Config& cfg, const BufferSizing& sizing,
                                    const std::string& probe_cache_path);
