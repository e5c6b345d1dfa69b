#pragma once

namespace platform {

// Ends every process of the group `pgid` at once (SIGKILL): a child started in a session
// or group of its own, with whatever it started in turn.
void end_process_group(int pgid);

}  // namespace platform
