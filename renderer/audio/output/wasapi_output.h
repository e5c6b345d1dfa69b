#pragma once
#include <cstdint>
#include <string>

#include "platform/audio_endpoints/audio_endpoints.h"
#include "platform/audio_endpoints/audio_event.h"
#include "renderer/audio/output/output_format.h"

// The exclusive, event-driven output back end: plays Buffer2 on one endpoint so the
// samples reach the DAC unchanged, probes what a DAC accepts, and lists the DACs.

constexpr int kProbeRateCount = 19;
constexpr uint32_t kProbeRates[kProbeRateCount] = {1536000, 1411200, 768000, 705600, 384000,
                                                   352800,  192000,  176400, 96000,  88200,
                                                   48000,   44100,   32000,  24000,  22050,
                                                   16000,   12000,   11025,  8000};
constexpr int kSessionWaitMs = 10000;
constexpr int kSessionPollMs = 100;
constexpr int kBufferEventWaitMs = 2000;
constexpr int kRenderThreadStopMs = 5000;
constexpr int kRenderCore = 3;
constexpr size_t kDeviceNameMax = 255;
constexpr size_t kFriendlyNameMax = 255;

bool wasapi_start(int log_level, const OutputStartParams& params);
void wasapi_stop();

// Fills rates (20 entries: accepted rates, highest first, zero-terminated), bits (4
// entries: accepted depths, ascending) and the back end's table, under the probe lock.
bool wasapi_probe(const char* device, uint32_t* rates, uint32_t* bits, bool no_probe);
bool wasapi_probe_unlocked(const char* device, uint32_t* rates, uint32_t* bits, bool no_probe);
FormatSupportTable* wasapi_caps();
// Exclusive-mode format test on the client being opened.
bool wasapi_try_format(const WaveFormat& f);

// The WASAPI part of the device listing on standard output.
void wasapi_list_devices(bool full);
// Active render endpoints that are DACs; 0 on any failure.
int wasapi_count_endpoints();

// What the sink calls to wake the render thread.
void wasapi_signal_format();
void wasapi_signal_output_on();
void wasapi_signal_restart();
// Valid bits of the open device, 0 while closed.
uint32_t wasapi_device_bits();

// Endpoint functions shared with the kernel-streaming back end.
bool endpoint_friendly_name(const platform::audio::EndpointPtr& ep, std::string& out);
bool endpoint_is_usb(const platform::audio::EndpointPtr& ep);
bool endpoint_is_spdif(const platform::audio::EndpointPtr& ep);
bool endpoint_is_dac(const platform::audio::EndpointPtr& ep);
platform::audio::EndpointPtr wasapi_find_endpoint(const std::string& device);
// Waits until no other session plays on the endpoint, at most limit_ms; a set stop event
// ends the wait and is left set.
void wait_sessions_inactive(const platform::audio::EndpointPtr& ep, int limit_ms, platform::AudioEvent& stop);

// Tests every table rate and depth on the endpoint: fills the table, the accepted depths
// (ascending, zero-terminated, 4 entries) and the table rates at which any depth works.
void wasapi_probe_bits(const platform::audio::EndpointPtr& ep, FormatSupportTable& table,
                       uint32_t* bits, std::string* rates_text);
