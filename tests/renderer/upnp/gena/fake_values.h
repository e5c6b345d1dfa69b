#pragma once
// The evented values the GENA tests hand to the event code in place of the services.
#include <mutex>

#include "renderer/upnp/gena_notify.h"

namespace fakevalues {

inline std::mutex& mutex() {
  static std::mutex m;
  return m;
}
inline std::map<std::string, EventedValues>& by_service() {
  static std::map<std::string, EventedValues> v;
  return v;
}
inline void set(const std::string& service, EventedValues values) {
  std::lock_guard<std::mutex> lock(mutex());
  by_service()[service] = std::move(values);
}

}  // namespace fakevalues
