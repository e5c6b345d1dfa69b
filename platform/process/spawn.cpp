#include "platform/process/spawn.h"

#include "platform/process/process_wait.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <atomic>
#include <mutex>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kPipeBufferBytes = 65536;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps our ends away from 0..2, which the child's ends are moved onto.
bool above_stdio(int& fd) {
  if (fd > 2) return true;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  fd = moved;
  return fd >= 0;
}

bool make_pipe(int (&p)[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  if (above_stdio(p[0]) && above_stdio(p[1])) return true;
  close_fd(p[0]);
  close_fd(p[1]);
  return false;
}

void close_range_from(unsigned lo, unsigned hi) {
  if (lo > hi) return;
  if (::syscall(SYS_close_range, lo, hi, 0) == 0) return;
  for (unsigned fd = lo; fd <= hi && fd < 65536; ++fd) ::close(static_cast<int>(fd));
}

// A child starts with no signal blocked and every action at its default.
void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
}

// Process groups that end with us; a fixed table, so exit_process can walk it anywhere.
constexpr int kMaxEndedGroups = 256;
std::atomic<int> ended_groups[kMaxEndedGroups];

void remember_group(pid_t pgid) {
  // Groups whose members are all gone may have their number reused: drop them first.
  for (auto& slot : ended_groups) {
    int g = slot.load();
    if (g > 0 && ::kill(-g, 0) != 0 && errno == ESRCH) slot.compare_exchange_strong(g, 0);
  }
  for (auto& slot : ended_groups) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) return;
  }
}

[[noreturn]] void report_and_exit(int report) {
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void child_exec(pid_t parent, const char* program, char* const* argv, int in, int out,
                             int err, int report, const SpawnOptions& options) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent is already gone
  if (options.ended_with_us && ::setpgid(0, 0) != 0) report_and_exit(report);
  if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) report_and_exit(report);
  if (options.nice != 0) {
    // The child inherits the nice value of the thread that forked it, often already
    // lowered: the value asked for is where it ends up, never below what it inherited.
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && now < options.nice) ::setpriority(PRIO_PROCESS, 0, options.nice);
  }
  if (options.all_processors) {
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
    ::sched_setaffinity(0, sizeof all, &all);  // the kernel keeps the online ones
  }
  reset_signals();
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) report_and_exit(report);
  // Exactly three descriptors go on: close everything else, also what others opened
  // without close-on-exec. The report pipe closes itself at exec.
  close_range_from(3, static_cast<unsigned>(report) - 1);
  close_range_from(static_cast<unsigned>(report) + 1, ~0U);
  ::execv(program, argv);
  report_and_exit(report);
}

