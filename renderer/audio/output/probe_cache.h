#pragma once
#include <cstdint>
#include <string>

#include "renderer/audio/output/output_format.h"

// Quenrick.probe: what each device accepted when it was last probed, one line per device
// name, reused at the next engine start so the DAC is not claimed for a probe each time.

constexpr size_t kProbeCachePathMax = 259;
constexpr size_t kProbeCacheMaxBytes = 1024 * 1024;

// Null or empty switches the cache off.
void probe_cache_set_path(const char* path);
const std::string& probe_cache_path();

// The sink's capability lists for the device, from the cache or a probe of the active
// back end; also sets the device-ready flag. rates: 20 entries, bits: 4, zero-terminated.
bool sink_load_capabilities(const char* device, uint32_t* rates, uint32_t* bits, bool preset);
// Whether the configured device has capability lists (play is refused without).
bool sink_device_ready();
void sink_set_device_ready(bool ready);

bool probe_cache_read(const char* device, char letter, uint32_t* rates, uint32_t* bits,
                      FormatSupportTable* table);
void probe_cache_write(const char* device, char letter, const uint32_t* rates,
                       const uint32_t* bits, const FormatSupportTable* table);
// The whole file; false when there is no path, no file, or it is larger than 1 MiB.
bool probe_cache_load(std::string& text);

// The kernel-streaming back end's probe and table, plugged in when that back end exists.
using BackendProbe = bool (*)(const char* device, uint32_t* rates, uint32_t* bits, bool no_probe);
using BackendCaps = FormatSupportTable* (*)();
void probe_cache_set_kernel_streaming(BackendProbe probe, BackendCaps caps);
