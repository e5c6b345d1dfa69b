#include "platform/system/os_version.h"

#include <sys/utsname.h>

namespace platform {

std::string os_name_and_version() {
  struct utsname u{};
  if (::uname(&u) != 0 || u.sysname[0] == '\0') return "Linux";
  // "6.1.0-18-amd64" is shown as "6.1": the form control points are used to.
  const std::string release = u.release;
  std::size_t end = release.find('.');
  if (end != std::string::npos) end = release.find_first_not_of("0123456789", end + 1);
  std::string version = release.substr(0, end);
  if (version.empty()) return u.sysname;
  return std::string(u.sysname) + "/" + version;
}

}  // namespace platform
