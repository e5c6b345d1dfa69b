// What an OpenHome control point's playlist work costs: Insert of 1000 tracks one action
// at a time and ReadList of all of them, each beside as many GetTransportInfo round trips
// on the same keep-alive connection, and how often Playlist.xml is replaced meanwhile
// (once after the burst is the aim, never once per Insert).
//
//   bench_openhome_playlist [--renderer PATH] [--ip ADDR] [--tracks N] [--readlists N]
//
// run.sh beside this file runs it in a private network namespace.
#include <httplib.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/renderer_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHttpPort = 18500;
constexpr int kEventPort = 18501;
// Not written to the renderer's settings: it sets only how long the bench waits after the burst
// (2000 + 1500 = 3500 ms in all) and the figure printed. Changing it here leaves the renderer's
// own delay as it was.
constexpr int kQuietWindowMs = 2000;

using benchsupport::escape;

// One client serves the Insert, ReadList and GetTransportInfo calls alike, so what separates their
// times is the action and not the connection.
class Control {
 public:
  explicit Control(const std::string& ip) : cli_(ip, kHttpPort) {
    cli_.set_keep_alive(true);
    // Without this, small writes could be held back waiting for an acknowledgement, and that delay
    // would be timed as the renderer's.
    cli_.set_tcp_nodelay(true);
    cli_.set_read_timeout(10, 0);
  }
  // The answer's body, or "" when there was none.
  std::string call(const std::string& service, const std::string& action, const std::string& args) {
    // Any service but AVTransport gets the OpenHome namespace: "Playlist" becomes
    // urn:av-openhome-org:service:Playlist:1. A further standard UPnP service would need its own
    // case here.
    const bool openhome = service != "AVTransport";
    const std::string type = openhome ? "urn:av-openhome-org:service:" + service + ":1"
                                      : "urn:schemas-upnp-org:service:" + service + ":1";
    // The arguments go into the envelope as they stand, so the caller must have escaped the values
    // inside them.
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action + " xmlns:u=\"" +
        type + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
    auto res = cli_.Post("/renderer/" + service, {{"SOAPACTION", "\"" + type + "#" + action + "\""}}, body,
                         "text/xml; charset=\"utf-8\"");
    // A timeout, a broken connection and a SOAP fault (status 500) all come back as the same empty
    // string, which callers take as failure.
    return res && res->status == 200 ? res->body : std::string();
  }

 private:
  httplib::Client cli_;
};

// The samples of one kind of call, in microseconds. median() and p95() sort them in place, so call
// order is lost once either has run.
struct Figures {
  std::vector<double> us;
  double median() {
    std::sort(us.begin(), us.end());
    // The upper middle for an even count: 1000 samples give index 500.
    return us.empty() ? 0 : us[us.size() / 2];
  }
  double p95() {
    std::sort(us.begin(), us.end());
    // Integer arithmetic keeps the index below the size: 1000 samples give index 950, while 20
    // give 19, which is simply the slowest call.
    return us.empty() ? 0 : us[us.size() * 95 / 100];
  }
  double mean() const {
    double sum = 0;
    for (double v : us) sum += v;
    return us.empty() ? 0 : sum / us.size();
  }
};

double timed_us(const std::function<bool()>& action, bool& ok) {
  const auto t0 = Clock::now();
  // The action stands first so that it still runs after an earlier failure; the other way round,
  // && would skip it and time nothing. Once false, ok stays false.
  ok = action() && ok;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Replacements of Playlist.xml in the data folder, with their times.
class FileWatch {
 public:
  // The folder must exist by now, as the watch is placed on it. The watch is added before the
  // thread starts, and the kernel queues events until they are read.
  explicit FileWatch(const fs::path& folder) {
    fd_ = inotify_init1(IN_NONBLOCK);
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    thread_ = std::thread([this] { run(); });
  }
  // The order matters: the thread uses the descriptor until it sees stop_, at most about one 20 ms
  // poll later, so the descriptor is closed only after the join.
  ~FileWatch() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // Replacements within [from, to).
  int count(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(times_.begin(), times_.end(), [&](auto t) { return t >= from && t < to; }));
  }
  // A copy taken under the lock, so the caller can walk it while the thread goes on adding.
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  void run() {
    // The kernel's records are read in place through an inotify_event pointer, so the buffer needs
    // that type's alignment.
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout lets the loop look at stop_ even when nothing happens in the folder.
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        // Only a file renamed to this name counts as a replacement; writing it in place does not.
        // Events without a name have len 0 and are passed over.
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::strcmp(e->name, "Playlist.xml") == 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          // This is when the event was read, slightly later than the rename itself.
          times_.push_back(Clock::now());
        }
        // Records vary in length: the name follows the fixed part and len includes its padding.
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Guards times_, which the watching thread fills while main reads it.
  std::mutex mutex_;
  std::vector<Clock::time_point> times_;
  std::thread thread_;
};

