/*
 * Turns four termination signals into console events, handled on a detached thread. That thread
 * takes them one at a time with sigwait, so a slow handler delays the next event.
 */
#include "platform/console/console_control.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace platform {

namespace {

int event_for_signal(int sig) {
  switch (sig) {
    case SIGINT: return kCtrlC;
    case SIGQUIT: return kCtrlBreak;
    case SIGHUP: return kCtrlClose;
    case SIGTERM: return kCtrlShutdown;
    default: return -1;
  }
}

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool set_console_ctrl_handler(std::function<bool(int)> handler) {
  sigset_t set = console_signals();
  // Must come before the thread starts: it inherits this mask, and sigwait needs its signals
  // blocked.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  try {
    std::thread([set, handler = std::move(handler)]() {
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (handler(event_for_signal(sig))) continue;
        // Not handled: let the default action happen.
        std::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        // While blocked, the raised signal would only stay pending; unblocked on this thread, it
        // takes its default action at once.
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

void ignore_peer_gone_signal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
