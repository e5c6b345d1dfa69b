/*
 * Plays the part of audio hardware described by a text file. The parser turns the file into
 * endpoint and filter descriptions, and VirtualDac looks at the file at intervals and merges each
 * new reading into its live endpoints, telling registered callbacks what came or went. A
 * VirtualEndpoint hands out VirtualClients, whose clock thread sets the caller's event at the pace
 * of a device and whose released audio goes to a WAV capture. The endpoint's lock may be taken
 * while VirtualDac's or a client's clock lock is held, not the other way round.
 */
#include "platform/audio_endpoints/virtual_dac.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/audio_endpoints/wav_capture.h"
#include "platform/fs/files.h"
#include "platform/kernel_streaming/virtual_ks.h"
#include "platform/thread/thread_priority.h"

namespace platform::audio {


std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    item = trim(item);
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The whole string has to be a number in range: "48000x", "-1", "" and "4294967296" are all
// refused. v may have been written even so, as with "48000x".
bool parse_u32(const std::string& s, uint32_t& v) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// strtod stops quietly at the first odd character and also takes "inf" and "nan", so the end
// pointer and isfinite are checked. Without the test for an empty string, "" would pass as 0.
bool parse_double(const std::string& s, double& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  return !s.empty() && errno == 0 && end == s.c_str() + s.size() && std::isfinite(v);
}

bool parse_flag(const std::string& s, bool& v) {
  if (s == "1") v = true;
  else if (s == "0") v = false;
  else return false;
  return true;
}

// Each item is valid bits over container bits: "16/16, 24/32" gives {16, 16} and {24, 32}. An
// empty list succeeds and leaves out empty, so accepts then finds nothing to match. On failure out
// may hold the items before the bad one.
bool parse_formats(const std::string& s, std::vector<AcceptedFormat>& out) {
  out.clear();
  for (const std::string& item : split_list(s)) {
    size_t slash = item.find('/');
    uint32_t valid = 0, container = 0;
    if (slash == std::string::npos || !parse_u32(trim(item.substr(0, slash)), valid) ||
        !parse_u32(trim(item.substr(slash + 1)), container))
      return false;
    if ((container != 16 && container != 24 && container != 32) || valid < 8 || valid > container)
      return false;
    out.push_back({static_cast<uint16_t>(valid), static_cast<uint16_t>(container)});
  }
  return true;
}

// Makes a name usable inside a file name: "DAC #1" becomes "DAC__1". A slash is replaced too, so a
// name cannot lead into another folder.
std::string slug(const std::string& name) {
  std::string s;
  for (unsigned char c : name) s += std::isalnum(c) ? static_cast<char>(c) : '_';
  return s.empty() ? "endpoint" : s;
}

// Makes each folder of the path in turn.
bool make_folders(const std::string& path) {
  // Starting at 1 keeps a leading slash from giving an empty part: "/a/b" makes "/a" and then
  // "/a/b". An empty path makes nothing and succeeds.
  for (size_t p = 1; p <= path.size(); ++p) {
    if (p == path.size() || path[p] == '/') {
      std::string part = path.substr(0, p);
      if (!platform::is_directory(part) && !platform::create_directory(part)) return false;
    }
  }
  return true;
}

namespace {

// Counts for the whole process, so that two clients of one endpoint get different capture files.
std::atomic<unsigned> g_capture_seq{0};

Hns ms_to_hns(double ms) { return static_cast<Hns>(std::llround(ms * 10000.0)); }

}  // namespace

// A rate has to be listed in rates even when it has formats of its own, and its own list then
// replaces the general one rather than adding to it.
bool VirtualEndpointHardware::accepts(const PcmFormat& f) const {
  if (f.channels != 2) return false;
  if (std::find(rates.begin(), rates.end(), f.rate) == rates.end()) return false;
  auto it = rate_formats.find(f.rate);
  const auto& list = it != rate_formats.end() ? it->second : formats;
  return std::find(list.begin(), list.end(), AcceptedFormat{f.valid_bits, f.container_bits}) !=
         list.end();
}

// Filters are still parsed and checked, then dropped, so a mistake in a [filter] section fails
// this form as well.
bool parse_virtual_dac_file(const std::string& text, const std::string& base_dir,
                            std::vector<VirtualEndpointHardware>& out, std::string& error) {
  std::vector<ks::VirtualFilterHardware> filters;
  return parse_virtual_dac_file(text, base_dir, out, filters, error);
}

// Reads line by line, each setting going to the section opened last. A section can only be judged
// complete when the next one starts or the text ends, so check_section runs at both places. The
// first mistake ends the parse with a line number in error and both lists empty, so a caller never
// gets half a file.
bool parse_virtual_dac_file(const std::string& text, const std::string& base_dir,
                            std::vector<VirtualEndpointHardware>& out,
                            std::vector<ks::VirtualFilterHardware>& filters, std::string& error) {
  out.clear();
  filters.clear();
  std::vector<std::string> filter_keys;
  bool in_filter = false;
  std::stringstream in(text);
  std::string raw;
  int line_no = 0;
  std::vector<std::vector<std::string>> seen_keys;
  auto fail = [&](const std::string& what) {
    error = "line " + std::to_string(line_no) + ": " + what;
    out.clear();
    filters.clear();
    return false;
  };
  auto check_section = [&]() -> std::string {
    if (in_filter) {
      std::string missing = ks::missing_filter_key(filter_keys);
      if (!missing.empty()) return "filter \"" + filters.back().name + "\" has no " + missing;
      ks::complete_filter(filters.back(), filters.size());
      return "";
    }
    if (out.empty()) return "";
    const VirtualEndpointHardware& e = out.back();
    const auto& keys = seen_keys.back();
    for (const char* k : {"name", "present", "rates", "formats"})
      if (std::find(keys.begin(), keys.end(), k) == keys.end())
        return std::string("endpoint \"") + e.name + "\" has no " + k;
    return "";
  };
  while (std::getline(in, raw)) {
    ++line_no;
    std::string line = trim(raw);
    // A # or ; makes a comment only at the start of a line; after a value it is part of the value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line != "[endpoint]" && line != "[filter]") return fail("unknown section " + line);
      if (std::string e = check_section(); !e.empty()) return fail(e);
      in_filter = line == "[filter]";
      if (in_filter) {
        filters.emplace_back();
        filter_keys.clear();
      } else {
        out.emplace_back();
        seen_keys.emplace_back();
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("expected key = value");
    if (out.empty() && !in_filter) return fail("setting outside an [endpoint] section");
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (in_filter) {
      if (std::find(filter_keys.begin(), filter_keys.end(), key) != filter_keys.end())
        return fail("repeated " + key);
      filter_keys.push_back(key);
      std::string what;
      if (!ks::parse_filter_key(filters.back(), key, value, base_dir, what)) return fail(what);
      continue;
    }
    VirtualEndpointHardware& e = out.back();
    auto& keys = seen_keys.back();
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return fail("repeated " + key);
    keys.push_back(key);
    bool ok = true;
    if (key == "name") {
      e.name = value;
      ok = !value.empty();
    } else if (key == "instanceId") {
      e.has_instance_id = true;
      e.instance_id = value;
    } else if (key == "formFactor") {
      e.has_form_factor = true;
      ok = parse_u32(value, e.form_factor);
    } else if (key == "present") {
      ok = parse_flag(value, e.present);
    } else if (key == "default") {
      ok = parse_flag(value, e.is_default);
    } else if (key == "rates") {
      e.rates.clear();
      for (const std::string& r : split_list(value)) {
        uint32_t v = 0;
        if (!parse_u32(r, v) || v == 0) return fail("bad rate " + r);
        e.rates.push_back(v);
      }
    } else if (key == "formats") {
      ok = parse_formats(value, e.formats);
    } else if (key.rfind("formats.", 0) == 0) {
      // Drops the eight characters of "formats.", so "formats.96000" gives the rate 96000. Each
      // rate is a key of its own to the repeat check.
      uint32_t rate = 0;
      std::vector<AcceptedFormat> list;
      ok = parse_u32(key.substr(8), rate) && parse_formats(value, list);
      if (ok) e.rate_formats[rate] = list;
    } else if (key == "minPeriodMs") {
      ok = parse_double(value, e.min_period_ms) && e.min_period_ms > 0;
    } else if (key == "defaultPeriodMs") {
      ok = parse_double(value, e.default_period_ms) && e.default_period_ms > 0;
    } else if (key == "alignFrames") {
      ok = parse_u32(value, e.align_frames);
    } else if (key == "clock") {
      ok = parse_double(value, e.clock) && e.clock > 0 && e.clock <= 1000;
    } else if (key == "capture") {
      // A relative folder is taken from base_dir, not from the process's working directory.
      e.capture_dir = value.empty() || value[0] == '/' || base_dir.empty()
                          ? value
                          : base_dir + "/" + value;
    } else if (key == "stallAfterPeriods") {
      ok = parse_u32(value, e.stall_after_periods);
    } else if (key == "activeSessions") {
      uint32_t n = 0;
      ok = parse_u32(value, n);
      e.active_sessions = static_cast<int>(n);
    } else {
      return fail("unknown setting " + key);
    }
    if (!ok) return fail("bad value for " + key + ": " + value);
  }
  ++line_no;
  if (std::string e = check_section(); !e.empty()) return fail(e);
  return true;
}

// One endpoint of the file. It lives as long as anyone holds it; a removal from the
// file marks it not present and invalidates its open clients.
class VirtualEndpoint : public Endpoint, public std::enable_shared_from_this<VirtualEndpoint> {
 public:
  explicit VirtualEndpoint(VirtualEndpointHardware s) : hardware_(std::move(s)) {}

  // The identity that apply uses to match an entry of a newly read file with a live endpoint.
  std::string key() {
    std::lock_guard<std::mutex> g(mu_);
    return hardware_.has_instance_id ? hardware_.instance_id : hardware_.name;
  }
  VirtualEndpointHardware hardware() {
    std::lock_guard<std::mutex> g(mu_);
    return hardware_;
  }
  void update(const VirtualEndpointHardware& s) {
    std::lock_guard<std::mutex> g(mu_);
    hardware_ = s;
  }
  bool present() {
    std::lock_guard<std::mutex> g(mu_);
    return hardware_.present;
  }
  void set_present(bool p);

  bool friendly_name(std::string& out) override {
    std::lock_guard<std::mutex> g(mu_);
    out = hardware_.name;
    return true;
  }
  bool instance_id(std::string& out) override {
    std::lock_guard<std::mutex> g(mu_);
    out = hardware_.instance_id;
    return hardware_.has_instance_id;
  }
  bool form_factor(uint32_t& out) override {
    std::lock_guard<std::mutex> g(mu_);
    out = hardware_.form_factor;
    return hardware_.has_form_factor;
  }
  EndpointState state() override {
    return present() ? EndpointState::Active : EndpointState::NotPresent;
  }
  uint32_t activate(std::unique_ptr<ExclusiveClient>& out) override;
  uint32_t active_sessions(int& count) override {
    std::lock_guard<std::mutex> g(mu_);
    if (!hardware_.present) return kAudioDeviceInvalidated;
    count = hardware_.active_sessions;
    return kAudioOk;
  }

  // Also guards the event pointers that clients share through client_events_, which the clock
  // thread, set_event and set_present all touch.
  std::mutex mu_;
  VirtualEndpointHardware hardware_;
  std::vector<std::weak_ptr<std::atomic<bool>>> invalid_flags_;
  std::vector<std::weak_ptr<AudioEvent*>> client_events_;
};

// An open client keeps its endpoint alive and holds its own copy of the stream settings from
// initialize on, so a later edit of the file does not change a running stream's pace or size.
// Removal reaches it through invalid_, which is never cleared: after that a new client has to be
// activated.
class VirtualClient : public ExclusiveClient {
 public:
  explicit VirtualClient(std::shared_ptr<VirtualEndpoint> ep)
      : ep_(std::move(ep)),
        invalid_(std::make_shared<std::atomic<bool>>(false)),
        event_(std::make_shared<AudioEvent*>(nullptr)) {}
  ~VirtualClient() override {
    end_clock();
    capture_.close();
  }

  std::shared_ptr<std::atomic<bool>> invalid_flag() { return invalid_; }
  std::shared_ptr<AudioEvent*> event_slot() { return event_; }

  bool format_supported(const PcmFormat& f) override {
    return !*invalid_ && ep_->hardware().accepts(f);
  }
  uint32_t device_period(Hns& def, Hns& min) override {
    if (*invalid_) return kAudioDeviceInvalidated;
    VirtualEndpointHardware s = ep_->hardware();
    def = ms_to_hns(s.default_period_ms);
    min = ms_to_hns(s.min_period_ms);
    return kAudioOk;
  }
  // Rounds the period to frames: 30000 (3 ms) at 44100 Hz is 132.3, so 132. With align_frames 128
  // that is refused, and aligned_frames_ becomes (132 / 128 + 1) * 128 = 256, which buffer_size
  // then reports. Asking again with 58050, the period of 256 frames, gives 256 and succeeds.
  uint32_t initialize(Hns period, const PcmFormat& f) override {
    if (*invalid_) return kAudioDeviceInvalidated;
    if (initialized_) return kAudioWrongState;
    VirtualEndpointHardware s = ep_->hardware();
    if (!s.accepts(f)) return kAudioUnsupportedFormat;
    if (period < ms_to_hns(s.min_period_ms)) return kAudioFailed;
    uint32_t frames =
        static_cast<uint32_t>(static_cast<double>(period) * f.rate / 10000000.0 + 0.5);
    if (frames == 0) frames = 1;
    if (s.align_frames > 0 && frames % s.align_frames != 0) {
      aligned_frames_ = (frames / s.align_frames + 1) * s.align_frames;
      return kAudioBufferSizeNotAligned;
    }
    frames_ = frames;
    period_ = period;
    clock_ = s.clock;
    stall_after_ = s.stall_after_periods;
    bytes_per_frame_ = f.channels * f.container_bits / 8;
    staging_.assign(static_cast<size_t>(frames_) * bytes_per_frame_, 0);
    initialized_ = true;
    // The capture is an extra: when the folder or the file cannot be made, initialize still
    // succeeds.
    if (!s.capture_dir.empty() && make_folders(s.capture_dir)) {
      char name[64];
      std::snprintf(name, sizeof name, "-%d-%04u.wav", static_cast<int>(getpid()),
                    g_capture_seq.fetch_add(1) + 1);
      std::string path = s.capture_dir + "/" + slug(s.name) + name;
      if (!capture_.open(path, f)) audio_diagnostic("virtual DAC: cannot write " + path);
    }
    return kAudioOk;
  }
  uint32_t buffer_size(uint32_t& frames) override {
    if (*invalid_) return kAudioDeviceInvalidated;
    if (!initialized_) {
      // After a refused size the device tells the size it would have taken.
      if (aligned_frames_ == 0) return kAudioNotInitialized;
      frames = aligned_frames_;
      return kAudioOk;
    }
    frames = frames_;
    return kAudioOk;
  }
  uint32_t set_event(AudioEvent* e) override {
    if (*invalid_) return kAudioDeviceInvalidated;
    if (!initialized_) return kAudioNotInitialized;
    // The clock thread and set_present read this pointer under the same lock, so it does not
    // change while one of them sets the event. Passing null before the event is destroyed keeps
    // them from using a dead one.
    std::lock_guard<std::mutex> g(ep_->mu_);
    *event_ = e;
    return kAudioOk;
  }
  uint32_t render_service() override {
    if (*invalid_) return kAudioDeviceInvalidated;
    return initialized_ ? kAudioOk : kAudioNotInitialized;
  }
  uint32_t start() override {
    if (*invalid_) return kAudioDeviceInvalidated;
    if (!initialized_ || running_) return kAudioWrongState;
    running_ = true;
    {
      using namespace std::chrono;
      std::lock_guard<std::mutex> g(clock_mu_);
      // The period in seconds divided by the clock factor: 100000 (10 ms) with a clock of 2 gives
      // 5 ms. The first event comes one step after start, not at once, and the count for the stall
      // begins anew.
      step_ = duration_cast<steady_clock::duration>(
          duration<double>(static_cast<double>(period_) / 10000000.0 / clock_));
      next_ = steady_clock::now() + step_;
      periods_ = 0;
      ticking_ = true;
      ++starts_;
    }
    clock_cv_.notify_all();
    // One clock thread per client: a stop pauses it, so starting again costs no thread.
    if (!clock_thread_.joinable())
      clock_thread_ = std::thread([this] {
        set_current_thread_name("vdac-clock");
        run_clock();
      });
    return kAudioOk;
  }
  uint32_t stop() override {
    pause_clock();
    return *invalid_ ? kAudioDeviceInvalidated : kAudioOk;
  }
  uint32_t get_buffer(uint32_t frames, uint8_t*& data) override {
    if (*invalid_) return kAudioDeviceInvalidated;
    if (!initialized_ || frames > frames_ || held_) return kAudioWrongState;
    held_ = true;
    data = staging_.data();
    return kAudioOk;
  }
  uint32_t release_buffer(uint32_t frames, bool silent) override {
    if (*invalid_) return kAudioDeviceInvalidated;
    if (!held_ || frames > frames_) return kAudioWrongState;
    held_ = false;
    const size_t bytes = static_cast<size_t>(frames) * bytes_per_frame_;
    if (silent) capture_.append_silence(bytes);
    else capture_.append(staging_.data(), bytes);
    return kAudioOk;
  }

 private:
  // The device asks for a period's audio at the pace of its clock while it is started.
  void run_clock() {
    using namespace std::chrono;
    std::unique_lock<std::mutex> lk(clock_mu_);
    while (!quit_) {
      if (!ticking_) {
        clock_cv_.wait(lk, [&] { return quit_ || ticking_; });
        continue;
      }
      // starts_ is remembered because the wait lets go of the lock: a stop and a start in between
      // would leave ticking_ true, and only the changed number shows that next_ is a new time.
      const auto at = next_;
      const uint64_t run = starts_;
      if (clock_cv_.wait_until(lk, at, [&] { return quit_ || !ticking_ || starts_ != run; })) continue;
      // With stall_after_ at 3 the periods counted 0, 1 and 2 set the event and later ones stay
      // silent, as if the device hung; 0 means no stall.
      if (stall_after_ == 0 || periods_++ < stall_after_) {
        std::lock_guard<std::mutex> g(ep_->mu_);
        if (*event_) (*event_)->set();
      }
      // Steps from the time that was due rather than from now, so late wake-ups do not add up to a
      // slower clock.
      next_ += step_;
      // A clock far behind (a stalled machine) picks up from now.
      if (steady_clock::now() > next_ + 4 * step_) next_ = steady_clock::now() + step_;
    }
  }
  // Once this returns the clock asks for nothing more until the next start.
  void pause_clock() {
    {
      // run_clock holds this lock while it sets the event, so once it is taken here a tick is
      // either done or will not happen. The thread goes to sleep rather than ending, ready for the
      // next start.
      std::lock_guard<std::mutex> g(clock_mu_);
      ticking_ = false;
    }
    clock_cv_.notify_all();
    running_ = false;
  }
  // For the destructor alone: quit_ is not reset, so the clock cannot run again. The thread uses
  // the client's fields and has to be joined before they go.
  void end_clock() {
    {
      std::lock_guard<std::mutex> g(clock_mu_);
      quit_ = true;
    }
    clock_cv_.notify_all();
    if (clock_thread_.joinable()) clock_thread_.join();
    running_ = false;
  }

  std::shared_ptr<VirtualEndpoint> ep_;
  std::shared_ptr<std::atomic<bool>> invalid_;
  // A slot shared with the endpoint rather than the event itself, because activate registers it
  // before set_event has filled it in.
  std::shared_ptr<AudioEvent*> event_;
  bool initialized_ = false, running_ = false, held_ = false;
  uint32_t frames_ = 0, aligned_frames_ = 0, bytes_per_frame_ = 0;
  Hns period_ = 0;
  double clock_ = 1.0;
  uint32_t stall_after_ = 0;
  std::vector<uint8_t> staging_;
  WavCapture capture_;
  std::mutex clock_mu_;  // guards the clock's fields below
  std::condition_variable clock_cv_;
  bool ticking_ = false, quit_ = false;
  uint64_t starts_ = 0;
  uint32_t periods_ = 0;
  std::chrono::steady_clock::duration step_{};
  std::chrono::steady_clock::time_point next_{};
  std::thread clock_thread_;
};

uint32_t VirtualEndpoint::activate(std::unique_ptr<ExclusiveClient>& out) {
  if (!present()) return kAudioDeviceInvalidated;
  auto c = std::make_unique<VirtualClient>(shared_from_this());
  {
    std::lock_guard<std::mutex> g(mu_);
    invalid_flags_.push_back(c->invalid_flag());
    client_events_.push_back(c->event_slot());
  }
  out = std::move(c);
  return kAudioOk;
}

// A device that goes away fails every call of its clients and wakes their render
// loops, which then see the invalidation.
void VirtualEndpoint::set_present(bool p) {
  std::lock_guard<std::mutex> g(mu_);
  hardware_.present = p;
  if (p) return;
  for (auto& w : invalid_flags_)
    if (auto f = w.lock()) *f = true;
  // After the flags, so that a render loop woken here already finds its client invalid.
  for (auto& w : client_events_)
    if (auto e = w.lock(); e && *e) (*e)->set();
  invalid_flags_.clear();
  client_events_.clear();
}

VirtualDac::VirtualDac(std::string path, int poll_ms)
    : path_(std::move(path)), poll_ms_(poll_ms), filters_(std::make_shared<ks::VirtualFilters>()) {
  // Without a path there is no file to read and no thread; the system simply has no endpoints.
  // Otherwise the first reading is done here, so the endpoints exist when the constructor returns.
  if (path_.empty()) return;
  reload();
  watcher_ = std::thread([this] {
    set_current_thread_name("vdac-watch");
    watch();
  });
}

VirtualDac::~VirtualDac() {
  {
    std::lock_guard<std::mutex> g(watch_mu_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

// The inode is part of it so that replacing the file by a rename counts as a change even with
// equal size and time. A missing file gives the default stamp, so deletion is noticed too.
VirtualDac::FileStamp VirtualDac::stamp() const {
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return {};
  return {static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_ino)};
}

void VirtualDac::reload() {
  // Taken before the read: if the file is written in between, the older stamp differs at the next
  // look and the file is read again.
  FileStamp s = stamp();
  std::string text, error;
  std::vector<VirtualEndpointHardware> endpoints_read;
  std::vector<ks::VirtualFilterHardware> filters_read;
  if (!platform::read_file(path_, text)) {
    error = "virtual DAC file " + path_ + " cannot be read (" + std::strerror(errno) +
            ") - no audio endpoints";
  } else {
    size_t slash = path_.rfind('/');
    std::string base = slash == std::string::npos ? "." : path_.substr(0, slash);
    std::string what;
    if (!parse_virtual_dac_file(text, base, endpoints_read, filters_read, what))
      error = "virtual DAC file " + path_ + " is malformed (" + what + ") - no audio endpoints";
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    last_stamp_ = s;
  }
  // One line per problem, not one per look at the file.
  if (!error.empty() && error != last_error_) audio_diagnostic(error);
  last_error_ = error;
  // After an error both lists are empty, so apply removes every endpoint that was there.
  apply(endpoints_read, filters_read);
}

ks::KsSystem& VirtualDac::filters() { return *filters_; }

void VirtualDac::apply(const std::vector<VirtualEndpointHardware>& endpoints_read,
                       const std::vector<ks::VirtualFilterHardware>& filters_read) {
  // Changes are gathered first and reported after mu_ is released, so a callback can call
  // enumerate_active or unregister_notify without deadlock.
  std::vector<EndpointChange> changes;
  // A filter coming or going is a change of the audio interfaces too.
  int filter_arrivals = 0, filter_removals = 0;
  filters_->apply(filters_read, filter_arrivals, filter_removals);
  for (int i = 0; i < filter_arrivals; ++i) changes.push_back(EndpointChange::Arrival);
  for (int i = 0; i < filter_removals; ++i) changes.push_back(EndpointChange::Removal);
  std::vector<EndpointNotify> callbacks;
  {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::shared_ptr<VirtualEndpoint>> next;
    // Marks live endpoints already matched, so two entries with equal keys pair up in file order
    // and do not share an object.
    std::vector<bool> kept(endpoints_.size(), false);
    for (const VirtualEndpointHardware& s : endpoints_read) {
      const std::string key = s.has_instance_id ? s.instance_id : s.name;
      std::shared_ptr<VirtualEndpoint> ep;
      for (size_t i = 0; i < endpoints_.size(); ++i) {
        if (!kept[i] && endpoints_[i]->key() == key) {
          ep = endpoints_[i];
          kept[i] = true;
          break;
        }
      }
      if (!ep) {
        ep = std::make_shared<VirtualEndpoint>(s);
        if (s.present) changes.push_back(EndpointChange::Arrival);
      } else {
        bool was = ep->present();
        // Keeps the old presence for the update, so that the change goes through set_present,
        // which also invalidates and wakes open clients.
        VirtualEndpointHardware copy = s;
        copy.present = was;
        ep->update(copy);
        if (was && !s.present) {
          ep->set_present(false);
          changes.push_back(EndpointChange::Removal);
        } else if (!was && s.present) {
          ep->set_present(true);
          changes.push_back(EndpointChange::Arrival);
        }
      }
      next.push_back(ep);
    }
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      if (!kept[i] && endpoints_[i]->present()) {
        endpoints_[i]->set_present(false);
        changes.push_back(EndpointChange::Removal);
      }
    }
    endpoints_ = std::move(next);
    for (auto& [id, cb] : notify_) callbacks.push_back(cb);
  }
  for (EndpointChange c : changes)
    for (auto& cb : callbacks) cb(c);
}

void VirtualDac::watch() {
  std::unique_lock<std::mutex> lk(watch_mu_);
  // True only when stopping; each time-out leads to one look at the file.
  while (!watch_cv_.wait_for(lk, std::chrono::milliseconds(poll_ms_), [&] { return stopping_; })) {
    FileStamp s = stamp();
    bool changed;
    {
      std::lock_guard<std::mutex> g(mu_);
      changed = !(s == last_stamp_);
    }
    if (changed) {
      // The lock is let go while the file is read and callbacks run, so the destructor can set
      // stopping_ meanwhile.
      lk.unlock();
      reload();
      lk.lock();
    }
    looks_.fetch_add(1);
  }
}

uint32_t VirtualDac::enumerate_active(std::vector<EndpointPtr>& out) {
  out.clear();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& ep : endpoints_)
    if (ep->present()) out.push_back(ep);
  return kAudioOk;
}

uint32_t VirtualDac::default_endpoint(EndpointPtr& out) {
  out.reset();
  std::lock_guard<std::mutex> g(mu_);
  // If several present endpoints are marked default, the last one in the file wins; if none is,
  // the first present one is taken.
  for (auto& ep : endpoints_)
    if (ep->present() && ep->hardware().is_default) out = ep;
  if (!out)
    for (auto& ep : endpoints_)
      if (ep->present()) {
        out = ep;
        break;
      }
  return out ? kAudioOk : kAudioFailed;
}

int VirtualDac::register_notify(EndpointNotify cb) {
  std::lock_guard<std::mutex> g(mu_);
  int id = next_id_++;
  notify_[id] = std::move(cb);
  return id;
}

void VirtualDac::unregister_notify(int id) {
  std::lock_guard<std::mutex> g(mu_);
  notify_.erase(id);
}

}  // namespace platform::audio
