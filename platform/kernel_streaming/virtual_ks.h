#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_endpoints/virtual_dac.h"
#include "platform/kernel_streaming/kernel_streaming.h"

// The virtual DAC's kernel-streaming filters: [filter] sections of the hardware file (see
// platform/audio_endpoints/README.md). Each filter has one render pin with the file's
// category, interfaces and data ranges, and one capture-side bridge pin that is never
// a render pin. What a pin plays is written to a WAV file, as for the endpoints.
namespace platform::ks {

struct VirtualFilterHardware {
  std::string name;         // friendly name; empty: only the description
  std::string description;
  std::string path;         // interface path
  bool present = true;
  PinCategory category = PinCategory::None;
  std::vector<PinInterface> interfaces;
  std::vector<DataRange> ranges;
  // The exact formats a pin can be created at.
  std::vector<uint32_t> rates;
  std::vector<audio::AcceptedFormat> formats;
  std::map<uint32_t, std::vector<audio::AcceptedFormat>> rate_formats;
  double clock = 1.0;
  std::string capture_dir;
  uint32_t rt_buffer_frames = 0;   // 0: the size asked for
  uint32_t position_register = 64; // 0: none, else its width
  bool packet_count = true;
  bool audio_position = true;
  uint32_t framing_frames = 0;     // 0: no allocator framing answer
  uint32_t nodes = 0;
  std::vector<uint32_t> mute_refused;

  bool accepts(const audio::PcmFormat& f) const;
};

// One key of a [filter] section; false with what is wrong in `error`.
bool parse_filter_key(VirtualFilterHardware& f, const std::string& key, const std::string& value,
                      const std::string& base_dir, std::string& error);
// Keys a [filter] section must have; the first one missing, or empty.
std::string missing_filter_key(const std::vector<std::string>& seen);
// Fills what the file left out (the path from the name).
void complete_filter(VirtualFilterHardware& f, size_t index);

class VirtualFilterDevice;

// The filters of one hardware file, kept by the virtual DAC and updated with it.
class VirtualFilters : public KsSystem {
 public:
  uint32_t enumerate(std::vector<FilterInterface>& out) override;
  uint32_t open_filter(const std::string& path, std::unique_ptr<Filter>& out) override;

  // Applies the file's filters; returns arrivals and removals.
  void apply(const std::vector<VirtualFilterHardware>& read, int& arrivals, int& removals);

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<VirtualFilterDevice>> filters_;
};

}  // namespace platform::ks
