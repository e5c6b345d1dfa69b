#include "platform/kernel_streaming/kernel_streaming.h"

#include <mutex>

#include "platform/audio_endpoints/audio_endpoints.h"

namespace platform::ks {
namespace {

std::mutex g_mu;
std::shared_ptr<KsSystem> g_override;

// No filters at all, for a system whose audio layer offers none.
class NoFilters : public KsSystem {
 public:
  uint32_t enumerate(std::vector<FilterInterface>& out) override {
    out.clear();
    return kKsOk;
  }
  uint32_t open_filter(const std::string&, std::unique_ptr<Filter>&) override { return kKsNotFound; }
};

}  // namespace

KsSystem& ks_system() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_override) return *g_override;
  }
  // The filters live with the endpoints of the same hardware.
  if (KsSystem* k = audio::audio_system().kernel_streaming()) return *k;
  static NoFilters none;
  return none;
}

void set_ks_system(std::shared_ptr<KsSystem> sys) {
  std::lock_guard<std::mutex> g(g_mu);
  g_override = std::move(sys);
}

}  // namespace platform::ks
