#pragma once
#include <cstdint>

namespace platform::audio {

// Real-time scheduling for a render thread, in two steps as the output expects: a
// registration, then the highest priority. A refused step is reported, never fatal.
// The revert gives the thread back the scheduling it had before the raise.
struct RenderPriority {
  bool registered = false;
  bool critical = false;
  uint32_t task_index = 0;  // an id of the registered thread
  int error = 0;            // why the failed step was refused
  int previous_policy = 0;  // what the revert restores
  int previous_priority = 0;
};

RenderPriority raise_render_priority();
void revert_render_priority(const RenderPriority& p);

}  // namespace platform::audio
