/*
 * Lowers the calling thread's priority once, remembered in a flag per thread.
 */
#include "platform/thread/thread_priority.h"
#include "renderer/upnp/gena_listener.h"

void below_normal_priority_once() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
}
