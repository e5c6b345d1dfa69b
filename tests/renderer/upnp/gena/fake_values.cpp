#include "tests/renderer/upnp/gena/fake_values.h"

// Linked ahead of the library, so the event code reads these values.
EventedValues renderer_event_values(const Config&, const std::string& service) {
  std::lock_guard<std::mutex> lock(fakevalues::mutex());
  auto it = fakevalues::by_service().find(service);
  return it == fakevalues::by_service().end() ? EventedValues{} : it->second;
}
