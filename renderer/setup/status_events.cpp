/*
 * Reports what the renderer is playing, either as one JSON reply or as a server-sent event stream
 * that repeats the whole status after changes. A stream is an id in a shared list plus the counter
 * value it last sent; notify_setup_events raises the counter and wakes the waiting streams, which
 * then build a fresh status. Taking an id off the list ends its stream, which notices at its next
 * look and returns false to the HTTP library. One mutex guards the counter, the list and the next
 * id, while status building and network writes happen outside it.
 */
#include "renderer/setup/status_events.h"

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "renderer/services/player_state.h"
#include "renderer/setup/setup_links.h"
#include "shared/setup/setup_http.h"

namespace {

std::mutex setup_events_mutex;
std::condition_variable setup_events_wakeup;
// Starts at 1 because a last_sent of 0 marks a stream that has sent nothing yet; such a stream
// gets its first status without waiting.
uint64_t setup_event_counter = 1;
struct StreamClient {
  uint64_t id;
  std::string address;
};
std::deque<StreamClient> event_stream_clients;  // oldest first
// Ids are not reused, so a late release cannot remove a newer stream.
uint64_t next_event_client_id = 1;
// Atomic because the setter changes it without taking the mutex.
std::atomic<int> g_keepalive_ms{15000};

// Values other than 1 to 3 read as stopped.
const char* state_name(int32_t state) {
  switch (state) {
    case 1: return "TRANSITIONING";
    case 2: return "PLAYING";
    case 3: return "PAUSED_PLAYBACK";
    default: return "STOPPED";
  }
}

// The caller must hold setup_events_mutex.
bool listed(uint64_t id) {
  return std::any_of(event_stream_clients.begin(), event_stream_clients.end(),
                     [id](const StreamClient& c) { return c.id == id; });
}

// Past the cap the address holding the most streams gives way, its oldest stream first
// (on a tie, the oldest of those addresses' streams): one host opening stream after
// stream only ever ends its own, never the one stream of the user's setup page elsewhere.
void make_room_for_streams() {
  // Needs setup_events_mutex held. The counts are taken afresh in each round, since an erase can
  // change which address holds the most.
  while (event_stream_clients.size() > kMaxEventStreams) {
    std::map<std::string, size_t> held;
    size_t most = 0;
    for (const StreamClient& c : event_stream_clients) most = std::max(most, ++held[c.address]);
    // The list is oldest first, so the first match is the oldest stream among the top holders: for
    // addresses A, B, A, C the most is 2 and the first A goes. The count came from this same list,
    // so a match exists.
    auto victim = std::find_if(event_stream_clients.begin(), event_stream_clients.end(),
                               [&](const StreamClient& c) { return held[c.address] == most; });
    event_stream_clients.erase(victim);
  }
}

}  // namespace

std::string renderer_status_json(const std::string& renderer_name) {
  RendererSetupLinks& links = setup_site_links();
  const EngineStatus st = links.engine_status();
  PlayerStateStore& store = player_state_store();
  const PlayerState ps = player_state_copy(store);
  const std::optional<TrackMetadata> cur = track_metadata_for(store, ps.currentUri);
  std::optional<TrackMetadata> next;
  if (!ps.nextUri.empty()) next = track_metadata_for(store, ps.nextUri);

  std::string cover;
  // Only absolute http and https addresses are passed on; other forms leave the cover empty. The
  // rfind calls with position 0 are prefix tests.
  if (cur && (cur->albumArtURI.rfind("http://", 0) == 0 || cur->albumArtURI.rfind("https://", 0) == 0))
    cover = cur->albumArtURI;
  // The engine's duration is in milliseconds and is cut to whole seconds, 215900 giving 215. A
  // positive duration from the track's metadata, already in seconds, takes precedence.
  uint64_t duration_sec = static_cast<uint32_t>(st.duration) / 1000u;
  if (cur && cur->hasDuration && cur->duration > 0) duration_sec = static_cast<uint64_t>(cur->duration);
  // Bounded by the array size, so a codec name that fills the array without a terminating zero is
  // not read past its end.
  const std::string codec(st.codec, strnlen(st.codec, sizeof st.codec));

  std::string j = "{\"name\":" + quote_json(renderer_name);
  j += ",\"version\":" + quote_json(kRendererVersion);
  j += ",\"device\":" + quote_json(links.engine_device_name());
  j += ",\"state\":" + quote_json(state_name(st.state));
  j += ",\"error\":" + std::string(bool_text(st.failed != 0));
  j += ",\"positionMs\":" + std::to_string(st.position);
  j += ",\"durationSec\":" + std::to_string(duration_sec);
  j += ",\"sampleRate\":" + std::to_string(st.rate);
  j += ",\"bits\":" + std::to_string(st.deviceBits);
  j += ",\"sourceBits\":" + std::to_string(st.sourceBits);
  j += ",\"dop\":" + std::string(bool_text(st.dop != 0));
  j += ",\"codec\":" + quote_json(codec);
  j += ",\"volume\":" + std::to_string(st.volume);
  j += ",\"mute\":" + std::string(bool_text(st.mute != 0));
  j += ",\"uri\":" + quote_json(ps.currentUri);
  j += ",\"title\":" + quote_json(cur ? cur->title : "");
  j += ",\"artist\":" + quote_json(cur ? cur->artist : "");
  j += ",\"album\":" + quote_json(cur ? cur->album : "");
  j += ",\"cover\":" + quote_json(cover);
  j += ",\"nextTitle\":" + quote_json(next ? next->title : "");
  j += ",\"nextArtist\":" + quote_json(next ? next->artist : "");
  // What the DAC watch knows: the page says the DAC is gone, not only that a track failed.
  j += ",\"displayName\":" + quote_json(links.renderer_display_name(renderer_name));
  j += ",\"dac\":" + quote_json(links.dac_state_text());
  j += "}";
  return j;
}

