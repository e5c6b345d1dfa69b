#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/plugins/plugin_registry.h"

// One supervisor thread per plug-in keeps its program running: a new loopback port and
// token per start, its output copied into the log, restarts unless it keeps ending soon
// after its start.
namespace plugins {

inline constexpr int64_t kQuickRunNs = 30'000'000'000;  // a run shorter than this is quick
inline constexpr int kQuickFailuresToGiveUp = 5;
inline constexpr int kRestartAfterQuickMs = 3000;
inline constexpr int kRestartAfterLongMs = 1000;
inline constexpr size_t kOutputReadBytes = 4096;
// Output without a line end is written as a line once this much has gathered.
inline constexpr size_t kMaxPendingLine = 64 * 1024;
// What one plug-in's output may put into the log each second; the rest is dropped and
// counted, so that a plug-in printing without end cannot fill the disk.
inline constexpr size_t kMaxOutputLinesPerSecond = 300;
inline constexpr size_t kMaxOutputBytesPerSecond = 128 * 1024;
inline constexpr const char* kPluginAddress = "127.0.0.1";
inline constexpr const char* kStateKeepsEnding = "failed: it keeps ending at start-up (see the log)";

// What the supervisor asks of the system, so tests can run its rules on a fake clock.
struct SupervisorOps {
  std::function<int64_t()> now_ns;                 // monotonic clock
  std::function<void(int ms)> sleep_ms;
  std::function<uint16_t()> pick_port;             // 0 when no port could be had
  // Starts the program with its arguments; returns the process id (> 0), or minus the
  // error number. output_fd receives the read end of its merged output (or -1).
  std::function<int(const Plugin& p, const std::vector<std::string>& args, int& output_fd)> start;
  // Waits for the process to end; its exit code.
  std::function<unsigned(int pid)> wait_exit;
  // Copies the process's output into the log until the pipe ends (takes the descriptor).
  std::function<void(int output_fd, const std::string& id)> pump;
};
SupervisorOps default_supervisor_ops();

// 32 lower-case hexadecimal digits from the system's cryptographic random source.
std::string new_plugin_token();
// The program's argument list for one start (argv[0] is the program).
std::vector<std::string> plugin_arguments(const Plugin& p, int port, const std::string& token, int server_port);

// The supervisor's loop; returns when the plug-in has failed for good.
void supervise_plugin(const std::shared_ptr<Plugin>& p, const SupervisorOps& ops);
void plugin_supervisor_thread(std::shared_ptr<Plugin> p);

// Splits a plug-in's output into lines: LF ends a line, one CR before it is dropped,
// empty lines are dropped; what is left at the end is a line of its own, and so is a run
// of kMaxPendingLine bytes without a line end.
class OutputLines {
 public:
  void feed(const char* data, size_t size, const std::function<void(const std::string&)>& line);
  void finish(const std::function<void(const std::string&)>& line);

 private:
  std::string pending_;
};
// The output's share of the log: lines go through while the current second has room for
// them; the others are counted and told of in one line once that second is over.
class OutputRate {
 public:
  // True when the line may be written. `dropped_before` receives the count of lines
  // dropped since the last count was told, when this line opens a new second (else 0).
  bool admit(size_t bytes, int64_t now_ns, size_t& dropped_before);
  // The lines dropped and not yet told of.
  size_t take_dropped();

 private:
  int64_t second_start_ns_ = 0;
  bool started_ = false;
  size_t lines_ = 0;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
};
// The line that tells how many lines of a plug-in's output were dropped.
std::string dropped_output_line(const std::string& id, size_t dropped);

// Reads the pipe until it ends, writing every line with log_plugin_line at the rate
// OutputRate allows; closes it.
void plugin_output_pump(int output_fd, const std::string& id);

}  // namespace plugins
