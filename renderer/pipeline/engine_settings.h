#pragma once
#include <cstdint>

// The settings the engine process starts its stages with, made from the renderer's
// settings record and the buffer sizes the machine's memory allows.

struct EngineSettings {
  const char* device = nullptr;  // outputDevice; "wdmks:" prefix for kernel streaming
  int32_t latency_ms = 0;
  int32_t max_bit_depth = 0;
  int32_t native_bit_depth = 0;  // 0 or 1
  int32_t idle_timeout_s = 0;
  int32_t max_sample_rate = 0;   // 0 = no cap
  int32_t auto_downsample = 0;
  int32_t dop = 0;
  int32_t stream_mb = 0;         // after the memory rule
  int32_t output_mb = 0;
  int32_t history_mb = 0;        // equal to stream_mb
  int32_t log_level = 0;         // engineLogLevel, -1 when logFile is empty
  int32_t tls_verify = 0;
  int32_t pin_cores = 0;
  const char* probe_cache_path = nullptr;
};
