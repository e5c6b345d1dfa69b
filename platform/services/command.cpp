#include "platform/services/command.h"

#include "platform/process/spawn.h"
#include "platform/process/subreaper.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

constexpr size_t kMaxOutputBytes = 1 << 20;
// The service manager's own search path, for a process started without PATH.
const char kDefaultPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child starts with default signal handling and nothing blocked: the console and
// service layers block their signals in every thread of this process.
bool spawn_attributes(posix_spawnattr_t& attr) {
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return true;
}

// stdin and stderr (and stdout unless out_fd is given) on /dev/null; nothing else inherited.
// With err_fd, standard error goes there instead; keep_stdio leaves all three as they are.
void null_file_actions(posix_spawn_file_actions_t& fa, int out_fd, int err_fd, bool keep_stdio) {
  posix_spawn_file_actions_init(&fa);
  if (!keep_stdio) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
}

int spawn(const std::vector<std::string>& argv, int out_fd, pid_t& pid, int err_fd = -1,
          bool keep_stdio = false) {
  if (argv.empty()) return EINVAL;
  std::string file = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : argv[0];
  if (file.empty()) return ENOENT;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  if (!spawn_attributes(attr)) return ENOMEM;
  posix_spawn_file_actions_t fa;
  null_file_actions(fa, out_fd, err_fd, keep_stdio);
  int rc = posix_spawn(&pid, file.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Collects a child we stopped waiting for, so it does not linger as a zombie.
void reap_later(pid_t pid) {
  try {
    std::thread([pid]() {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string p = path ? path : kDefaultPath;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

namespace {

// Waits for the child and drains read_fd (when >= 0) into output until both ended or the
// deadline passed. True when the child ended; status is then its wait status.
bool wait_and_drain(pid_t pid, int read_fd, std::string* output, int timeout_ms, int& status,
                    bool& wait_failed) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool exited = false;
  wait_failed = false;
  for (;;) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
      } else if (w < 0 && errno != EINTR) {
        wait_failed = true;
        break;
      }
    }
    if (exited && read_fd < 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    struct pollfd p[2];
    int n = 0;
    if (read_fd >= 0) p[n++] = {read_fd, POLLIN, 0};
    if (!exited) {
      // Without a pidfd, look again every 20 ms.
      if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
      else if (left > 20) left = 20;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(left));
    if (r < 0 && errno != EINTR) break;
    if (read_fd >= 0 && r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[4096];
      ssize_t got = ::read(read_fd, buf, sizeof buf);
      if (got > 0) {
        if (output->size() < kMaxOutputBytes) output->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(read_fd);
        read_fd = -1;
      }
    }
  }
  if (read_fd >= 0) ::close(read_fd);
  if (pidfd >= 0) ::close(pidfd);
  if (!exited && !wait_failed) exited = ::waitpid(pid, &status, WNOHANG) == pid;
  return exited;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, int timeout_ms, std::string* output) {
  int pipefd[2] = {-1, -1};
  if (output) {
    output->clear();
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  }
  pid_t pid = 0;
  int rc = spawn(argv, pipefd[1], pid);
  if (pipefd[1] >= 0) ::close(pipefd[1]);
  if (rc != 0) {
    if (pipefd[0] >= 0) ::close(pipefd[0]);
    return -1;
  }
  int status = 0;
  bool wait_failed = false;
  if (wait_and_drain(pid, pipefd[0], output, timeout_ms, status, wait_failed))
    return exit_code_of(status);
  if (wait_failed) return 1;
  reap_later(pid);
  return kCommandStillRunning;
}

CapturedRun run_captured(const std::vector<std::string>& argv, int timeout_ms, bool below_normal) {
  CapturedRun run;
  if (argv.empty()) {
    run.start_error = EINVAL;
    return run;
  }
  const std::string file = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : argv[0];
  if (file.empty()) {
    run.start_error = ENOENT;
    return run;
  }
  // Through the launcher, so the command ends with us: nobody reads its answer once we
  // are gone, and one started just before our end would otherwise still run after it.
  SpawnOptions options;
  options.null_stdin = true;
  options.merged_output = true;
  if (below_normal) options.nice = 10;
  PipedChild child;
  SpawnStep step = SpawnStep::kProcess;
  int rc = spawn_child(file, argv, options, child, &step);
  if (rc != 0) {
    run.pipe_failed = step == SpawnStep::kPipes;
    run.start_error = rc;
    return run;
  }
  run.started = true;
  const pid_t pid = child.pid;
  int status = 0;
  bool wait_failed = false;
  if (wait_and_drain(pid, child.stdout_read, &run.output, timeout_ms, status, wait_failed)) {
    run.exit_code = exit_code_of(status);
    return run;
  }
  if (wait_failed) return run;
  run.timed_out = true;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

int start_detached(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  int rc = spawn(argv, -1, pid, -1, true);
  if (rc == 0) {
    keep_past_exit(pid);
    reap_later(pid);
  }
  return rc;
}

}  // namespace platform
