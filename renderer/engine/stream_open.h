#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "renderer/engine/decoder_choice.h"

// The controller's side of fetching a track: the request for the reader, the wait for the
// response header, and what the header says (redirects, length, type, seek restarts).
// The engine speaks HTTP/1.0, one request per connection.

constexpr int kMaxRedirects = 5;
constexpr uint32_t kHeaderWaitMs = 15001;
constexpr size_t kMaxRequestLength = 4094;
constexpr size_t kMaxUriLength = 2047;
constexpr size_t kMaxContentTypeLength = 127;

// The fields of a track slot that opening a stream and choosing its decoder use. The
// controller's track slot holds one.
struct StreamSlot {
  std::string working_uri;
  std::string content_type;  // from the control point
  std::string codec_name;
  char decoder_letter = 0;
  uint64_t content_length = 0;
  bool decoder_fixed = false;
  DecoderChoice stored_choice;
};

enum ConnectionSlot : int { kConnNone = 0, kConnCurrent = 1, kConnNext = 2 };
enum ConnectionPhase : int {
  kPhaseNone = 0,
  kPhaseConnecting = 1,
  kPhaseHeaderAccepted = 2,
  kPhaseDecoderChosen = 3,
};

// The controller's connection bookkeeping; guarded by the engine lock.
struct StreamConnection {
  int slot = kConnNone;
  int phase = kPhaseNone;
  uint32_t phase_tick = 0;
  bool stream_ended = false;
  bool decoder_started = false;
  // The reader ended the body with a failure (dropped, timed out, shorter than announced):
  // what was decoded plays, and the controller can report the track as failed at its end.
  bool stream_broken = false;
  int redirect_count = 0;
  // A reopening seek asks for a byte range and brings its decoder and header bytes.
  bool byte_offset_open = false;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  DecoderChoice forced_choice;
  std::vector<uint8_t> seek_header;
  std::string http_content_type;
  bool format_known = false;
  bool flac_alignment_needed = false;
  bool has_type_choice = false;
  DecoderChoice type_choice;
};
extern StreamConnection g_connection;

// The controller parts stream opening calls, set once by the engine.
struct StreamOpenHooks {
  StreamSlot* (*slot)(int which) = nullptr;  // kConnCurrent or kConnNext
  void (*fail_current)(const char* reason) = nullptr;
  void (*drop_next)(const char* reason) = nullptr;
  // Sets the slot's open request (for the next slot also clears "next prefetched").
  void (*request_open)(int which) = nullptr;
  void (*reset_position_base)() = nullptr;
  bool (*decoder_available)(char letter) = nullptr;
  void (*dec_select)(const DecoderChoice& choice) = nullptr;
};
void stream_open_set_hooks(const StreamOpenHooks& hooks);

struct StreamUrl {
  bool https = false;
  std::string host;
  uint16_t port = 0;
  std::string path;  // blanks written as %20
};
// Control characters anywhere in the URL make it malformed, so they never reach the request.
std::optional<StreamUrl> parse_stream_url(const char* url);
std::string build_stream_request(const StreamUrl& url, uint64_t start, uint64_t end);
// The new URI a Location value names, or none when it is not followed.
std::optional<std::string> redirect_target(const std::string& location,
                                           const std::string& working_uri);
// Header access as the engine reads it: names without case, ':' right after the name.
int header_status(const char* header);
std::optional<std::string> header_field(const char* header, const char* name);

// Called without the engine lock; end 0 means to the end.
bool open_stream(const char* url, uint64_t start, uint64_t end);
// Engine lock held. Returns the reader state.
int step_connection(uint32_t tick);
void handle_headers(const char* header);
void accept_headers();
// The data step's decoder choice from the first bytes in Buffer1 (engine lock held).
void choose_decoder();

// The header wait (for tests); 0 restores the default.
void stream_open_set_header_wait(uint32_t ms);
