#pragma once
#include <cstdint>

namespace platform::audio {

// Real-time scheduling for a render thread, in two steps as the output expects: a
// registration, then the highest priority. A refused step is reported, never fatal.
struct RenderPriority {
  bool registered = false;
  bool critical = false;
  uint32_t task_index = 0;  // an id of the registered thread
  int error = 0;            // why the failed step was refused
};

RenderPriority raise_render_priority();
void revert_render_priority(const RenderPriority& p);

}  // namespace platform::audio
