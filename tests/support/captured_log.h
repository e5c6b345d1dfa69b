#pragma once
// Sends the process log (standard error) to a file for the life of the object.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace testsupport {

class CapturedLog {
 public:
  CapturedLog() : path_(dir_.file("log.txt")) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedLog() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::fflush(stderr);
    return read_text(path_);
  }
  size_t count(const std::string& what) const {
    const std::string log = text();
    size_t n = 0;
    for (size_t p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  }
  // Waits up to two seconds for the log to hold `what` (lines written by other threads).
  bool wait_for(const std::string& what) const {
    for (int i = 0; i < 100; ++i) {
      if (text().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace testsupport
