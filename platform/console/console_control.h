#pragma once
#include <functional>

namespace platform {

// Console control events, numbered as the handler expects them.
enum ConsoleEvent : int {
  kCtrlC = 0,         // SIGINT
  kCtrlBreak = 1,     // SIGQUIT
  kCtrlClose = 2,     // SIGHUP: the terminal went away
  kCtrlLogoff = 5,
  kCtrlShutdown = 6,  // SIGTERM
};

// Installs the process's console control handler. The handler runs on a thread of its
// own (never in signal context), so it may log, send datagrams and end the process.
// When it answers false the signal's default action follows.
//
// The calling thread's mask blocks the signals from now on; threads it starts later
// inherit that, so every such signal reaches the handler thread. Child processes must
// reset their signal mask (see the process layer).
bool set_console_ctrl_handler(std::function<bool(int)> handler);

// For the whole process: a write to a peer (socket or pipe) that went away fails instead
// of ending the process.
void ignore_peer_gone_signal();

}  // namespace platform
