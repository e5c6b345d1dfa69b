/*
 * Refuses both pinning requests: the core number is ignored, and reason says why.
 */
#include "renderer/engine/core_pinning.h"

bool pin_process_to_core(int, std::string& reason) {
  reason = "core placement is not available in this build";
  return false;
}
bool pin_thread_to_core(int, std::string& reason) {
  reason = "core placement is not available in this build";
  return false;
}
