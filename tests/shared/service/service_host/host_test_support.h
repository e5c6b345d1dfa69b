#pragma once
// Stand-in system tools on PATH that record their calls, output capture, child
// processes and private network namespaces for the host tests.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace hosttest {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// Removes a tree the tests made, and nothing else: only paths under a temporary
// test folder are touched.
inline void remove_test_tree(const std::string& path) {
  const std::string root = (std::filesystem::temp_directory_path() / "orvane-test-").string();
  if (path.rfind(root, 0) != 0 || path.find("/../") != std::string::npos) {
    std::fprintf(stderr, "refusing to remove %s\n", path.c_str());
    std::abort();
  }
  std::filesystem::remove_all(path);
}

// A folder of stand-in tools that is the whole PATH while the object lives, so no real
// systemctl, systemd-run or nft can be reached.
class StubTools {
 public:
  StubTools() {
    bin_ = dir_.file("bin");
    std::filesystem::create_directory(bin_);
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", bin_.c_str(), 1);
  }
  ~StubTools() { ::setenv("PATH", old_path_.c_str(), 1); }

  // A tool that records its arguments in <dir>/<name>.calls, then runs `body`.
  void add(const std::string& name, const std::string& body = "exit 0\n") {
    std::string path = bin_ + "/" + name;
    testsupport::write_text(path, "#!/bin/sh\nPATH=/usr/bin:/bin\nD='" + dir() +
                                      "'\necho \"$*\" >> \"$D/" + name + ".calls\"\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  void remove(const std::string& name) { std::filesystem::remove(bin_ + "/" + name); }

  // A service manager that answers is-active with the lines of <dir>/states one by one
  // (the last one stays), after the seconds in <dir>/query-delay when there are any, and
  // fails a command when <dir>/fail-<command> exists.
  void add_systemctl() {
    add("systemctl", R"SH(case "$1" in
  is-active)
    [ -s "$D/query-delay" ] && sleep "$(cat "$D/query-delay")"
    s=inactive
    if [ -s "$D/states" ]; then
      s=$(head -n 1 "$D/states")
      if [ "$(wc -l < "$D/states")" -gt 1 ]; then sed -i 1d "$D/states"; fi
    fi
    echo "$s"; [ "$s" = active ] && exit 0; exit 3 ;;
  is-system-running) cat "$D/system-state" 2>/dev/null || echo running ;;
  *) [ -e "$D/fail-$1" ] && exit 1 ;;
esac
exit 0
)SH");
  }

  void states(const std::string& lines) { testsupport::write_text(file("states"), lines); }
  // How long each state query takes, as a busy machine may make it.
  void query_delay(const std::string& seconds) { testsupport::write_text(file("query-delay"), seconds); }
  void fail(const std::string& command) { testsupport::write_text(file("fail-" + command), ""); }

  std::vector<std::string> calls(const std::string& name) const {
    return lines_of(testsupport::read_text(file(name + ".calls")));
  }
  // The calls without the state queries.
  std::vector<std::string> changes(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& c : calls(name))
      if (c.rfind("is-active", 0) != 0) out.push_back(c);
    return out;
  }
  std::string dir() const { return dir_.path.string(); }
  std::string file(const std::string& n) const { return dir_.file(n); }

 private:
  testsupport::TempDir dir_;
  std::string bin_;
  std::string old_path_;
};

// Sets an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// What a call printed on standard output.
inline std::string capture_stdout(const std::function<void()>& f) {
  testsupport::TempDir d;
  std::string path = d.file("out");
  std::fflush(stdout);
  int saved = ::dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return testsupport::read_text(path);
}

// Runs f in a forked child and answers its exit status (-1 when it had to be killed
// after timeout_ms, 128 + signal when a signal ended it).
inline int run_in_child(const std::function<int()>& f, int timeout_ms = 20000) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// The service manager's side of the notify socket: collects the status reports.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The reports received since the last call.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The texts of a log file's lines in the "service" category.
inline std::vector<std::string> service_log_texts(const std::string& log_path) {
  std::vector<std::string> out;
  for (auto& line : lines_of(testsupport::read_text(log_path))) {
    size_t p = line.find("] [service] ");
    if (p != std::string::npos) out.push_back(line.substr(p + 12));
  }
  return out;
}

// Runs f on a thread of its own in a new, empty network namespace, which goes away
// with the thread. False when no namespace can be made here (not root, or refused).
inline bool run_in_new_netns(const std::function<void()>& f) {
  if (::geteuid() != 0) return false;
  bool made = false;
  std::thread t([&]() {
    if (::unshare(CLONE_NEWNET) != 0) return;
    made = true;
    f();
  });
  t.join();
  return made;
}

}  // namespace hosttest
