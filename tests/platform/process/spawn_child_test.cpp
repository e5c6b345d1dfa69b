// A child's nice value is the one asked for, whichever thread starts it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/process/spawn.h"
#include "platform/thread/thread_priority.h"

namespace {

// What `nice` (which prints its own nice value) says when started with `options`.
std::string child_nice(const platform::SpawnOptions& options) {
  platform::PipedChild child;
  if (platform::spawn_child("/usr/bin/nice", {"nice"}, options, child) != 0) return "no start";
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(child.stdout_read, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  for (int fd : {child.stdin_write, child.stdout_read, child.stderr_read})
    if (fd >= 0) ::close(fd);
  ::waitpid(child.pid, nullptr, 0);
  return out;
}

// Children are forked by one launcher thread, made by the first spawn and at that caller's
// priority: here, as in the server, a thread already below normal.
TEST(SpawnChild, RunsAtTheNiceValueAskedForFromALoweredThread) {
  for (platform::ThreadPriority starter : {platform::ThreadPriority::kBelowNormal, platform::ThreadPriority::kNormal}) {
    std::string got;
    std::thread caller([&] {
      platform::set_current_thread_priority(starter);
      platform::SpawnOptions options;
      options.null_stdin = true;
      options.nice = 5;
      got = child_nice(options);
    });
    caller.join();
    EXPECT_EQ(got, "5\n") << "from priority " << static_cast<int>(starter);  // not 10: 5 on top of the 5 inherited
  }
}

}  // namespace
