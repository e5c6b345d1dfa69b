/*
 * Runs a plug-in program again and again until it cannot be started or keeps ending too soon, and
 * copies what it prints into the log. plugin_supervisor_thread runs supervise_plugin with the real
 * system calls; the loop starts the process, hands its output pipe to a detached pump thread and
 * then blocks until the process ends. The pump passes the bytes through OutputLines to get lines
 * and through OutputRate to limit them. It does not touch the plug-in's record: it gets the
 * descriptor, which it closes itself, and a copy of the id.
 */
#include "server/plugins/plugin_supervisor.h"

#include <chrono>
#include <thread>

#include "platform/cpu/cpu_placement.h"
#include "platform/fs/files.h"
#include "platform/net/tcp_listen.h"
#include "platform/process/pipes.h"
#include "platform/process/spawn.h"
#include "platform/random/secure_random.h"
#include "platform/thread/thread_priority.h"
#include "platform/time/clock.h"
#include "server/base/server_log.h"
#include "shared/log/process_log.h"

namespace plugins {
namespace {

constexpr const char* kCategory = "plugins";
// Below normal, as the supervisor and pump threads themselves run.
constexpr int kPluginNice = 5;

void info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}
void warn(const std::string& text) {
  if (log_enabled()) log_line(kLogWarn, kCategory, text);
}
void error(const std::string& text) {
  if (log_enabled()) log_line(kLogError, kCategory, text);
}

// The process id and the error number share one int: spawn error 2 comes back as -2, which
// supervise_plugin shows as "error 2". output_fd is written only on success, so the caller's -1
// stands after a failure.
int start_process(const Plugin& p, const std::vector<std::string>& args, int& output_fd) {
  platform::SpawnOptions options;
  options.working_dir = p.pluginFolder;
  options.null_stdin = true;
  options.merged_output = true;
  options.nice = kPluginNice;
  options.all_processors = true;  // not held on the core the server may be placed on
  options.ended_with_us = true;
  platform::PipedChild child;
  int err = platform::spawn_child(p.exePath, args, options, child);
  if (err != 0) return -err;
  output_fd = child.stdout_read;
  return child.pid;
}

// Waits in slices of 60 seconds; a timeout just starts the next slice, so a plug-in may run for as
// long as it likes.
unsigned wait_process(int pid) {
  int code = 0;
  while (platform::wait_child(pid, 60'000, &code) == platform::ChildWait::kTimedOut) {
  }
  return static_cast<unsigned>(code);
}

}  // namespace

SupervisorOps default_supervisor_ops() {
  SupervisorOps ops;
  ops.now_ns = [] {
    // The steady clock does not jump when the system time is set, so a clock change cannot make a
    // long run look quick.
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  ops.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  ops.pick_port = [] { return platform::pick_free_loopback_port(); };
  ops.start = start_process;
  ops.wait_exit = wait_process;
  // std::thread copies the id for the new thread, so the pump's reference stays valid after this
  // call has returned.
  ops.pump = [](int fd, const std::string& id) { std::thread(plugin_output_pump, fd, id).detach(); };
  return ops;
}

std::string new_plugin_token() { return platform::secure_random_hex(16); }

std::vector<std::string> plugin_arguments(const Plugin& p, int port, const std::string& token, int server_port) {
  return {p.exePath, "--port", std::to_string(port), "--server-port", std::to_string(server_port),
          "--token", token, "--data", p.dataFolder};
}

// An example: five runs of 10 seconds take the count from 1 to 5, with a pause of 3 seconds after
// each of the first four, and then the loop gives up. Had the third run lasted 40 seconds, the
// count would have gone back to 0 and the next start come after 1 second.
void supervise_plugin(const std::shared_ptr<Plugin>& p, const SupervisorOps& ops) {
  int quick_failures = 0;
  for (;;) {
    // The data folder's parent is the server's own Plugins data folder.
    platform::create_directory(p->dataFolder.substr(0, p->dataFolder.rfind('/')));
    platform::create_directory(p->dataFolder);
    int port = ops.pick_port();
    std::string token = new_plugin_token();
    {
      // Port and token are in the record before the process starts, so it cannot run with a token
      // the record does not hold yet. The mutex is released before the start, as it is meant for
      // short copies.
      std::lock_guard<std::mutex> lk(plugin_mutex());
      p->port = port;
      p->token = token;
    }
    int output_fd = -1;
    int pid = ops.start(*p, plugin_arguments(*p, port, token, plugin_server_port()), output_fd);
    // A failed start ends the supervision at once; it is not retried and does not go through the
    // quick-failure count.
    if (pid <= 0) {
      std::string state = "failed: could not start " + p->exePath + " (error " +
                          std::to_string(static_cast<unsigned>(-pid)) + ")";
      set_plugin_state(*p, state);
      error(p->id + ": " + state);
      return;
    }
    if (output_fd >= 0) ops.pump(output_fd, p->id);
    info(p->id + " " + p->version + " started on " + kPluginAddress + ":" + std::to_string(port));
    p->processRunning.store(true);
    set_plugin_state(*p, kStateRunning);

    int64_t started = ops.now_ns();
    unsigned code = ops.wait_exit(pid);
    p->processRunning.store(false);
    // The exit code plays no part: a run that ends with code 0 after 5 seconds counts as a quick
    // failure too. A run of exactly kQuickRunNs does not.
    bool quick = ops.now_ns() - started < kQuickRunNs;
    quick_failures = quick ? quick_failures + 1 : 0;
    bool again = quick_failures < kQuickFailuresToGiveUp;
    warn(p->id + " ended (exit code " + std::to_string(code) + ")" +
         (again ? " - restarting it" : " - five quick failures in a row, not restarting it"));
    if (!again) {
      set_plugin_state(*p, kStateKeepsEnding);
      return;
    }
    set_plugin_state(*p, kStateStarting);
    ops.sleep_ms(quick ? kRestartAfterQuickMs : kRestartAfterLongMs);
  }
}

void plugin_supervisor_thread(std::shared_ptr<Plugin> p) {
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
  supervise_plugin(p, default_supervisor_ops());
}

// pending_ keeps the unfinished line between calls. Given "ab\r" and then "\ncd", the first call
// passes nothing on, while the second passes "ab" and keeps "cd"; the CR is still found because it
// waited in pending_ with its line.
void OutputLines::feed(const char* data, size_t size, const std::function<void(const std::string&)>& line) {
  pending_.append(data, size);
  size_t start = 0;
  for (;;) {
    size_t lf = pending_.find('\n', start);
    if (lf == std::string::npos) break;
    size_t end = lf;
    if (end > start && pending_[end - 1] == '\r') --end;
    if (end > start) line(pending_.substr(start, end - start));
    start = lf + 1;
  }
  pending_.erase(0, start);
  // A plug-in that prints without a line end must not grow the server without bound.
  if (pending_.size() >= kMaxPendingLine) {
    // The run may exceed the limit by less than one feed: with reads of 4096 bytes it stays below
    // 68 KiB, which fits into a fresh second of OutputRate.
    line(pending_);
    pending_.clear();
  }
}

void OutputLines::finish(const std::function<void(const std::string&)>& line) {
  if (!pending_.empty()) line(pending_);
  pending_.clear();
}

// The second starts with the line that opens it, not on a clock tick. After 300 admitted lines the
// next ones are dropped until one arrives at least 1,000,000,000 ns after the opening line; that
// one resets the counts and brings back the number dropped.
bool OutputRate::admit(size_t bytes, int64_t now_ns, size_t& dropped_before) {
  dropped_before = 0;
  if (!started_ || now_ns - second_start_ns_ >= 1'000'000'000) {
    dropped_before = take_dropped();
    started_ = true;
    second_start_ns_ = now_ns;
    lines_ = 0;
    bytes_ = 0;
  }
  // A dropped line uses up no room, so after a long line that passes the byte limit a shorter one
  // may still go through in the same second.
  if (lines_ + 1 > kMaxOutputLinesPerSecond || bytes_ + bytes > kMaxOutputBytesPerSecond) {
    ++dropped_;
    return false;
  }
  ++lines_;
  bytes_ += bytes;
  return true;
}

size_t OutputRate::take_dropped() {
  const size_t n = dropped_;
  dropped_ = 0;
  return n;
}

std::string dropped_output_line(const std::string& id, size_t dropped) {
  return id + ": " + std::to_string(dropped) + " lines of its output dropped (more than " +
         std::to_string(kMaxOutputLinesPerSecond) + " lines or " + std::to_string(kMaxOutputBytesPerSecond / 1024) +
         " KiB a second)";
}

void plugin_output_pump(int output_fd, const std::string& id) {
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
  OutputLines lines;
  OutputRate rate;
  auto write = [&](const std::string& line) {
    size_t dropped = 0;
    const bool admitted = rate.admit(line.size(), static_cast<int64_t>(platform::monotonic_ns()), dropped);
    // The notice goes out before the line that opened the new second, so the log keeps the order
    // of events. It is written with warn and takes nothing from the plug-in's share.
    if (dropped) warn(dropped_output_line(id, dropped));
    if (admitted) log_plugin_line(line);
  };
  char buf[kOutputReadBytes];
  for (;;) {
    // Reading goes on while the log is off: a pipe that nobody empties fills up, and the plug-in
    // would then block in a write.
    long n = platform::pipe_read(output_fd, buf, sizeof buf);
    if (n <= 0) break;
    // A plug-in that prints without end must not grow the server: lines are written as
    // they come, and while the log is off nothing is kept.
    if (log_enabled()) lines.feed(buf, static_cast<size_t>(n), write);
  }
  if (log_enabled()) lines.finish(write);
  // Comes after finish, which may itself drop the last line; without this the drops of the final
  // second would go untold.
  if (const size_t dropped = rate.take_dropped()) warn(dropped_output_line(id, dropped));
  platform::pipe_close(output_fd);
}

}  // namespace plugins