void get_status_route(const Config& cfg, httplib::Response& res) {
  send_json(res, renderer_status_json(cfg.friendlyName), 200);
}

void serve_events(const Config& cfg, const std::string& client_address, httplib::Response& res) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(setup_events_mutex);
    id = next_event_client_id++;
    event_stream_clients.push_back({id, client_address});
    make_room_for_streams();
  }
  // A stream just pushed out by the cap may be asleep; waking it lets it end now instead of at its
  // next keep-alive.
  setup_events_wakeup.notify_all();
  res.set_header("Cache-Control", "no-store");
  // The provider runs after this handler has returned and is called again for each chunk, so its
  // state lives in a shared object. That object keeps only a pointer to cfg, which must outlive
  // the stream.
  auto stream = std::make_shared<EventStream>();
  stream->cfg = &cfg;
  stream->id = id;
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](size_t, httplib::DataSink& sink) { return sse_write_events(*stream, sink); },
      [id](bool) { sse_release_client(id); });
}

// Writes one event or one keep-alive per call; true asks the library to call again, false ends the
// stream.
bool sse_write_events(EventStream& stream, httplib::DataSink& sink) {
  uint64_t counter;
  {
    std::unique_lock<std::mutex> lock(setup_events_mutex);
    // The deadline is fixed once, so early or spurious wake-ups do not push the keep-alive back.
    const auto quiet_until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_keepalive_ms.load());
    for (;;) {
      counter = setup_event_counter;
      // Checked before the counter, so a stream taken off the list ends even when a new status is
      // waiting.
      if (!listed(stream.id)) return false;
      if (counter != stream.last_sent) break;
      if (setup_events_wakeup.wait_until(lock, quiet_until) == std::cv_status::timeout) {
        // A notification may have arrived between the timeout and the lock being taken again, so
        // counter and list are looked at once more before settling for a keep-alive.
        counter = setup_event_counter;
        if (!listed(stream.id)) return false;
        if (counter != stream.last_sent) break;
        // A slow peer can block the write, and with the mutex held that would stall the other
        // streams and the notifier.
        lock.unlock();
        // A comment line: browsers ignore it, a vanished peer makes the write fail.
        static const char kKeepAlive[] = ": keep-alive\n\n";
        // One less than the array size leaves out the terminating zero.
        return sink.write(kKeepAlive, sizeof kKeepAlive - 1);
      }
    }
  }
  std::string chunk;
  // Sent with the first event only: it tells the browser to wait 3 seconds before reconnecting.
  if (stream.last_sent == 0) chunk = "retry: 3000\n";
  chunk += "data: " + renderer_status_json(stream.cfg->friendlyName) + "\n\n";
  // The counter was read before the status was built. A change during the build raises it further,
  // so the next call sends again and no change is lost; several changes in between merge into one
  // event.
  stream.last_sent = counter;
  return sink.write(chunk.data(), chunk.size());
}

void sse_release_client(uint64_t id) {
  std::lock_guard<std::mutex> lock(setup_events_mutex);
  // Finds nothing if the cap or stop_event_streams already removed the id, which is harmless.
  event_stream_clients.erase(std::remove_if(event_stream_clients.begin(), event_stream_clients.end(),
                                            [id](const StreamClient& c) { return c.id == id; }),
                             event_stream_clients.end());
}

void notify_setup_events() {
  {
    // Raising the counter under the mutex keeps a stream from missing the wake-up between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(setup_events_mutex);
    ++setup_event_counter;
  }
  setup_events_wakeup.notify_all();
}

void stop_event_streams() {
  {
    std::lock_guard<std::mutex> lock(setup_events_mutex);
    // Ends the streams open now; one opened later is listed and served as usual.
    event_stream_clients.clear();
  }
  setup_events_wakeup.notify_all();
}

void set_event_keepalive_ms_for_tests(int ms) { g_keepalive_ms = ms; }

size_t open_event_streams() {
  std::lock_guard<std::mutex> lock(setup_events_mutex);
  return event_stream_clients.size();
}
