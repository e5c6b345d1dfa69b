/*
 * Connects a process to systemd in both directions: state reports go out as datagrams on the
 * notify socket, and stop signals come in as calls to a registered handler. The dispatcher keeps
 * the calling thread, runs the service body on a second one and polls for signals until that body
 * returns. A handler can be registered only while the dispatcher runs, and status reports are
 * dropped until there is one. The mutex guards the saved socket path and the handler, which both
 * threads use.
 */
#include "platform/services/service_notify.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/services/service_manager.h"

namespace platform {

namespace {

constexpr long kSignalPollMs = 200;

std::mutex g_mutex;
std::string g_notify_socket;  // taken from the environment when the dispatcher starts
std::function<uint32_t(uint32_t)> g_handler;
std::atomic<bool> g_dispatching{false};

// The saved copy wins because the dispatcher removes the variable; before that the environment is
// still read.
std::string notify_socket_path() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_notify_socket.empty()) return g_notify_socket;
  const char* v = std::getenv("NOTIFY_SOCKET");
  return v ? v : "";
}

// Returns a copy, so the handler runs without the mutex held and may itself report a status, which
// takes the same mutex.
std::function<uint32_t(uint32_t)> current_handler() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_handler;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

bool started_as_service(const std::string& name) {
  const char* svc = std::getenv(kServiceNameVariable);
  return svc && name == svc && !notify_socket_path().empty();
}

bool notify_service_manager(const std::string& message) {
  std::string path = notify_socket_path();
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return false;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket name
  // The exact length matters for an abstract name, where padding zeros would count as part of the
  // name.
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                       reinterpret_cast<struct sockaddr*>(&addr), len);
  ::close(fd);
  return n == static_cast<ssize_t>(message.size());
}

bool register_service_control_handler(std::function<uint32_t(uint32_t)> handler) {
  if (!g_dispatching.load()) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handler = std::move(handler);
  return true;
}

void notify_service_status(ServiceStatus status, uint32_t exit_code, uint32_t wait_hint_ms) {
  if (!current_handler()) return;
  std::string extend;
  // Milliseconds become microseconds in 64 bits: 3000 gives 3000000, and hints above 4294967 would
  // overflow 32 bits.
  if (wait_hint_ms > 0)
    extend = "\nEXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{wait_hint_ms} * 1000);
  switch (status) {
    case ServiceStatus::kStartPending: notify_service_manager("STATUS=starting" + extend); break;
    case ServiceStatus::kRunning: notify_service_manager("READY=1\nSTATUS=running"); break;
    case ServiceStatus::kStopPending:
      notify_service_manager("STOPPING=1\nSTATUS=stopping" + extend);
      break;
    case ServiceStatus::kStopped:
      notify_service_manager(exit_code == 0
                                 ? std::string("STOPPING=1\nSTATUS=stopped")
                                 : "STOPPING=1\nSTATUS=stopped (exit code " +
                                       std::to_string(exit_code) + ")");
      break;
  }
}

bool run_service_dispatcher_for(const std::string& name, std::function<void()> service_main) {
  if (!started_as_service(name)) return false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (const char* v = std::getenv("NOTIFY_SOCKET")) g_notify_socket = v;
  }
  // Child processes (the engine, helpers) must not take themselves for the service.
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv(kServiceNameVariable);

  // Blocked before the service thread starts, so every thread inherits it and the stop
  // signal only ever reaches the wait below.
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Set before the thread starts, or a service body that registers its handler at once would be
  // refused.
  g_dispatching = true;

  std::atomic<bool> done{false};
  std::thread service([&]() {
    service_main();
    done = true;
  });

  bool stop_pending = false;  // a stop that came before the handler was registered
  while (!done.load()) {
    // The time-out bounds how long a finished service body or a newly registered handler goes
    // unnoticed, about 200 ms. SIGHUP is taken by this wait too, but asks for nothing.
    struct timespec ts = {0, kSignalPollMs * 1000000L};
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT) stop_pending = true;
    if (!stop_pending) continue;
    auto handler = current_handler();
    if (!handler) continue;
    // Cleared before the call, so a signal that arrives later leads to a call of its own.
    stop_pending = false;
    handler(system_shutting_down() ? kServiceControlShutdown : kServiceControlStop);
  }
  service.join();
  g_dispatching = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_handler = nullptr;
  }
  return true;
}

}  // namespace platform
