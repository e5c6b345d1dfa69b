#pragma once
// Standard error (where an engine's lines arrive) goes to a file that the test reads while
// it runs; the old standard error comes back at the end of the scope.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;
  std::string text() const { return read_text(path_); }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  std::string path_;
  int saved_;
};

}  // namespace testsupport
