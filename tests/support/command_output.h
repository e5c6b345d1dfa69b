#pragma once
// What a shell command prints on its standard output.
#include <cstdio>
#include <string>

namespace testsupport {

// The output, read to its end; `status`, when given, receives pclose's wait status
// (-1 when the command could not be started).
inline std::string command_output(const std::string& command, int* status = nullptr) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

}  // namespace testsupport
