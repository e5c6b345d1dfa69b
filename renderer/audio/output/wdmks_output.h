#pragma once
#include <cstdint>

#include "renderer/audio/output/output_format.h"

// The kernel-streaming output back end: plays Buffer2 through a DAC's render pin, driven
// as a looped pin (the driver's cyclic buffer, filled half by half on its notifications)
// or as a streaming pin (four write packets in flight, paced against the clock).

constexpr int kKsPackets = 4;
constexpr int kKsWaitMs = 2000;
constexpr int kKsPacketDrainMs = 1000;
constexpr int kKsHalfLockReadings = 8;

bool wdmks_start(int log_level, const OutputStartParams& params);
void wdmks_stop();

// Under the probe lock: resolves the device, pairs it with its endpoint and fills the
// rate list, the depth list and the back end's table.
bool wdmks_probe(const char* device, uint32_t* rates, uint32_t* bits, bool no_probe);
FormatSupportTable* wdmks_caps();
// The format test of the open: creates the render pin at the format and keeps it.
bool create_pin_at_format(const WaveFormat& f);

void wdmks_signal_format();
void wdmks_signal_output_on();
uint32_t wdmks_device_bits();
