/*
 * Stands in for the code around the stream reader, so that a test can open a stream, wait for its
 * header and collect its bytes. The fixture installs hooks and a log writer that store their calls
 * in rec and g_log, then starts the reader. A test calls open, then wait_for_header, which steps
 * the connection until it leaves the connecting phase, and finally drain, which empties Buffer1
 * under its lock. The reader, connection and buffer are globals, so only one stream test can run
 * at a time in a process.
 */
#pragma once
// Plays the controller's part around stream opening: hooks that record what the engine
// decided, the connection wait, and a Buffer1 reader that behaves like the decoder stage.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "renderer/base/buffer_log.h"
#include "renderer/base/ring_buffer.h"
#include "renderer/engine/stream_open.h"
#include "renderer/pipeline/stream_reader.h"

namespace streamtest {

// Small on purpose for these tests' larger bodies: a stream of more than 262144 bytes cannot end
// unless drain makes room.
constexpr uint64_t kTestBuffer1 = 256 * 1024;

struct Recorder {
  StreamSlot current, next;
  std::vector<std::string> failed, dropped;
  std::vector<int> open_requests;
  std::vector<DecoderChoice> selected;
  std::vector<std::string> selected_urls;
  int position_resets = 0;
};

// The hooks capture nothing and reach the running test's recorder through this pointer, which is
// set only between start_reader and TearDown.
inline Recorder* g_rec = nullptr;
inline std::mutex g_log_mutex;
inline std::vector<std::string> g_log;

inline void capture_log(int, const char*, int, const char* text) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  g_log.emplace_back(text);
}

inline bool logged(const std::string& needle) {
  std::lock_guard<std::mutex> hold(g_log_mutex);
  for (const std::string& l : g_log)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { start_reader(NetTlsSettings{}); }
  void TearDown() override {
    // The reader stops first, while the hooks still have a recorder and the log a writer; the
    // settings a test may have changed are then put back to zero for the next one.
    net_shutdown();
    net_set_timeouts(0, 0, 0);
    stream_open_set_header_wait(0);
    buffer_log_set_writer(nullptr);
    g_rec = nullptr;
  }

  // May be called again within a test, after net_shutdown. It clears the log and the connection
  // but not rec, which the test must reset itself if it wants a fresh record.
  void start_reader(const NetTlsSettings& tls) {
    {
      std::lock_guard<std::mutex> hold(g_log_mutex);
      g_log.clear();
    }
    buffer_log_set_level(1);
    buffer_log_set_writer(capture_log);
    g_rec = &rec;
    g_connection = StreamConnection{};
    StreamOpenHooks h;
    h.slot = [](int which) { return which == kConnNext ? &g_rec->next : &g_rec->current; };
    // As the controller's pipeline reset does, a failure ends the connection.
    h.fail_current = [](const char* r) {
      g_rec->failed.emplace_back(r);
      g_connection.slot = kConnNone;
      g_connection.phase = kPhaseNone;
    };
    h.drop_next = [](const char* r) { g_rec->dropped.emplace_back(r); };
    h.request_open = [](int which) { g_rec->open_requests.push_back(which); };
    h.reset_position_base = [] { ++g_rec->position_resets; };
    // Every decoder counts as present, so the choice under test does not depend on what is
    // installed.
    h.decoder_available = [](char) { return true; };
    h.dec_select = [](const DecoderChoice& c) {
      g_rec->selected.push_back(c);
      // The text is copied because params.url is a bare pointer that may not outlive the call.
      g_rec->selected_urls.emplace_back(c.params.url ? c.params.url : "");
    };
    stream_open_set_hooks(h);
    ASSERT_TRUE(net_init(1, kTestBuffer1, tls));
  }

  // The controller's open: on success the connection serves the slot, waiting for a header.
  bool open(const std::string& url, uint64_t start = 0, uint64_t end = 0,
            int slot = kConnCurrent) {
    StreamSlot& s = slot == kConnNext ? rec.next : rec.current;
    // Set only when empty, so a reopen after a redirect keeps the address already in the slot.
    if (s.working_uri.empty()) s.working_uri = url;
    bool ok = open_stream(url.c_str(), start, end);
    if (ok) {
      g_connection.slot = slot;
      g_connection.phase = kPhaseConnecting;
      g_connection.phase_tick = engine_tick32();
    }
    return ok;
  }

  // Runs the connection step until the header is handled or the stream is given up.
  void wait_for_header(int limit_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
      step_connection(engine_tick32());
      // A failure ends the wait too, since the fail_current hook sets the phase to none; callers
      // tell the outcomes apart by rec.failed or the phase.
      if (g_connection.phase != kPhaseConnecting) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no header decision within " << limit_ms << " ms";
  }

  // Follows redirects as the controller would, then waits for the header.
  void open_following_redirects(const std::string& url) {
    ASSERT_TRUE(open(url));
    wait_for_header();
    while (!rec.open_requests.empty()) {
      // Cleared before the next wait, so only a further redirect keeps the loop going.
      rec.open_requests.clear();
      ASSERT_TRUE(open(rec.current.working_uri));
      wait_for_header();
    }
  }

  struct Drained {
    std::string bytes;
    // Stays -1 when the reader was idle or the time ran out, so it cannot pass for a normal end.
    int end_code = -1;
  };
  // Takes the bytes out of Buffer1 like the decoder stage until the reader ends.
  static Drained drain(int limit_ms = 10000) {
    Drained d;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < until) {
      bool ended = false;
      {
        std::lock_guard<std::mutex> hold(g_buffer1.lock);
        // One call gives only the bytes up to the ring's end, so the loop goes round again for
        // those that wrapped to its start. This comes before the state check, under the same lock,
        // so that bytes stored ahead of the end are not missed.
        while (uint64_t k = ring_readable_contiguous(&g_buffer1)) {
          d.bytes.append(reinterpret_cast<const char*>(g_buffer1.read), k);
          ring_advance_read(&g_buffer1, k);
        }
        // A writer that found the ring full sleeps until resume_level bytes are free; without this
        // wake a long stream would stall until the time limit.
        if (g_reader.writer_waiting && ring_free(&g_buffer1) >= g_reader.resume_level) {
          g_reader.writer_waiting = false;
          reader_wake();
        }
        if (g_reader.state == READER_ENDED || g_reader.state == READER_IDLE) {
          ended = true;
          d.end_code = g_reader.state == READER_ENDED ? g_reader.end_code : -1;
        }
      }
      if (ended) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the stream did not end within " << limit_ms << " ms";
    return d;
  }

  // Gives the same bytes for the same seed, so expected content can be rebuilt or compared.
  // Different data at each offset makes lost, repeated or swapped pieces show up.
  static std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat after short cycles.
      s[i] = static_cast<char>(x >> 24);
    }
    return s;
  }

  Recorder rec;
};

}  // namespace streamtest
