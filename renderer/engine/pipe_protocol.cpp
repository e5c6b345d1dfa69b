/*
 * Converts engine messages to little-endian bytes and back, and carries them over a pipe as frames
 * of a length, a type byte and a payload. Encoders append fields in a fixed order and decoders
 * pick them up in that same order, with no tags in between, so both sides of a layout must change
 * together. Short payloads are either rejected or read as zeros, depending on the decoder.
 */
#include "renderer/engine/pipe_protocol.h"

#include <cstring>

#include "platform/process/pipes.h"

const char* const kGenericStartFailure = "The audio engine could not start - see the log.";

std::string buffer_failure_reason(uint32_t attempted_mb) {
  return "The audio buffers (" + std::to_string(attempted_mb) +
         " MB) could not be allocated: not enough free RAM. Make the stream and output buffers "
         "smaller, or close other programs, then save.";
}

namespace {

uint32_t get_u32(const uint8_t* p) {
  // Each byte is widened before shifting, since a promoted int could overflow at << 24. Bytes 00
  // 01 00 00 give 256.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  put_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

// The length prefix counts bytes and no terminator is written: "ab" becomes 02 00 00 00 61 62.
void append_string(std::vector<uint8_t>& out, const std::string& s) {
  append_u32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::vector<uint8_t> encode_start_info(const EngineStartInfo& info) {
  std::vector<uint8_t> out;
  out.reserve(kStartInfoSize);
  for (uint32_t v : {info.installedMb, info.freeMb, info.budgetMb, info.neededMb, info.streamMb,
                     info.outputMb, info.flags})
    append_u32(out, v);
  return out;
}

EngineStartInfo decode_start_info(const uint8_t* data, size_t size, bool& valid) {
  PayloadReader r(data, size);
  EngineStartInfo info;
  // A short payload still yields a struct, with its missing fields 0, so the caller must check
  // valid. Extra trailing bytes are ignored.
  valid = size >= kStartInfoSize;
  for (uint32_t* f : {&info.installedMb, &info.freeMb, &info.budgetMb, &info.neededMb,
                      &info.streamMb, &info.outputMb, &info.flags})
    *f = r.read_u32();
  return info;
}

std::vector<uint8_t> encode_status(const EngineStatus& st) {
  std::vector<uint8_t> out;
  out.reserve(kEngineStatusSize);
  for (int32_t v : {st.state, st.failed, st.position, st.duration, st.rate, st.deviceBits,
                    st.sourceBits, st.dop})
    append_u32(out, static_cast<uint32_t>(v));
  char codec[16] = {};
  std::memcpy(codec, st.codec, strnlen(st.codec, sizeof codec - 1));  // terminated and padded
  out.insert(out.end(), codec, codec + sizeof codec);
  for (int32_t v : {st.volume, st.mute, st.nextQueued, st.deviceReady})
    append_u32(out, static_cast<uint32_t>(v));
  // Reserved tail, after 32 bytes of numbers, 16 of codec and 16 more of numbers: 72 bytes in all.
  out.insert(out.end(), 8, 0);
  return out;
}

bool decode_status(const uint8_t* data, size_t size, EngineStatus& st) {
  // Checked before any write, so st is unchanged on failure.
  if (size < kEngineStatusSize) return false;
  int32_t* head[] = {&st.state, &st.failed,     &st.position,   &st.duration,
                     &st.rate,  &st.deviceBits, &st.sourceBits, &st.dop};
  for (size_t i = 0; i < 8; ++i) *head[i] = static_cast<int32_t>(get_u32(data + 4 * i));
  std::memcpy(st.codec, data + 32, sizeof st.codec);
  // The received bytes may fill the whole array without a zero.
  st.codec[sizeof st.codec - 1] = 0;
  int32_t* tail[] = {&st.volume, &st.mute, &st.nextQueued, &st.deviceReady};
  for (size_t i = 0; i < 4; ++i) *tail[i] = static_cast<int32_t>(get_u32(data + 48 + 4 * i));
  std::memset(st.reserved, 0, sizeof st.reserved);
  return true;
}

std::vector<uint8_t> encode_track_request(const std::string& uri, const std::string& content_type,
                                          uint32_t duration_ms) {
  std::vector<uint8_t> out;
  append_string(out, uri);
  append_string(out, content_type);
  append_u32(out, duration_ms);
  return out;
}

uint32_t PayloadReader::read_u32() {
  if (remaining() < 4) {
    // Dropping the leftover bytes makes later reads return 0 or an empty string instead of
    // misaligned data.
    pos = size;
    return 0;
  }
  uint32_t v = get_u32(data + pos);
  pos += 4;
  return v;
}

std::string PayloadReader::read_string() {
  uint32_t n = read_u32();
  // A prefix of 10 with 3 bytes left yields a 3-byte string.
  size_t take = n < remaining() ? n : remaining();
  std::string s(reinterpret_cast<const char*>(data + pos), take);
  pos += take;
  return s;
}

FrameRead read_frame(int fd, uint8_t& type, std::vector<uint8_t>& payload) {
  uint8_t header[kFrameHeaderSize];
  if (!platform::pipe_read_all(fd, header, sizeof header)) return FrameRead::kEnd;
  uint32_t length = get_u32(header);
  type = header[4];
  // Tested before the resize, so a corrupt length cannot cause a huge allocation. The payload
  // stays unread, leaving the pipe off a frame boundary.
  if (length > kMaxFrameLength) return FrameRead::kOversized;
  payload.resize(length);
  if (length && !platform::pipe_read_all(fd, payload.data(), length)) return FrameRead::kEnd;
  return FrameRead::kOk;
}

bool write_frame_to(int fd, uint8_t type, const uint8_t* payload, size_t size) {
  uint8_t header[kFrameHeaderSize];
  put_u32(header, static_cast<uint32_t>(size));
  header[4] = type;
  // Header and payload are separate writes, so a false result can leave a partial frame in the
  // pipe.
  if (!platform::pipe_write_all(fd, header, sizeof header)) return false;
  return size == 0 || platform::pipe_write_all(fd, payload, size);
}
