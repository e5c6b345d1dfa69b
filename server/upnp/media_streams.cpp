/*
 * Keeps one process-wide count of open music transfers under a mutex; the end that brings it to
 * zero wakes the waiters.
 */
#include "server/upnp/media_streams.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_idle;
uint32_t g_open = 0;

}  // namespace

void media_stream_started() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_open;
}

void media_stream_ended() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_open > 0) --g_open;
  if (g_open == 0) g_idle.notify_all();
}

uint32_t open_media_streams() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_open;
}

bool wait_for_no_media_streams(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_mutex);
  // The predicate is tested before waiting, so with nothing open this returns at once.
  return g_idle.wait_for(lock, limit, [] { return g_open == 0; });
}
