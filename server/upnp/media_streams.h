#pragma once
#include <chrono>
#include <cstdint>

// The open-media count: music transfers in progress. Album enrichment holds its web
// look-ups back while it is above zero, so that streaming never competes with them.
void media_stream_started();
void media_stream_ended();
uint32_t open_media_streams();
// Waits until no music transfer is open, at most `limit`; true when none is open.
bool wait_for_no_media_streams(std::chrono::milliseconds limit);
