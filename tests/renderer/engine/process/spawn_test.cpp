// Starting children on pipes: what they inherit, and that they end with their parent.
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "engine_test_support.h"
#include "platform/process/pipes.h"
#include "platform/process/spawn.h"

namespace {

const std::string kHelper = ENGINE_PROCESS_HELPER;

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  long n;
  while (wait_readable(fd, 5000) && (n = platform::pipe_read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  return text;
}

void close_child(platform::PipedChild& c) {
  platform::pipe_close(c.stdin_write);
  platform::pipe_close(c.stdout_read);
  platform::pipe_close(c.stderr_read);
}

TEST(Spawn, ChildGetsThreePipesCleanSignalsAndNothingElse) {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);  // as the console handler leaves it
  int stray = open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(stray, 0);
  ASSERT_EQ(99, dup2(stray, 99));

  platform::PipedChild c;
  ASSERT_EQ(0, platform::spawn_piped("/bin/sh", {"/bin/sh", "-c",
                                                 "read line; echo \"got $line\"; echo oops >&2; ls /proc/$$/fd | tr '\\n' ' '; "
                                                 "echo; exec grep -E '^Sig(Blk|Ign)' /proc/self/status"},
                                     c));
  ASSERT_TRUE(platform::pipe_write_all(c.stdin_write, "hello\n", 6));
  std::string out = read_all(c.stdout_read);
  EXPECT_EQ(0u, out.find("got hello\n")) << out;
  EXPECT_EQ(std::string::npos, out.find(" 99 ")) << out;
  EXPECT_NE(std::string::npos, out.find("SigBlk:\t0000000000000000")) << out;
  EXPECT_NE(std::string::npos, out.find("SigIgn:\t0000000000000000")) << out;
  EXPECT_EQ("oops\n", read_all(c.stderr_read));
  int code = -1;
  EXPECT_EQ(platform::ChildWait::kExited, platform::wait_child(c.pid, 5000, &code));
  EXPECT_EQ(0, code);
  close_child(c);
  close(99);
  close(stray);
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
}

TEST(Spawn, MissingProgramIsAnErrorNotAChild) {
  platform::PipedChild c;
  platform::SpawnStep step = platform::SpawnStep::kPipes;
  EXPECT_EQ(ENOENT, platform::spawn_piped("/nonexistent/program", {"/nonexistent/program"}, c, &step));
  EXPECT_EQ(platform::SpawnStep::kProcess, step);
  EXPECT_EQ(-1, c.pid);
}

TEST(Spawn, ChildOutlivesTheThreadThatAskedForIt) {
  // The parent-death signal is tied to the forking thread; a short-lived caller must not
  // take its child with it.
  std::signal(SIGPIPE, SIG_IGN);  // a killed child's input answers with an error instead
  platform::PipedChild c;
  pid_t caller = 0;
  std::thread([&] {
    caller = static_cast<pid_t>(::syscall(SYS_gettid));
    ASSERT_EQ(0, platform::spawn_piped("/bin/cat", {"/bin/cat"}, c));
  }).join();
  // The thread's entry goes only after its exit has sent any parent-death signal; a child
  // that answers after that was never sent one.
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(caller)); }, 10000));
  ASSERT_TRUE(platform::pipe_write_all(c.stdin_write, "still here\n", 11));
  std::string echoed;
  char ch;
  while (echoed.size() < 11 && wait_readable(c.stdout_read, 10000) && platform::pipe_read(c.stdout_read, &ch, 1) == 1)
    echoed += ch;
  EXPECT_EQ(echoed, "still here\n");
  platform::kill_child(c.pid);
  EXPECT_EQ(platform::ChildWait::kExited, platform::wait_child(c.pid, 2000));
  close_child(c);
}

struct ParentDeathCase {
  const char* mode;
  bool with_engine;
};

// Killing the parent outright (no clean-up of its own) leaves no child behind: not the
// engine, not a child on pipes, not a command run for the device listing. The sleepers
// never read their input, so only the parent-death signal can end them.
TEST(Spawn, ChildrenEndWhenTheirParentIsKilled) {
  std::string root = make_data_root();
  const ParentDeathCase cases[] = {{"sleeper", false}, {"client", true}, {"listing", false}};
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.mode);
    platform::PipedChild helper;
    std::vector<std::string> args = {kHelper, pc.mode};
    if (pc.with_engine) args.push_back(kQuenrick);
    ASSERT_EQ(0, platform::spawn_piped(kHelper, args, helper));
    std::string line;
    char ch;
    while (wait_readable(helper.stdout_read, 15000) && platform::pipe_read(helper.stdout_read, &ch, 1) == 1 && ch != '\n')
      line += ch;
    int child = std::atoi(line.c_str());
    ASSERT_GT(child, 0) << line;
    ASSERT_TRUE(process_alive(child));
    platform::kill_child(helper.pid);
    EXPECT_EQ(platform::ChildWait::kExited, platform::wait_child(helper.pid, 2000));
    EXPECT_TRUE(wait_until([&] { return !process_alive(child); }, 3000)) << "child " << child << " survived";
    close_child(helper);
  }
  remove_data_root(root);
}

}  // namespace
