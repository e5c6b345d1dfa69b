#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_endpoints/audio_endpoints.h"

// The virtual DAC: audio endpoints described by a hardware file (see README.md beside
// this header). Each open writes what the device received to a WAV file.
namespace platform::ks {
struct VirtualFilterHardware;
class VirtualFilters;
class KsSystem;
}  // namespace platform::ks

namespace platform::audio {

// The virtual DAC's own threads (the devices' clocks and the watch on the hardware file)
// stand for the hardware and the system, not for the programs; their names start with
// this, so a measurement of a program can tell them apart.
inline constexpr const char* kHardwareThreadPrefix = "vdac-";

struct AcceptedFormat {
  uint16_t valid_bits;
  uint16_t container_bits;
  bool operator==(const AcceptedFormat&) const = default;
};

struct VirtualEndpointHardware {
  std::string name;
  bool has_instance_id = false;
  std::string instance_id;
  bool has_form_factor = false;
  uint32_t form_factor = 0;
  bool present = true;
  bool is_default = false;
  std::vector<uint32_t> rates;
  std::vector<AcceptedFormat> formats;
  std::map<uint32_t, std::vector<AcceptedFormat>> rate_formats;  // exceptions by rate
  double min_period_ms = 3.0;
  double default_period_ms = 10.0;
  uint32_t align_frames = 0;  // 0: any buffer size
  double clock = 1.0;         // device time runs this many times faster than real time
  std::string capture_dir;    // empty: nothing captured
  int active_sessions = 0;    // other sessions playing on the endpoint
  uint32_t stall_after_periods = 0;  // the clock stops asking after this many periods; 0 never

  bool accepts(const PcmFormat& f) const;
};

// Parses a hardware file; relative capture folders are taken from base_dir. False with
// "line N: what" in error when the text is malformed.
bool parse_virtual_dac_file(const std::string& text, const std::string& base_dir,
                            std::vector<VirtualEndpointHardware>& out, std::string& error);
// The same with the file's kernel-streaming filters ([filter] sections).
bool parse_virtual_dac_file(const std::string& text, const std::string& base_dir,
                            std::vector<VirtualEndpointHardware>& out,
                            std::vector<ks::VirtualFilterHardware>& filters, std::string& error);

class VirtualEndpoint;

// Pieces of the hardware file's reading that its [filter] sections share.
std::string trim(const std::string& s);
std::vector<std::string> split_list(const std::string& s);
bool parse_u32(const std::string& s, uint32_t& v);
bool parse_double(const std::string& s, double& v);
bool parse_flag(const std::string& s, bool& v);
// "valid/container" pairs, comma-separated.
bool parse_formats(const std::string& s, std::vector<AcceptedFormat>& out);
// A name made safe for a file name.
std::string slug(const std::string& name);
bool make_folders(const std::string& path);

class VirtualDac : public AudioSystem {
 public:
  // An empty path gives a system without endpoints. poll_ms: how often the file is
  // looked at for changes.
  explicit VirtualDac(std::string path, int poll_ms = 50);
  ~VirtualDac() override;

  uint32_t enumerate_active(std::vector<EndpointPtr>& out) override;
  uint32_t default_endpoint(EndpointPtr& out) override;
  int register_notify(EndpointNotify cb) override;
  void unregister_notify(int id) override;

  // Reads the file again at once (the watcher does this by itself on a change).
  void reload();
  // How many times the watcher has looked at the file since it began.
  unsigned looks() const { return looks_.load(); }
  // The file's kernel-streaming filters.
  ks::KsSystem& filters();
  ks::KsSystem* kernel_streaming() override { return &filters(); }

 private:
  struct FileStamp {
    long long mtime_ns = -1, size = -1, inode = -1;
    bool operator==(const FileStamp&) const = default;
  };
  FileStamp stamp() const;
  void watch();
  void apply(const std::vector<VirtualEndpointHardware>& endpoints_read,
             const std::vector<ks::VirtualFilterHardware>& filters_read);

  std::string path_;
  int poll_ms_;
  std::mutex mu_;
  std::vector<std::shared_ptr<VirtualEndpoint>> endpoints_;  // file order
  std::shared_ptr<ks::VirtualFilters> filters_;
  std::map<int, EndpointNotify> notify_;
  int next_id_ = 1;
  FileStamp last_stamp_;
  std::string last_error_;
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool stopping_ = false;
  std::atomic<unsigned> looks_{0};
  std::thread watcher_;
};

}  // namespace platform::audio