using benchsupport::start_renderer;
using benchsupport::wait_for;

// Takes both sets as non-const because median() and p95() sort them.
void print(const char* what, Figures& f, Figures& ref, const char* ref_what) {
  std::printf("%-34s median %8.1f us  mean %8.1f us  p95 %8.1f us  (%zu calls)\n", what, f.median(), f.mean(), f.p95(),
              f.us.size());
  std::printf("%-34s median %8.1f us  mean %8.1f us  p95 %8.1f us  (%zu calls)\n", ref_what, ref.median(), ref.mean(),
              ref.p95(), ref.us.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string renderer = std::string(ORVANE_BIN_DIR) + "/quenrick";
  std::string ip = "127.0.0.1";
  // Clamped to 1 to 1000 when given; text that is no number reads as 0 and so becomes 1.
  int tracks = 1000;
  int readlists = 20;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--renderer" && i + 1 < argc) renderer = argv[++i];
    else if (a == "--ip" && i + 1 < argc) ip = argv[++i];
    else if (a == "--tracks" && i + 1 < argc) tracks = std::clamp(std::atoi(argv[++i]), 1, 1000);
    else if (a == "--readlists" && i + 1 < argc) readlists = std::max(1, std::atoi(argv[++i]));
    else {
      std::cerr << "usage: bench_openhome_playlist [--renderer PATH] [--ip ADDR] [--tracks N] [--readlists N]\n";
      return 2;
    }
  }
  char tmpl[] = "/tmp/openhome-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path data = root / "Quenrick";
  fs::create_directories(data);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the renderer starts and reads it.
  std::ofstream(data / "Quenrick.ini") << "friendlyName = Bench\nbindIp = " << ip << "\nhttpPort = " << kHttpPort
                                       << "\neventPort = " << kEventPort << "\nopenHome = 1\nstreamBufMb = 8\n"
                                       << "outputBufMb = 16\nlogFile = " << (root / "Quenrick.log").string() << "\n";
  // Begins before the renderer does, so that no replacement is missed.
  FileWatch watch(data);
  const pid_t pid = start_renderer(renderer, root);
  if (pid <= 0) {
    std::cerr << "could not start " << renderer << "\n";
    return 1;
  }
  Control control(ip);
  int status = 0;
  // The first GetTransportInfo that brings a body shows that the renderer is up; timing starts
  // only then.
  if (!wait_for([&] { return !control.call("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>").empty(); },
                180000)) {
    std::cerr << "the renderer did not answer (log: " << (root / "Quenrick.log") << ")\n";
    status = 1;
  } else {
    bool ok = true;
    auto transport_info = [&] {
      return !control.call("AVTransport", "GetTransportInfo", "<InstanceID>0</InstanceID>").empty();
    };
    Figures gti, insert, readlist, gti_few;
    for (int i = 0; i < tracks; ++i) gti.us.push_back(timed_us(transport_info, ok));

    const auto burst_start = Clock::now();
    // AfterId 0 puts the first track at the head; from then on each Insert names the id the last
    // one returned, so the list grows at its end.
    std::string after = "0";
    for (int i = 0; i < tracks; ++i) {
      const std::string uri = "http://10.98.0.9:9400/media/" + std::to_string(100000 + i) + ".flac";
      const std::string md = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                             "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item><dc:title>Track " +
                             std::to_string(i + 1) + "</dc:title><res protocolInfo=\"http-get:*:audio/flac:*\" "
                             "duration=\"0:04:12\">" + escape(uri) + "</res></item></DIDL-Lite>";
      insert.us.push_back(timed_us(
          [&] {
            // The metadata is XML carried as text, so it is escaped as a whole, although the URI
            // inside it was already escaped once for the DIDL-Lite.
            const std::string body = control.call(
                "Playlist", "Insert",
                "<AfterId>" + after + "</AfterId><Uri>" + escape(uri) + "</Uri><Metadata>" + escape(md) + "</Metadata>");
            const size_t a = body.find("<NewId>"), b = body.find("</NewId>");
            // A failed Insert leaves `after` alone, so the next one follows the last track that
            // went in.
            if (a == std::string::npos || b == std::string::npos) return false;
            // 7 is the length of "<NewId>": for <NewId>12</NewId>, a is 0 and b is 9, which leaves
            // 2 characters, "12".
            after = body.substr(a + 7, b - a - 7);
            return true;
          },
          ok));
    }
    const auto burst_end = Clock::now();

    std::string ids;
    // Ids are counted from 1, "1 2 3 " for three tracks, and not taken from the Insert answers;
    // this relies on a fresh renderer numbering its tracks that way.
    for (int i = 1; i <= tracks; ++i) ids += std::to_string(i) + " ";
    size_t answer_bytes = 0;
    for (int i = 0; i < readlists; ++i) {
      readlist.us.push_back(timed_us(
          [&] {
            const std::string body = control.call("Playlist", "ReadList", "<IdList>" + ids + "</IdList>");
            answer_bytes = body.size();
            return body.find("ReadListResponse") != std::string::npos;
          },
          ok));
      // Taken in turn with ReadList, so both sets of times see the same state of the machine and a
      // playlist of the same length.
      gti_few.us.push_back(timed_us(transport_info, ok));
    }
    // The save comes a quiet window after the last Insert.
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietWindowMs + 1500));
    // Both counts share burst_end, and as the range leaves out its end, a replacement at that
    // instant counts once, as after the burst.
    const int during = watch.count(burst_start, burst_end);
    const int after_burst = watch.count(burst_end, Clock::now());
    double first_after_ms = -1;
    // Times are added in the order they were read, so the first one at or past burst_end is the
    // earliest; with none, -1 is printed.
    for (auto t : watch.times()) {
      if (t >= burst_end) {
        first_after_ms = std::chrono::duration<double, std::milli>(t - burst_end).count();
        break;
      }
    }
    std::printf("OpenHome playlist against the whole renderer on %s (keep-alive HTTP, one action at a time)\n",
                ip.c_str());
    print("Insert, one by one", insert, gti, "GetTransportInfo (reference)");
    std::printf("  Insert / GetTransportInfo: %.2fx by median (target at most 3x)\n",
                gti.median() > 0 ? insert.median() / gti.median() : 0.0);
    print(("ReadList of " + std::to_string(tracks) + " ids").c_str(), readlist, gti_few,
          "GetTransportInfo (reference)");
    std::printf("  ReadList answer: %zu bytes\n", answer_bytes);
    std::printf("Playlist.xml replaced %d time(s) during the %d Inserts (%.1f s; target 0) and %d time(s) after "
                "(target 1, first %.0f ms after the last Insert; quiet window %d ms)\n",
                during, tracks, std::chrono::duration<double>(burst_end - burst_start).count(), after_burst,
                first_after_ms, kQuietWindowMs);
    // The figures are printed even so, failed calls included; only the exit status and the kept
    // folder tell of it.
    if (!ok) {
      std::cerr << "some actions failed (log: " << (root / "Quenrick.log") << ")\n";
      status = 1;
    }
  }
  ::kill(pid, SIGTERM);
  // waitpid gives 0 while the renderer still runs and reaps it once it has ended, so the kill and
  // second wait happen only if it outlasts the limit.
  if (!wait_for([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 5000)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  // After a failure the folder stays, since the messages above point to the log in it.
  if (status == 0) fs::remove_all(root, ec);
  return status;
}
