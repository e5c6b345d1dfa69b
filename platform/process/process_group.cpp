/*
 * Kills a group by passing kill its negated id; ids below 2 are ignored, because 0 would mean our
 * own group and -1 every process we may signal.
 */
#include "platform/process/process_group.h"

#include <csignal>

namespace platform {

void end_process_group(int pgid) {
  if (pgid > 1) ::kill(-pgid, SIGKILL);
}

}  // namespace platform
