#pragma once
#include <cstdint>
#include <functional>

#include "renderer/host/config.h"

// Called with the engine's event flags (0x1 state or failure changed, 0x2 moved on to
// the queued track) and the context given to start_engine.
using EngineEventCallback = void (*)(uint32_t flags, void* context);

bool start_engine(const Config& cfg, EngineEventCallback callback, void* context);
void stop_engine(std::function<void()> action = nullptr);
int list_devices_main(bool full);
