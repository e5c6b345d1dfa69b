#pragma once
#include <cstdint>
#include <string>

#include "renderer/base/config.h"

namespace httplib {
class DataSink;
struct Request;
struct Response;
}  // namespace httplib

// The playback status as one JSON object, and the server-sent event stream that pushes it
// whenever the renderer's state may have changed.

std::string renderer_status_json(const std::string& renderer_name);

// GET /renderer/api/status.
void get_status_route(const Config& cfg, httplib::Response& res);
// GET /renderer/api/events: at most kMaxEventStreams open; a new one ends the oldest
// stream of the client address that holds the most.
void serve_events(const Config& cfg, const std::string& client_address, httplib::Response& res);

// The writer state of one open stream.
struct EventStream {
  const Config* cfg = nullptr;
  uint64_t id = 0;
  uint64_t last_sent = 0;  // the counter value the last event reflects; 0 before the first
};
// One call sends at most one event (or a keep-alive comment after a quiet spell); false
// ends the stream.
bool sse_write_events(EventStream& stream, httplib::DataSink& sink);
void sse_release_client(uint64_t id);

// Called by the engine-events thread after every wake-up.
void notify_setup_events();
// Ends every open stream at once (before a server stops, so that none holds it up).
void stop_event_streams();

inline constexpr size_t kMaxEventStreams = 4;
// A writer with nothing to send writes a comment this often, so that a closed tab is
// noticed and its worker released without waiting for the next change.
void set_event_keepalive_ms_for_tests(int ms);
// The ids of the open streams, oldest first (tests).
size_t open_event_streams();
