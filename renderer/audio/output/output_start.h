#pragma once
#include <cstddef>
#include <cstdint>

#include "renderer/audio/output/output_format.h"
#include "renderer/pipeline/engine_settings.h"
#include "renderer/pipeline/output_sink.h"

// The output steps of the engine's start: choose the back end, build its start record,
// point the probe cache at its file, and start it.

// Fills the sink's calls into the output: the format and output-on wake-ups, the open
// device's bits and the capability lists. The engine adds its own entries and sets them.
void output_fill_sink_hooks(SinkHooks& hooks);
// The same, added to the hooks the sink has now.
void output_install_sink_hooks();

// False when the back end could not start (the engine then reports the buffer failure).
bool output_start(const EngineSettings& settings, OutputBackend& backend_out);
void output_stop();

constexpr size_t kRateCapEntries = 20;
// The rates the output may use when a cap is set: the cap, then every standard rate
// strictly below the one before, zero-terminated. Returns whether a cap applies.
bool build_rate_cap_list(int32_t max_sample_rate, uint32_t (&list)[kRateCapEntries]);
