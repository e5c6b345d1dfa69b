#pragma once
#include <cstdint>

#include "renderer/host/config.h"

// Publishes the settings for the events side and starts the engine-events thread.
void start_player_events(const Config& cfg);
// Hands change bits to the engine-events thread; any thread may call it.
void post_player_event(uint32_t bits);
// The published settings copy.
Config published_config();
