#include "renderer/engine/engine_client.h"

#include <cstdio>

// The engine process and its client come with the engine; until then no engine runs
// and start_engine says so.
bool start_engine(const Config&, EngineEventCallback, void*) { return false; }
void stop_engine(std::function<void()> action) {
  if (action) action();
}
int list_devices_main(bool) { return std::fflush(stdout) == 0 ? 0 : -1; }