bool open_null(int (&p)[2]) {
  p[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return p[0] >= 0 && above_stdio(p[0]);
}

int spawn_now(const std::string& program, const std::vector<std::string>& args,
              const SpawnOptions& options, PipedChild& out, SpawnStep& step) {
  step = SpawnStep::kPipes;
  int in[2] = {-1, -1}, o[2] = {-1, -1}, e[2] = {-1, -1}, rep[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, o, e, rep}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  bool made = (options.null_stdin ? open_null(in) : make_pipe(in)) && make_pipe(o) &&
              (options.merged_output || make_pipe(e)) && make_pipe(rep);
  if (!made) {
    int err = errno ? errno : EMFILE;
    close_all();
    return err;
  }
  const int child_err = options.merged_output ? o[1] : e[1];
  step = SpawnStep::kProcess;
  ::fcntl(o[0], F_SETPIPE_SZ, kPipeBufferBytes);
  if (e[0] >= 0) ::fcntl(e[0], F_SETPIPE_SZ, kPipeBufferBytes);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    close_all();
    return err;
  }
  if (pid == 0) child_exec(parent, program.c_str(), argv.data(), in[0], o[1], child_err, rep[1], options);
  // Set from both sides, so the group exists before either goes on.
  if (options.ended_with_us) ::setpgid(pid, pid);

  close_fd(in[0]);
  close_fd(o[1]);
  close_fd(e[1]);
  close_fd(rep[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(rep[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(rep[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    ::waitpid(pid, nullptr, 0);
    close_all();
    return child_errno ? child_errno : ENOEXEC;
  }
  if (options.ended_with_us) remember_group(pid);
  out.pid = pid;
  out.stdin_write = in[1];
  out.stdout_read = o[0];
  out.stderr_read = e[0];
  return 0;
}

// The parent-death signal fires when the thread that forked ends, not the process. Every
// spawn therefore runs on one thread that lives as long as the process.
struct SpawnJob {
  const std::string* program;
  const std::vector<std::string>* args;
  const SpawnOptions* options;
  PipedChild* out;
  SpawnStep step = SpawnStep::kProcess;
  int result = 0;
  bool done = false;
};

// Never destroyed: the launcher thread still waits on it while the process exits.
struct Launcher {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<SpawnJob*> jobs;
  bool started = false;
};
Launcher& launcher() {
  static Launcher* l = new Launcher;
  return *l;
}

void launcher_loop() {
  Launcher& l = launcher();
  std::unique_lock<std::mutex> lk(l.mutex);
  for (;;) {
    l.cv.wait(lk, [&] { return !l.jobs.empty(); });
    SpawnJob* job = l.jobs.front();
    l.jobs.pop_front();
    lk.unlock();
    int r = spawn_now(*job->program, *job->args, *job->options, *job->out, job->step);
    lk.lock();
    job->result = r;
    job->done = true;
    l.cv.notify_all();
  }
}

}  // namespace

int spawn_piped(const std::string& program, const std::vector<std::string>& args, PipedChild& out,
                SpawnStep* failed_step) {
  return spawn_child(program, args, SpawnOptions{}, out, failed_step);
}

void end_child_process_groups() {
  for (auto& slot : ended_groups) {
    int g = slot.exchange(0);
    if (g > 0) ::kill(-g, SIGKILL);
  }
}

int spawn_child(const std::string& program, const std::vector<std::string>& args,
                const SpawnOptions& options, PipedChild& out, SpawnStep* failed_step) {
  SpawnJob job{&program, &args, &options, &out};
  Launcher& l = launcher();
  std::unique_lock<std::mutex> lk(l.mutex);
  if (!l.started) {
    std::thread(launcher_loop).detach();
    l.started = true;
  }
  l.jobs.push_back(&job);
  l.cv.notify_all();
  l.cv.wait(lk, [&] { return job.done; });
  if (job.result && failed_step) *failed_step = job.step;
  return job.result;
}

int spawn_open_file(int fd, const std::vector<std::string>& args, const std::string& cwd, int& error) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rep[2];
  if (::pipe2(rep, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    error = errno;
    ::close(rep[0]);
    ::close(rep[1]);
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until the exec.
    ::setsid();
    reset_signals();
    int e = 0;
    int null = ::open("/dev/null", O_RDWR);
    // The program keeps its descriptor across the exec: a script's interpreter reads it.
    int prog = ::fcntl(fd, F_DUPFD, 3);
    if (null < 0 || prog < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        (!cwd.empty() && ::chdir(cwd.c_str()) != 0)) {
      e = errno;
    } else {
      // Nothing else of ours goes on: the report pipe closes itself at the exec.
      close_range_from(3, static_cast<unsigned>(std::min(prog, rep[1])) - 1);
      close_range_from(static_cast<unsigned>(std::min(prog, rep[1])) + 1, static_cast<unsigned>(std::max(prog, rep[1])) - 1);
      close_range_from(static_cast<unsigned>(std::max(prog, rep[1])) + 1, ~0U);
      ::syscall(SYS_execveat, prog, "", argv.data(), environ, AT_EMPTY_PATH);
      e = errno;
    }
    (void)!::write(rep[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(rep[1]);
  int e = 0;
  ssize_t n;
  do {
    n = ::read(rep[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(rep[0]);
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status;
    ::waitpid(pid, &status, 0);
    error = e;
    return -1;
  }
  return pid;
}

ChildWait wait_child(int pid, int timeout_ms, int* exit_code) {
  if (pid <= 0) return ChildWait::kNotFound;
  ProcessWait w = wait_for_process_exit(pid, timeout_ms);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, w == ProcessWait::kExited ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return r == 0 ? ChildWait::kTimedOut : ChildWait::kNotFound;
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ChildWait::kExited;
}

void kill_child(int pid) {
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace platform
