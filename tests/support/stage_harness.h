/*
 * Pushes a byte string through a decoder and returns the samples, rate, bit depth and end state it
 * produced. stage_setup must come first, since it creates the two global rings that stage_play
 * resets for each stream. stage_play then alternates between topping up the input ring and calling
 * stage_drain, so neither ring has to hold a whole stream.
 */
#pragma once
// Runs one decoder through the real decoder stage: the test stands in for the stream
// reader (it fills Buffer1) and for the output (it empties Buffer2).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "renderer/audio/decoders/decoder_table.h"
#include "renderer/pipeline/decoder_stage.h"
#include "renderer/pipeline/output_sink.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/pipeline/stream_reader.h"

namespace testsupport {

struct StageRun {
  std::vector<int32_t> frames;  // interleaved stereo
  uint32_t rate = 0, bits = 0;
  int32_t final_state = 0;
};

inline void stage_setup(uint64_t buffer1_bytes = 1 << 20, uint64_t buffer2_bytes = 4 << 20) {
  ring_create(&g_buffer1, buffer1_bytes);
  ring_create(&g_buffer2, buffer2_bytes);
  dec_set_controller_wake([] {});
  dec_init(1, kDecoderModules);
}

// Slots past the given rates stay 0. Nothing checks the count, so the list must fit
// supported_rates.
inline void stage_set_rates(std::initializer_list<uint32_t> rates) {
  std::lock_guard<std::mutex> lk(g_buffer2.lock);
  std::memset(g_sink.supported_rates, 0, sizeof g_sink.supported_rates);
  int i = 0;
  for (uint32_t r : rates) g_sink.supported_rates[i++] = r;
}

// Takes g_buffer2.lock itself, so the caller must not hold it. Rate and bits are overwritten on
// each call, leaving the last values seen.
inline void stage_drain(StageRun& r) {
  std::lock_guard<std::mutex> lk(g_buffer2.lock);
  g_sink.track_start_mark = nullptr;
  r.rate = g_sink.next_rate;
  r.bits = g_sink.next_bits;
  // One pass stops at the ring's physical end, so wrapped data needs another. 4096 bytes give 1024
  // samples, or 512 stereo frames.
  for (uint64_t c; (c = ring_readable_contiguous(&g_buffer2)) > 0;) {
    auto s = reinterpret_cast<const int32_t*>(g_buffer2.read);
    r.frames.insert(r.frames.end(), s, s + c / 4);
    ring_advance_read(&g_buffer2, c);
  }
  if (sink_writer_waiting()) {
    sink_set_writer_waiting(false);
    dec_wake();
  }
}

// Feeds `bytes` as one stream to decoder `id` and collects what reaches Buffer2.
inline StageRun stage_play(char id, const DecoderParams* params, const std::string& bytes) {
  StageRun r;
  ring_reset(&g_buffer1);
  ring_reset(&g_buffer2);
  {
    std::lock_guard<std::mutex> lk(g_buffer1.lock);
    g_reader.state = READER_BODY;
  }
  dec_select(id, params);
  {
    std::lock_guard<std::mutex> lk(dec_lock());
    dec_set_state_locked(DEC_RUNNING);
  }
  dec_wake();
  size_t fed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (fed < bytes.size()) {
      std::lock_guard<std::mutex> lk(g_buffer1.lock);
      // A full ring may accept only part; the rest waits for a later round, and the reader is
      // marked ended only once everything is in.
      fed += stream_write(bytes.data() + fed, bytes.size() - fed);
      if (fed == bytes.size()) g_reader.state = READER_ENDED;
    } else if (bytes.empty()) {
      std::lock_guard<std::mutex> lk(g_buffer1.lock);
      g_reader.state = READER_ENDED;
    }
    dec_wake();
    stage_drain(r);
    int32_t st;
    {
      std::lock_guard<std::mutex> lk(dec_lock());
      st = dec_state_locked();
      // Going idle under the same lock that read the end state leaves the stage ready for another
      // stage_play.
      if (st == DEC_ENDED || st == DEC_FAILED) dec_set_state_locked(DEC_IDLE);
    }
    if (st == DEC_ENDED || st == DEC_FAILED) {
      r.final_state = st;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the stage did not finish";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Picks up output written between the loop's last drain and the state check.
  stage_drain(r);
  return r;
}

}  // namespace testsupport
