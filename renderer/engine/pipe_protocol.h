#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The framed protocol between the renderer process and its engine process: a 32-bit
// little-endian payload length, one type byte, the payload. Both ends use these
// definitions; nothing else crosses the pipe.

// A longer frame means the peer is broken; exactly this length is still accepted.
constexpr uint32_t kMaxFrameLength = 1048576;
constexpr size_t kFrameHeaderSize = 5;

// Each message names who sends it and who handles it. Requests (1-12) go from the UPnP
// process (renderer/engine/engine_client.cpp, reached by the services through the bound
// NeighbourCalls) to the engine child, whose serve_request (engine_process.cpp) hands each to
// one engine_local_* function and answers with frame 100. Frames 100-103 go the other way.
enum EngineMessage : uint8_t {
  kMsgSetCurrent = 1,    // engine_set_current (also resync_engine after a respawn) -> engine_local_set_uri
  kMsgSetNext = 2,       // engine_set_next (and resync_engine) -> engine_local_set_next
  kMsgPlay = 3,          // engine_play -> engine_local_play
  kMsgPause = 4,         // engine_pause -> engine_local_pause
  kMsgStop = 5,          // engine_stop -> engine_local_stop
  kMsgNextNow = 6,       // engine_next -> engine_local_next
  kMsgSeek = 7,          // engine_seek -> engine_local_seek
  kMsgVolume = 8,        // engine_set_volume (and resync_engine) -> engine_local_set_volume
  kMsgMute = 9,          // engine_set_mute (and resync_engine) -> engine_local_set_mute
  kMsgStatus = 10,       // query_engine_status (cached by engine_status) -> engine_local_status
  kMsgCurrentUri = 11,   // engine_current_uri -> engine_local_current_uri
  kMsgQuit = 12,         // stop_engine_process -> engine_local_shutdown, then the child exits
  kMsgReply = 100,       // write_reply in the engine -> engine_pipe_reader, waking engine_request
  kMsgEvent = 101,       // engine_send_event (the controller's callback) -> engine_pipe_reader,
                         // which calls the client's event callback
  kMsgReady = 102,       // engine_main once engine_local_init succeeded -> engine_pipe_reader,
                         // which keeps the start report (store_start_report) for the start wait
  kMsgStartFailed = 103, // engine_main when the start failed, with the reason -> as 102
};

// Bits of the event word (frame 101).
enum EngineEvent : uint32_t {
  kEventStateChanged = 0x1,  // state, failed flag or position base changed
  kEventAdvanced = 0x2,      // the queued next track became current
};

// Seek request: only within the decoded audio, never reopen the stream.
constexpr uint32_t kSeekBufferedOnly = 0x80000000u;
// Request 11 answers at most this many bytes of URI.
constexpr size_t kMaxCurrentUriBytes = 4095;

// Called with the engine's event flags and the context given at start.
using EngineEventCallback = void (*)(uint32_t flags, void* context);

// Payload of frame 102 and the first 28 bytes of 103.
struct EngineStartInfo {
  uint32_t installedMb = 0;
  uint32_t freeMb = 0;
  uint32_t budgetMb = 0;   // what the buffers may use: free minus the reserve
  uint32_t neededMb = 0;   // 2 x stream + output as configured
  uint32_t streamMb = 0;   // used; the history region has the same size
  uint32_t outputMb = 0;
  uint32_t flags = 0;      // kStartSizesReduced | kStartMinimumTooLarge

  bool operator==(const EngineStartInfo&) const = default;
};
constexpr uint32_t kStartSizesReduced = 0x1;
constexpr uint32_t kStartMinimumTooLarge = 0x2;
constexpr size_t kStartInfoSize = 28;

// The two reasons an engine gives in frame 103.
std::string buffer_failure_reason(uint32_t attempted_mb);
extern const char* const kGenericStartFailure;

// Reply data of request 10.
struct EngineStatus {
  int32_t state = 0;  // 0 stopped, 1 buffering, 2 playing, 3 paused
  int32_t failed = 0;
  int32_t position = 0;
  int32_t duration = 0;
  int32_t rate = 0;
  int32_t deviceBits = 0;
  int32_t sourceBits = 0;
  int32_t dop = 0;
  char codec[16] = {};  // NUL-terminated, NUL-padded
  int32_t volume = 0;
  int32_t mute = 0;
  int32_t nextQueued = 0;
  int32_t deviceReady = 0;
  uint8_t reserved[8] = {};
};
constexpr size_t kEngineStatusSize = 72;

enum EngineState : int32_t { kStateStopped = 0, kStateBuffering = 1, kStatePlaying = 2, kStatePaused = 3 };

// Little-endian encoders; the records are always encoded field by field.
void append_u32(std::vector<uint8_t>& out, uint32_t v);
void append_string(std::vector<uint8_t>& out, const std::string& s);
std::vector<uint8_t> encode_start_info(const EngineStartInfo& info);
std::vector<uint8_t> encode_status(const EngineStatus& st);
// False when fewer than 72 bytes are given.
bool decode_status(const uint8_t* data, size_t size, EngineStatus& st);
// Payload of requests 1 and 2.
std::vector<uint8_t> encode_track_request(const std::string& uri, const std::string& content_type,
                                          uint32_t duration_ms);

// A lenient cursor over one payload: an integer with fewer than 4 bytes left reads as
// 0 and ends the payload; a string running past the end is clipped.
struct PayloadReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t pos = 0;

  PayloadReader(const uint8_t* d, size_t n) : data(d), size(n) {}
  explicit PayloadReader(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}
  uint32_t read_u32();
  std::string read_string();
  size_t remaining() const { return pos < size ? size - static_cast<size_t>(pos) : 0; }
};

// The start information of frames 102/103; valid is false when fewer than 28 bytes came
// (the missing fields read as 0).
EngineStartInfo decode_start_info(const uint8_t* data, size_t size, bool& valid);

// Frame I/O over a pipe end.
enum class FrameRead { kOk, kEnd, kOversized };
// Reads one whole frame; kEnd on end of pipe or a read error. An oversized length is
// reported without reading its payload.
FrameRead read_frame(int fd, uint8_t& type, std::vector<uint8_t>& payload);
// Writes the header and the payload whole; false when a write fails or moves nothing.
bool write_frame_to(int fd, uint8_t type, const uint8_t* payload, size_t size);
