#include "server/upnp/gena.h"

#include <condition_variable>
#include <mutex>

// Eventing is not part of the program yet: the listener only holds its place in the run
// sequence, and library changes reach no subscriber.
void server_gena_listener(ServerConfig) {
  static std::mutex m;
  static std::condition_variable never;
  std::unique_lock<std::mutex> lock(m);
  never.wait(lock, [] { return false; });
}

void notify_library_changed() {}
