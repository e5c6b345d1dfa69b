#include "platform/system/computer_name.h"

#include <unistd.h>

namespace platform {

std::optional<std::string> computer_name(size_t max_chars) {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  std::string name(buf);
  // Only the host part: a fully qualified name would crowd the renderer's display name.
  if (auto dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  if (name.size() > max_chars) name.resize(max_chars);
  return name;
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

}  // namespace platform
