// The frame reader's limits, the lenient payload rules and the byte layouts of the two
// records that cross the pipe.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <unistd.h>

#include "renderer/engine/pipe_protocol.h"

namespace {

// Builds the five bytes that open a frame: four of length, then the type. The length counts the
// payload alone, so an empty frame announces 0.
std::vector<uint8_t> header(uint32_t length, uint8_t type) {
  std::vector<uint8_t> h;
  append_u32(h, length);
  h.push_back(type);
  return h;
}

// The announced and the sent sizes are separate so that a header can promise more than follows it.
struct FrameCase {
  const char* name;
  uint32_t announced;
  size_t sent;  // payload bytes actually written before the writer closes
  FrameRead expected;
};

// Both oversized cases send no payload, so the refusal has to come from the length alone. A
// payload that stops at 40 of 100 bytes counts as the end of the stream, not as a short frame.
TEST(FrameReader, LengthLimitAndTruncation) {
  const FrameCase cases[] = {
      {"empty payload", 0, 0, FrameRead::kOk},
      {"exactly the limit", kMaxFrameLength, kMaxFrameLength, FrameRead::kOk},
      {"one above the limit", kMaxFrameLength + 1, 0, FrameRead::kOversized},
      {"huge length", 0xFFFFFFFFu, 0, FrameRead::kOversized},
      {"peer vanishes mid-payload", 100, 40, FrameRead::kEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(0, pipe(p));
    // A writer thread: a 1 MiB frame does not fit the pipe's buffer.
    std::thread writer([&] {
      std::vector<uint8_t> bytes = header(c.announced, 42);
      // The payload is added behind the header: 40 sent bytes make 45 in all.
      bytes.resize(bytes.size() + c.sent, 0xAB);
      (void)!write(p[1], bytes.data(), bytes.size());
      // Closing the write end is what gives the reader an end of file; without it the truncated
      // case would wait forever for the other 60 bytes.
      close(p[1]);
    });
    uint8_t type = 0;
    std::vector<uint8_t> payload;
    EXPECT_EQ(c.expected, read_frame(p[0], type, payload));
    if (c.expected == FrameRead::kOk) {
      EXPECT_EQ(42, type);
      EXPECT_EQ(c.announced, payload.size());
    }
    close(p[0]);
    // The writer holds c and p by reference, so it has to finish before the next pass replaces
    // them.
    writer.join();
  }
}

TEST(FrameReader, HeaderCutShortIsTheEnd) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  uint8_t three[3] = {1, 0, 0};
  // Three of the five header bytes; so few fit in the pipe's buffer, and no writer thread is
  // needed.
  ASSERT_EQ(3, write(p[1], three, 3));
  close(p[1]);
  uint8_t type;
  std::vector<uint8_t> payload;
  EXPECT_EQ(FrameRead::kEnd, read_frame(p[0], type, payload));
  close(p[0]);
}

TEST(PayloadReader, LenientReading) {
  // Request 1 whose payload stops after the URI: empty content type, duration 0.
  std::vector<uint8_t> only_uri;
  append_string(only_uri, "http://host/a.flac");
  // Reading past the end is not an error: the missing fields come back as their empty values.
  PayloadReader r1(only_uri);
  EXPECT_EQ("http://host/a.flac", r1.read_string());
  EXPECT_EQ("", r1.read_string());
  EXPECT_EQ(0u, r1.read_u32());

  // A count running past the end is clipped to what is there.
  std::vector<uint8_t> clipped;
  // The count says 50 but 3 bytes follow, so the string is "abc" and nothing remains.
  append_u32(clipped, 50);
  clipped.insert(clipped.end(), {'a', 'b', 'c'});
  PayloadReader r2(clipped);
  EXPECT_EQ("abc", r2.read_string());
  EXPECT_EQ(0u, r2.remaining());

  // An integer with fewer than 4 bytes left reads as 0 and ends the payload.
  std::vector<uint8_t> short_int = {7, 0, 0, 0, 9, 9};
  PayloadReader r3(short_int);
  EXPECT_EQ(7u, r3.read_u32());
  EXPECT_EQ(0u, r3.read_u32());
  EXPECT_EQ(0u, r3.remaining());

  // Bytes pass through unchanged, NULs included.
  std::string odd("a\0b\xff", 4);
  // Strings travel with a count, so the NUL in the second place does not end this one. The fields
  // are read back in the order they were given.
  std::vector<uint8_t> raw = encode_track_request(odd, "", 5);
  PayloadReader r4(raw);
  EXPECT_EQ(odd, r4.read_string());
  EXPECT_EQ("", r4.read_string());
  EXPECT_EQ(5u, r4.read_u32());
}

TEST(StartInfo, ShortPayloadIsMarkedNotValid) {
  EngineStartInfo info{8192, 3000, 902, 2048, 225, 451, 1};
  std::vector<uint8_t> bytes = encode_start_info(info);
  ASSERT_EQ(kStartInfoSize, bytes.size());
  bool valid = false;
  EXPECT_EQ(info, decode_start_info(bytes.data(), bytes.size(), valid));
  EXPECT_TRUE(valid);

  // The first 20 bytes hold five of the seven four-byte fields, so streamMb, the fifth, survives
  // and the two after it read as 0. valid is still true from the call before, so the decoder has
  // to clear it.
  EngineStartInfo cut = decode_start_info(bytes.data(), 20, valid);
  EXPECT_FALSE(valid);
  EXPECT_EQ(225u, cut.streamMb);
  EXPECT_EQ(0u, cut.outputMb);
  EXPECT_EQ(0u, cut.flags);
}

TEST(Status, LayoutIs72LittleEndianBytes) {
  EngineStatus st;
  st.state = kStatePlaying;
  // Four different bytes make the order visible: the lowest, 0x04, lands at offset 8 and the
  // highest, 0x01, at offset 11.
  st.position = 0x01020304;
  st.dop = 1;
  std::strcpy(st.codec, "Ogg Vorbis");
  st.volume = 55;
  st.deviceReady = 1;
  std::vector<uint8_t> b = encode_status(st);
  ASSERT_EQ(kEngineStatusSize, b.size());
  EXPECT_EQ(2, b[0]);
  EXPECT_EQ(0x04, b[8]);
  EXPECT_EQ(0x01, b[11]);
  EXPECT_EQ(1, b[28]);
  // The name fills 10 of the field's 16 bytes, and the other 6 have to be zero.
  EXPECT_EQ(0, std::memcmp(&b[32], "Ogg Vorbis\0\0\0\0\0\0", 16));
  EXPECT_EQ(55, b[48]);
  EXPECT_EQ(1, b[60]);
  for (int i = 64; i < 72; ++i) EXPECT_EQ(0, b[i]);

  EngineStatus back;
  ASSERT_TRUE(decode_status(b.data(), b.size(), back));
  EXPECT_EQ(0x01020304, back.position);
  EXPECT_STREQ("Ogg Vorbis", back.codec);
  // One byte short of 72 is refused outright, whereas a short start info still yields the fields
  // that fit.
  EXPECT_FALSE(decode_status(b.data(), 71, back));
}

TEST(Status, CodecIsCutTo15Characters) {
  EngineStatus st;
  // With all 16 bytes filled, the encoder has to supply the terminator itself: offset 46 keeps the
  // fifteenth character and offset 47 becomes zero.
  std::memset(st.codec, 'x', sizeof st.codec);  // no terminator at all
  std::vector<uint8_t> b = encode_status(st);
  EXPECT_EQ('x', b[32 + 14]);
  EXPECT_EQ(0, b[32 + 15]);
}

// The texts are compared word for word, so a change of wording has to be made here too. The size
// in the message is the argument, in MB.
TEST(StartFailure, Reasons) {
  EXPECT_EQ("The audio buffers (2048 MB) could not be allocated: not enough free RAM. Make the "
            "stream and output buffers smaller, or close other programs, then save.",
            buffer_failure_reason(2048));
  EXPECT_STREQ("The audio engine could not start - see the log.", kGenericStartFailure);
}

}  // namespace
