// Time from a control point's Play to the first sound at the DAC, for a local and an
// HTTP FLAC. Starts the renderer in a data folder of its own, with a virtual DAC that
// captures what it plays, and drives it over SOAP as a control point would.
//
//   bench_play_latency [--renderer PATH] [--flac FILE] [--runs N] [--bind-ip ADDR] [--check] [--load]
//                      [--restart]
//
// --check plays two HTTP FLACs back to back instead, the second queued as the gapless
// next track, and checks what control points see and that the DAC received exactly the
// decoded samples of both, with nothing lost or inserted at the join.
//
// --load plays a 24/96 FLAC (30 s of pink noise made with sox) from its start to its end
// and reports the processor time of the renderer and its engine process over that whole
// play, beside what decoding it alone costs (flac -d on the same file).
//
// --restart times the engine's start: from the renderer's start to its first ready engine,
// and from a kill -9 of the engine process to the ready engine that replaces it (the
// renderer waits 500 ms before it starts a new one), --runs times, a minute apart.
//
// Without a mode: rounds of Play and of a seek inside buffered audio, the renderer's and a
// reference renderer's (gmediarender on a GStreamer pipeline into a file in real time, when
// it is installed) taken in turn, both playing the same HTTP FLAC from one local server.
// Each sample of that FLAC holds its own frame number, so a capture shows the first sound
// after Play and the first sample after a seek, and where the seek landed. Timed from the
// control point's Play (Seek) answer to the moment the sample reaches the device (the
// virtual DAC's capture, the pipeline's file), and from the request; the time the Play's
// answer took is printed beside them. The verdict is taken from the request, where the
// listener's wait begins: a renderer may answer before or after its sound is out.
//
// --flac FILE plays that file for --load; otherwise the tracks are made with sox (--check,
// --load) or written here (the numbered samples). run.sh beside this file runs it in a private network namespace, so
// nothing either renderer announces leaves the machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/renderer_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDacName = "Speakers (Bench USB DAC)";
constexpr int kWaitMs = 15000;
// The renderer first waits for the network, up to 120 s for internet access.
constexpr int kStartWaitMs = 180000;
constexpr int64_t kNumberedRate = 44100;
// The reference renderer, its interface (run.sh's veth end) and its port.
constexpr const char* kReferenceProgram = "gmediarender";
constexpr const char* kReferenceInterface = "v0";
constexpr int kReferencePort = 49494;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A port nobody listens on now; the socket is closed again before the renderer binds it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

std::string soap_at(const std::string& host, int port, const std::string& path, const std::string& service,
                    const std::string& action, const std::string& args) {
  httplib::Client cli(host, port);
  cli.set_read_timeout(10, 0);
  const std::string type = "urn:schemas-upnp-org:service:" + service + ":1";
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
      " xmlns:u=\"" + type + "\"><InstanceID>0</InstanceID>" + args + "</u:" + action + "></s:Body></s:Envelope>";
  auto res = cli.Post(path, {{"SOAPACTION", "\"" + type + "#" + action + "\""}}, body,
                      "text/xml; charset=\"utf-8\"");
  if (!res) return "no answer";
  if (res->status != 200) return "HTTP " + std::to_string(res->status) + " " + res->body;
  return res->body;
}

std::string soap(int port, const std::string& service, const std::string& action, const std::string& args) {
  return soap_at("127.0.0.1", port, "/renderer/" + service, service, action, args);
}

using benchsupport::escape;

// Capture files and their sizes, to look only at what was played after a moment.
std::map<fs::path, uintmax_t> capture_sizes(const fs::path& dir) {
  std::map<fs::path, uintmax_t> sizes;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".wav") sizes[e.path()] = e.file_size(ec);
  }
  return sizes;
}

using benchsupport::start_renderer;
using benchsupport::wait_for;

// Processor seconds in a /proc stat line (utime and stime, fields 14 and 15); 0 when it
// cannot be read.
double stat_cpu_seconds(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Processor seconds of a process (its own threads) from /proc; 0 once it is gone.
double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds(read_file("/proc/" + std::to_string(pid) + "/stat")); }

// Processor seconds of each thread of a process, by "pid/tid name".
std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = read_file(task.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    out[std::to_string(pid) + "/" + task.path().filename().string() + " " + stat.substr(open + 1, close - open - 1)] =
        stat_cpu_seconds(stat);
  }
  return out;
}

// The process and every descendant, by pid.
void process_tree(pid_t pid, std::vector<pid_t>& out) {
  out.push_back(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream children(read_file(task.path() / "children"));
    pid_t child;
    while (children >> child) process_tree(child, out);
  }
}

std::string load_average() {
  std::istringstream in(read_file("/proc/loadavg"));
  std::string one;
  in >> one;
  return one;
}

std::string transport_state(int port) {
  std::string body = soap(port, "AVTransport", "GetTransportInfo", "");
  size_t a = body.find("<CurrentTransportState>");
  size_t b = body.find("</CurrentTransportState>");
  return a == std::string::npos || b == std::string::npos ? body : body.substr(a + 23, b - a - 23);
}

std::string element(const std::string& body, const std::string& name) {
  size_t a = body.find("<" + name + ">");
  size_t b = body.find("</" + name + ">");
  if (a == std::string::npos || b == std::string::npos) return "";
  return body.substr(a + name.size() + 2, b - a - name.size() - 2);
}

std::string decode_raw(const fs::path& flac) {
  const fs::path raw = flac.string() + ".raw";
  const std::string cmd = "flac -s -d -f --force-raw-format --endian=little --sign=signed -o '" + raw.string() +
                          "' '" + flac.string() + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  return read_file(raw);
}

int gapless_check(int http_port, int media_port, const fs::path& root, const fs::path& capture,
                  const fs::path& dac_file) {
  int failures = 0;
  auto expect = [&](bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
  };
  const fs::path a = root / "first.flac";
  const fs::path b = root / "second.flac";
  if (std::system(("sox -n -r 44100 -b 16 -c 2 '" + a.string() + "' synth 3 sine 1000 vol 0.5").c_str()) != 0 ||
      std::system(("sox -n -r 44100 -b 16 -c 2 '" + b.string() + "' synth 2 sine 440 vol 0.3").c_str()) != 0) {
    std::cerr << "could not make the tracks with sox\n";
    return 1;
  }
  const std::string reference = decode_raw(a) + decode_raw(b);
  const std::string base = "http://127.0.0.1:" + std::to_string(media_port) + "/media/";
  const std::string ua = base + "first.flac", ub = base + "second.flac";
  auto metadata = [](const std::string& title, const std::string& uri, const char* duration) {
    return escape("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                  "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
                  "<item><dc:title>" + title + "</dc:title><upnp:artist>Bench</upnp:artist>"
                  "<res protocolInfo=\"http-get:*:audio/flac:*\" duration=\"" + duration + "\">" + escape(uri) +
                  "</res></item></DIDL-Lite>");
  };
  const auto before = capture_sizes(capture);
  expect(soap(http_port, "AVTransport", "SetAVTransportURI",
              "<CurrentURI>" + escape(ua) + "</CurrentURI><CurrentURIMetaData>" + metadata("First", ua, "0:00:03") +
                  "</CurrentURIMetaData>").find("SetAVTransportURIResponse") != std::string::npos,
         "SetAVTransportURI accepted");
  expect(soap(http_port, "AVTransport", "SetNextAVTransportURI",
              "<NextURI>" + escape(ub) + "</NextURI><NextURIMetaData>" + metadata("Second", ub, "0:00:02") +
                  "</NextURIMetaData>").find("SetNextAVTransportURIResponse") != std::string::npos,
         "SetNextAVTransportURI accepted");
  expect(soap(http_port, "AVTransport", "Play", "<Speed>1</Speed>").find("PlayResponse") != std::string::npos,
         "Play accepted");
  expect(wait_for([&] { return transport_state(http_port) == "PLAYING"; }, kWaitMs), "GetTransportInfo says PLAYING");
  const std::string media = soap(http_port, "AVTransport", "GetMediaInfo", "");
  expect(element(media, "CurrentURI") == ua, "GetMediaInfo CurrentURI is the first track");
  expect(element(media, "NextURI") == ub, "GetMediaInfo NextURI is the second track");
  expect(element(media, "CurrentURIMetaData").find("dc:title&gt;First") != std::string::npos,
         "GetMediaInfo returns the first track's metadata");
  const std::string t1 = element(soap(http_port, "AVTransport", "GetPositionInfo", ""), "RelTime");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string t2 = element(soap(http_port, "AVTransport", "GetPositionInfo", ""), "RelTime");
  expect(!t1.empty() && t2 > t1, "GetPositionInfo advances (" + t1 + " then " + t2 + ")");
  expect(wait_for([&] {
           const std::string pos = soap(http_port, "AVTransport", "GetPositionInfo", "");
           return element(pos, "TrackURI") == ub && element(pos, "Track") == "2";
         }, kWaitMs),
         "the second track follows and becomes track 2");
  expect(element(soap(http_port, "AVTransport", "GetMediaInfo", ""), "CurrentURI") == ub,
         "GetMediaInfo CurrentURI moved to the second track");
  expect(wait_for([&] { return transport_state(http_port) == "STOPPED"; }, kWaitMs), "the transport stops at the end");

  // What the DAC received since Play, leading and trailing silence aside.
  std::string played;
  for (const auto& [wav, size] : capture_sizes(capture)) {
    auto it = before.find(wav);
    const std::string data = read_file(wav);
    size_t from = std::max<size_t>(68, it == before.end() ? 0 : static_cast<size_t>(it->second));
    if (data.size() > from) played += data.substr(from);
  }
  auto trim = [](const std::string& pcm) {
    size_t first = 0;
    while (first + 4 <= pcm.size() && pcm.compare(first, 4, std::string(4, '\0')) == 0) first += 4;
    size_t last = pcm.size() / 4 * 4;
    while (last >= first + 4 && pcm.compare(last - 4, 4, std::string(4, '\0')) == 0) last -= 4;
    return pcm.substr(first, last - first);
  };
  const std::string got = trim(played), want = trim(reference);
  expect(!want.empty() && got == want,
         "the DAC received both tracks bit for bit with a gapless join (" + std::to_string(got.size() / 4) + " of " +
             std::to_string(want.size() / 4) + " frames)");

  // With the DAC unplugged a control point's Play is refused.
  std::string hw = read_file(dac_file);
  const size_t at = hw.find("present = 1");
  if (at != std::string::npos) hw.replace(at, 11, "present = 0");
  write_file(dac_file, hw);
  std::string refused;
  wait_for([&] {
    refused = soap(http_port, "AVTransport", "Play", "<Speed>1</Speed>");
    return refused.find("<errorCode>701</errorCode>") != std::string::npos;
  }, kWaitMs);
  expect(refused.find("<errorDescription>DAC not connected</errorDescription>") != std::string::npos,
         "Play is refused with 701 \"DAC not connected\" while the DAC is unplugged");
  return failures == 0 ? 0 : 1;
}

}  // namespace

std::string set_uri_args(const std::string& uri) {
  const std::string md = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item><dc:title>Bench</dc:title>"
                         "<res protocolInfo=\"http-get:*:audio/flac:*\">" + escape(uri) + "</res></item></DIDL-Lite>";
  return "<CurrentURI>" + escape(uri) + "</CurrentURI><CurrentURIMetaData>" + escape(md) + "</CurrentURIMetaData>";
}

// The whole track in real time: processor time of the renderer and the engine (every
// process under the renderer) from Play until the engine logs the track's end, once both
// are idle. Nothing asks the renderer anything meanwhile: a control point polling its
// state twenty times a second would be measured with it. The end is seen in the log,
// and the processes' times are read from /proc at the two ends only.
int play_load(int http_port, pid_t renderer, const std::string& flac, const fs::path& log) {
  const std::string set = soap(http_port, "AVTransport", "SetAVTransportURI", set_uri_args("file://" + flac));
  if (set.find("SetAVTransportURIResponse") == std::string::npos) {
    std::cerr << "SetAVTransportURI refused: " << set << "\n";
    return 1;
  }
  auto ends_logged = [&] {
    const std::string text = read_file(log);
    size_t n = 0;
    for (size_t at = text.find("end of track"); at != std::string::npos; at = text.find("end of track", at + 1)) ++n;
    return n;
  };
  const size_t ends_before = ends_logged();
  std::vector<pid_t> tree;
  // The engine's start goes on after its ready (its buffers are locked beside it, about a
  // second of processor time per gigabyte): Play waits until the programs are idle, or
  // that start would be counted as playing.
  auto tree_cpu = [&] {
    tree.clear();
    process_tree(renderer, tree);
    double sum = 0;
    for (pid_t p : tree) sum += process_cpu_seconds(p);
    return sum;
  };
  double before = tree_cpu();
  const bool idle = wait_for([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = tree_cpu();
    const bool quiet = tree.size() >= 2 && now - before < 0.02;
    before = now;
    return quiet;
  }, 30000);
  if (!idle) std::cerr << "note: the renderer and its engine were not idle before Play\n";
  std::map<pid_t, double> at_start;
  process_tree(renderer, tree);
  for (pid_t p : tree) at_start[p] = process_cpu_seconds(p);
  std::map<std::string, double> threads_at_start;
  for (pid_t p : tree) threads_at_start.merge(thread_cpu_seconds(p));
  const std::string load_before = load_average();
  const auto t0 = Clock::now();
  if (soap(http_port, "AVTransport", "Play", "<Speed>1</Speed>").find("PlayResponse") == std::string::npos) {
    std::cerr << "Play refused\n";
    return 1;
  }
  // The log is a file of ours; reading it costs the renderer nothing.
  const bool ended = wait_for([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ends_logged() > ends_before;
  }, 120000);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  tree.clear();
  process_tree(renderer, tree);
  double cpu = 0;
  for (pid_t p : tree) cpu += process_cpu_seconds(p) - at_start[p];  // a process new since Play starts at 0
  std::vector<std::pair<double, std::string>> threads;
  for (pid_t p : tree)
    for (const auto& [name, seconds] : thread_cpu_seconds(p)) threads.push_back({seconds - threads_at_start[name], name});
  std::sort(threads.rbegin(), threads.rend());
  if (!ended) {
    std::cerr << "the track did not play to its end (no \"end of track\" in " << log << ")\n";
    return 1;
  }
  if (transport_state(http_port) != "STOPPED") std::cerr << "note: the transport was not yet STOPPED at the end\n";
  const auto d0 = Clock::now();
  // To standard output: given /dev/null as its output file, flac would change its mode.
  const std::string decode = "flac -s -d -c --force-raw-format --endian=little --sign=signed '" + flac + "' > /dev/null";
  const bool decoded = std::system(decode.c_str()) == 0;
  const double decode_s = std::chrono::duration<double>(Clock::now() - d0).count();
  std::printf("Processor time of the renderer's process tree (%zu processes: the renderer and its engine), read "
              "from /proc at Play and at the logged end of the track, no control point requests between; "
              "24/96 FLAC, %.1f s: %.2f %% of one core (load %s before, %s after)\n",
              tree.size(), wall, 100 * cpu / wall, load_before.c_str(), load_average().c_str());
  if (decoded)
    std::printf("  reference: decoding the same file alone (flac -d) costs %.2f %% of one core over the track\n",
                100 * decode_s / wall);
  std::printf("  busiest threads (pid/tid name: %% of one core):");
  for (size_t i = 0; i < threads.size() && i < 5; ++i)
    std::printf(" %s %.2f%s", threads[i].second.c_str(), 100 * threads[i].first / wall, i + 1 < 5 ? "," : "");
  std::printf("\n");
  return 0;
}

// A 16/44.1 stereo FLAC whose frame n holds n: the left sample its low 16 bits, the right
// its high bits plus one, so no frame is silent and every frame tells where it lies.
bool write_numbered_flac(const fs::path& flac, double seconds) {
  const fs::path raw = flac.string() + ".raw";
  const auto frames = static_cast<uint32_t>(seconds * kNumberedRate);
  std::string pcm(size_t{frames} * 4, '\0');
  for (uint32_t n = 0; n < frames; ++n) {
    const uint16_t left = static_cast<uint16_t>(n), right = static_cast<uint16_t>((n >> 16) + 1);
    pcm[4 * n] = char(left & 0xFF);
    pcm[4 * n + 1] = char(left >> 8);
    pcm[4 * n + 2] = char(right & 0xFF);
    pcm[4 * n + 3] = char(right >> 8);
  }
  write_file(raw, pcm);
  const std::string cmd = "flac -s -f --force-raw-format --endian=little --sign=signed --channels=2 --bps=16 "
                          "--sample-rate=44100 -o '" + flac.string() + "' '" + raw.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// What a device received, read as the numbered frames above: the virtual DAC's WAV
// captures in a folder (one per device open) or a pipeline's raw 16-bit file.
class Tap {
 public:
  static Tap folder(const fs::path& dir) { return Tap(dir, {}); }
  static Tap raw(const fs::path& file) { return Tap({}, file); }

  // Only what arrives after this counts.
  void mark() {
    offsets_.clear();
    for (const fs::path& f : files()) offsets_[f] = size_of(f);
    last_ = -1;
    for (const auto& [f, at] : offsets_) last_ = last_frame_before(f, at, last_);
  }
  // Frame numbers received since the last look (-1 for a silent frame), in order.
  std::vector<int64_t> take() {
    std::vector<int64_t> out;
    for (const fs::path& f : files()) {
      auto [it, fresh] = offsets_.emplace(f, 0);
      std::ifstream in(f, std::ios::binary);
      const Layout l = layout(in, f);
      if (l.block == 0) continue;
      uintmax_t at = std::max<uintmax_t>(it->second, l.header);
      at = l.header + (at - l.header) / l.block * l.block;
      const uintmax_t end = size_of(f);
      if (end <= at) continue;
      const uintmax_t whole = (end - at) / l.block * l.block;
      std::string bytes(static_cast<size_t>(whole), '\0');
      in.seekg(static_cast<std::streamoff>(at));
      if (!in.read(bytes.data(), static_cast<std::streamsize>(whole))) continue;
      for (size_t i = 0; i + l.block <= bytes.size(); i += l.block) out.push_back(number(bytes, i, l));
      it->second = at + whole;
    }
    for (int64_t n : out)
      if (n >= 0) last_ = n;
    return out;
  }
  int64_t last() const { return last_; }

 private:
  struct Layout {
    uintmax_t header = 0;
    size_t block = 0, sample = 0;  // bytes per frame and per sample
  };
  Tap(fs::path dir, fs::path file) : dir_(std::move(dir)), file_(std::move(file)) {}

  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!file_.empty()) {
      if (fs::exists(file_, ec)) out.push_back(file_);
      return out;
    }
    for (const auto& e : fs::directory_iterator(dir_, ec))
      if (e.path().extension() == ".wav") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  static uintmax_t size_of(const fs::path& f) {
    std::error_code ec;
    const uintmax_t n = fs::file_size(f, ec);
    return ec ? 0 : n;
  }
  Layout layout(std::ifstream& in, const fs::path&) const {
    if (!file_.empty()) return {0, 4, 2};
    char header[68];
    if (!in.read(header, sizeof header)) return {};
    const size_t block = uint8_t(header[32]) | size_t(uint8_t(header[33])) << 8;
    return {sizeof header, block, block / 2};
  }
  // The top 16 bits of each sample carry the number.
  static int64_t number(const std::string& b, size_t at, const Layout& l) {
    auto top = [&](size_t sample_at) {
      return uint16_t(uint8_t(b[sample_at + l.sample - 2]) | uint16_t(uint8_t(b[sample_at + l.sample - 1])) << 8);
    };
    const uint16_t left = top(at), right = top(at + l.sample);
    if (right == 0) return -1;
    return int64_t(right - 1) << 16 | left;
  }
  int64_t last_frame_before(const fs::path& f, uintmax_t end, int64_t otherwise) const {
    std::ifstream in(f, std::ios::binary);
    const Layout l = layout(in, f);
    if (l.block == 0 || end < l.header + l.block) return otherwise;
    const uintmax_t at = l.header + ((end - l.header) / l.block - 1) * l.block;
    std::string bytes(l.block, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(l.block))) return otherwise;
    const int64_t n = number(bytes, 0, l);
    return n >= 0 ? n : otherwise;
  }

  fs::path dir_, file_;
  std::map<fs::path, uintmax_t> offsets_;
  int64_t last_ = -1;
};

// A renderer as the rounds drive it: where its AVTransport control answers, and what its
// device received.
struct Subject {
  std::string name;
  std::string host;
  int port;
  std::string control_path;
  Tap tap;
  std::vector<double> play_ms, seek_ms;                  // from the answer
  std::vector<double> play_request_ms, seek_request_ms;  // from sending the request
  std::vector<int64_t> landed;  // frames from the target to where each seek landed
  std::string failure;
  std::vector<double> play_answer_ms;  // from sending the Play to its answer

  std::string call(const std::string& action, const std::string& args) const {
    return soap_at(host, port, control_path, "AVTransport", action, args);
  }
  std::string state() const { return element(call("GetTransportInfo", ""), "CurrentTransportState"); }
};

constexpr int64_t kSeekTargetFrame = 5 * kNumberedRate;

// One Play and one seek: the first sound after the Play answer, then, once 1.5 s have
// played, a seek to 0:00:05 and the first sample after its answer that does not continue
// what played before.
void play_and_seek(Subject& s, const std::string& uri) {
  s.call("Stop", "");
  wait_for([&] { return s.state() == "STOPPED"; }, kWaitMs);
  const std::string set = s.call("SetAVTransportURI", set_uri_args(uri));
  if (set.find("SetAVTransportURIResponse") == std::string::npos) {
    s.failure = "SetAVTransportURI refused: " + set;
    return;
  }
  // Both may prepare the new track as they like before the Play.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  s.tap.mark();
  const auto asked = Clock::now();
  const std::string play = s.call("Play", "<Speed>1</Speed>");
  const auto t0 = Clock::now();
  if (play.find("PlayResponse") == std::string::npos) {
    s.failure = "Play refused: " + play;
    return;
  }
  bool sound = false;
  wait_for([&] {
    for (int64_t n : s.tap.take())
      if (n >= 0) sound = true;
    return sound;
  }, kWaitMs);
  if (!sound) {
    s.failure = "no sound reached the device";
    return;
  }
  s.play_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  s.play_request_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  s.play_answer_ms.push_back(std::chrono::duration<double, std::milli>(t0 - asked).count());

  if (!wait_for([&] {
        s.tap.take();
        return s.tap.last() >= kNumberedRate * 3 / 2;
      }, kWaitMs)) {
    s.failure = "the track did not play on";
    return;
  }
  s.tap.mark();
  int64_t previous = s.tap.last();
  const auto seek_asked = Clock::now();
  const std::string seek = s.call("Seek", "<Unit>REL_TIME</Unit><Target>0:00:05</Target>");
  const auto t1 = Clock::now();
  if (seek.find("SeekResponse") == std::string::npos) {
    s.failure = "Seek refused: " + seek;
    return;
  }
  int64_t landed = -1;
  wait_for([&] {
    for (int64_t n : s.tap.take()) {
      if (n < 0) continue;
      if (previous >= 0 && n != previous + 1) {
        landed = n;
        return true;
      }
      previous = n;
    }
    return false;
  }, kWaitMs);
  if (landed < 0) {
    s.failure = "no sample after the seek reached the device";
    return;
  }
  s.seek_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
  s.seek_request_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - seek_asked).count());
  if (std::getenv("PLAY_LATENCY_TRACE"))
    std::fprintf(stderr, "%s: seek from frame %lld landed on frame %lld\n", s.name.c_str(),
                 static_cast<long long>(previous), static_cast<long long>(landed));
  s.landed.push_back(landed - kSeekTargetFrame);
}

std::string min_median_max(std::vector<double> v) {
  if (v.empty()) return "no figure";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%5.1f / %5.1f / %5.1f ms", v.front(), v[v.size() / 2], v.back());
  return buf;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The reference renderer in this namespace on the veth address (its UPnP library refuses
// loopback), its audio decoded by GStreamer into a file at the pace of the clock.
pid_t start_reference(const fs::path& root, const std::string& interface, int port, const fs::path& out) {
  const std::string pipeline =
      "audioconvert ! audio/x-raw,format=S16LE ! filesink location=" + out.string() + " append=true sync=true";
  const std::string log = (root / "gmediarender.log").string();
  std::vector<std::string> args = {kReferenceProgram, "-I", interface, "-p", std::to_string(port), "-f",
                                   "Bench reference", "-u", "7c0d2e9a-1b3f-4c5d-8e6f-0a1b2c3d4e5f",
                                   "--gstout-audiopipe", pipeline};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

bool have_program(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

int play_rounds(int http_port, int media_port, const fs::path& root, const fs::path& capture,
                const std::string& bind_ip, int rounds) {
  const fs::path flac = root / "numbered.flac";
  if (!write_numbered_flac(flac, 10)) {
    std::cerr << "could not make the numbered FLAC with flac\n";
    return 1;
  }
  const std::string uri = "http://127.0.0.1:" + std::to_string(media_port) + "/media/numbered.flac";
  std::vector<Subject> subjects;
  subjects.push_back({"quenrick", "127.0.0.1", http_port, "/renderer/AVTransport", Tap::folder(capture), {}, {}, {}, {}, {}, {}, {}});
  pid_t reference = -1;
  if (bind_ip.empty() || !have_program(kReferenceProgram)) {
    std::printf("reference: %s is not installed (or no namespace address); ours alone\n", kReferenceProgram);
  } else {
    const fs::path out = root / "reference.raw";
    reference = start_reference(root, kReferenceInterface, kReferencePort, out);
    Subject ref{kReferenceProgram, bind_ip, kReferencePort, "/upnp/control/rendertransport1", Tap::raw(out),
                {}, {}, {}, {}, {}, {}, {}};
    // Its UPnP library retries a refused bind after a pause of its own; give it a minute.
    if (reference > 0 && wait_for([&] { return !ref.state().empty(); }, 70000)) {
      subjects.push_back(std::move(ref));
    } else {
      std::printf("reference: %s did not answer (log: %s)\n", kReferenceProgram,
                  (root / "gmediarender.log").c_str());
    }
  }
  const std::string load_before = load_average();
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < subjects.size(); ++k) {
      // Each round changes who goes first, so a busy moment of the machine falls on both.
      Subject& s = subjects[(k + static_cast<size_t>(round)) % subjects.size()];
      if (&s == &subjects[0] && !s.failure.empty()) continue;
      if (&s != &subjects[0] && !s.failure.empty()) {
        std::fprintf(stderr, "%s, round %d: %s\n", s.name.c_str(), round, s.failure.c_str());
        s.failure.clear();  // the reference's next round is still taken
      }
      play_and_seek(s, uri);
      s.call("Stop", "");
    }
  }
  if (reference > 0) {
    ::kill(reference, SIGTERM);
    if (!wait_for([&] { return ::waitpid(reference, nullptr, WNOHANG) == reference; }, 5000)) {
      ::kill(reference, SIGKILL);
      ::waitpid(reference, nullptr, 0);
    }
  }
  std::printf("%d alternating rounds, one HTTP FLAC (16/44.1, 10 s) from one local server; %u processors, "
              "load %s before and %s after\n",
              rounds, std::thread::hardware_concurrency(), load_before.c_str(), load_average().c_str());
  std::printf("Play to the first sound at the device, min / median / max, from the answer | from the request "
              "(the device is looked at every millisecond: below 1 ms, the sound was there at the first look):\n");
  for (const Subject& s : subjects)
    std::printf("  %-13s %s | %s\n", s.name.c_str(), min_median_max(s.play_ms).c_str(),
                min_median_max(s.play_request_ms).c_str());
  // A renderer that answers only once its sound is out shows below 1 ms from the answer
  // however long the whole Play took: the answer's own time tells which one it is.
  std::printf("Play request to its answer, min / median / max:\n");
  for (const Subject& s : subjects)
    std::printf("  %-13s %s\n", s.name.c_str(), min_median_max(s.play_answer_ms).c_str());
  std::printf("Seek (to 0:00:05, inside buffered audio) to the first sample after it at the device, from the answer | "
              "from the request:\n");
  for (const Subject& s : subjects) {
    int64_t worst = 0;
    size_t exact = 0;
    for (int64_t d : s.landed) {
      worst = std::max(worst, d < 0 ? -d : d);
      exact += d == 0;
    }
    std::printf("  %-13s %s | %s  (on the target sample %zu of %zu times, farthest %.1f ms off)\n", s.name.c_str(),
                min_median_max(s.seek_ms).c_str(), min_median_max(s.seek_request_ms).c_str(), exact, s.landed.size(),
                1000.0 * double(worst) / kNumberedRate);
  }
  // The listener waits from the press of Play: the verdict is taken from the request. From
  // the answer, a renderer that answers once its sound is out always looks instant.
  if (subjects.size() > 1 && !subjects[0].play_ms.empty() && !subjects[1].play_ms.empty()) {
    const double ours = median(subjects[0].play_request_ms), theirs = median(subjects[1].play_request_ms);
    std::printf("Play medians from the request: %.1f ms against %.1f ms (target: at most the reference's: %s); from "
                "the answer %.1f ms against %.1f ms, the answers taking %.1f ms against %.1f ms; seek median %.1f ms "
                "from the answer, %.1f ms from the request (target: at most 15 ms: %s)\n",
                ours, theirs, ours <= theirs ? "met" : "not met", median(subjects[0].play_ms),
                median(subjects[1].play_ms), median(subjects[0].play_answer_ms), median(subjects[1].play_answer_ms),
                median(subjects[0].seek_ms), median(subjects[0].seek_request_ms),
                median(subjects[0].seek_request_ms) <= 15 ? "met" : "not met");
  }
  // The reference's own troubles are reported, not failed on.
  for (const Subject& s : subjects)
    if (!s.failure.empty()) std::fprintf(stderr, "%s: %s\n", s.name.c_str(), s.failure.c_str());
  return subjects[0].failure.empty() ? 0 : 1;
}

// How many times the renderer's log says a ready engine started.
size_t engines_started(const fs::path& log) {
  const std::string text = read_file(log);
  size_t n = 0;
  for (size_t at = text.find("audio engine process started"); at != std::string::npos;
       at = text.find("audio engine process started", at + 1))
    ++n;
  return n;
}

// Milliseconds of the day of the log line holding `what`, last one; -1 when none.
double log_time_ms(const std::string& text, const std::string& what) {
  const size_t at = text.rfind(what);
  if (at == std::string::npos) return -1;
  const size_t line = text.rfind('\n', at);
  const size_t start = line == std::string::npos ? 0 : line + 1;
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(text.c_str() + start, "[%*d-%*d-%*d %d:%d:%lf]", &h, &m, &sec) != 3) return -1;
  return ((h * 60.0 + m) * 60.0 + sec) * 1000.0;
}

int engine_restarts(pid_t renderer, const fs::path& log, Clock::time_point started_at, int runs) {
  if (!wait_for([&] { return engines_started(log) >= 1; }, kWaitMs)) {
    std::cerr << "no ready engine in the log " << log << "\n";
    return 1;
  }
  const double first = std::chrono::duration<double, std::milli>(Clock::now() - started_at).count();
  std::vector<double> ms, after_backoff;
  auto ready_at = Clock::now();
  for (int run = 0; run < runs; ++run) {
    // An engine that ends within a minute of its start is started again only after a
    // longer wait; each kill comes a minute after the last start, to time the usual one.
    std::this_thread::sleep_until(ready_at + std::chrono::seconds(61));
    std::vector<pid_t> tree;
    process_tree(renderer, tree);
    if (tree.size() < 2) {
      std::cerr << "no engine process under the renderer\n";
      return 1;
    }
    const size_t before = engines_started(log);
    const auto t0 = Clock::now();
    ::kill(tree[1], SIGKILL);
    if (!wait_for([&] { return engines_started(log) > before; }, kStartWaitMs)) {
      std::cerr << "the engine was not started again\n";
      return 1;
    }
    ready_at = Clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(ready_at - t0).count());
    // The renderer's own times: from seeing the engine end to the new engine's ready.
    const std::string text = read_file(log);
    const double ended = log_time_ms(text, "ended unexpectedly"), ready = log_time_ms(text, "audio engine process started");
    if (ended >= 0 && ready >= ended) after_backoff.push_back(ready - ended - 500);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("Engine start: first %.0f ms after the renderer's start (its network wait included)\n", first);
  std::printf("Engine restart after kill -9: median %.0f ms, best %.0f ms, worst %.0f ms (%zu runs; of which "
              "500 ms back-off)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  if (!after_backoff.empty()) {
    std::sort(after_backoff.begin(), after_backoff.end());
    std::printf("  ready after the back-off, by the renderer's log: median %.0f ms, worst %.0f ms (target 1000 ms)\n",
                after_backoff[after_backoff.size() / 2], after_backoff.back());
  }
  return 0;
}

int main(int argc, char** argv) {
  std::string renderer = std::string(ORVANE_BIN_DIR) + "/quenrick";
  std::string flac;
  int runs = 0;  // 5 rounds of Play, 3 restarts
  std::string bind_ip;
  bool check = false;
  bool load = false;
  bool restart = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--renderer" && i + 1 < argc) renderer = argv[++i];
    else if (a == "--flac" && i + 1 < argc) flac = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--bind-ip" && i + 1 < argc) bind_ip = argv[++i];
    else if (a == "--check") check = true;
    else if (a == "--load") load = true;
    else if (a == "--restart") restart = true;
    else {
      std::cerr << "usage: bench_play_latency [--renderer PATH] [--flac FILE] [--runs N] [--bind-ip ADDR] [--check] "
                   "[--load] [--restart]\n";
      return 2;
    }
  }
  if (runs == 0) runs = restart ? 3 : 5;
  char tmpl[] = "/tmp/play-latency-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  if (flac.empty() && load) {
    flac = (root / "noise.flac").string();
    const std::string cmd = "sox -n -r 96000 -b 24 -c 2 '" + flac + "' synth 30 pinknoise gain -1 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "could not make the track with sox\n";
      return 1;
    }
  }
  if (!flac.empty()) flac = fs::absolute(flac).string();

  const fs::path capture = root / "capture";
  fs::create_directories(capture);
  const fs::path dac_file = root / "dac.ini";
  write_file(dac_file, std::string("[endpoint]\nname = ") + kDacName +
                           "\ninstanceId = USB\\VID_1234&PID_0001\\BENCH\nformFactor = 1\npresent = 1\ndefault = 1\n"
                           "rates = 44100, 48000, 88200, 96000, 176400, 192000\nformats = 16/16, 24/24, 24/32, 32/32\n"
                           "capture = " + capture.string() + "\n");
  const fs::path data = root / "Quenrick";
  fs::create_directories(data);
  const int http_port = free_port();
  const int event_port = free_port();
  write_file(data / "Quenrick.ini",
             "friendlyName = Bench\nhttpPort = " + std::to_string(http_port) + "\neventPort = " +
                 std::to_string(event_port) + "\nbindIp = " + bind_ip + "\noutputDevice = " + kDacName +
                 "\nlogFile = " + (root / "Quenrick.log").string() + "\n\n[DAC " + kDacName +
                 "]\nbackendPriority = wasapi\n");

  // The HTTP source, as a media server would serve the file: its first bytes go out at
  // once, from memory, so the time it takes is the renderers' and not a file read's (each
  // track is written before it is first asked for, and never again).
  httplib::Server media;
  std::mutex media_lock;
  std::map<std::string, std::shared_ptr<const std::string>> media_files;
  media.Get(R"(/media/(\w+)\.flac)", [&](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<const std::string> body;
    {
      std::lock_guard<std::mutex> lk(media_lock);
      auto& kept = media_files[req.matches[1].str()];
      const fs::path file = root / (req.matches[1].str() + ".flac");
      if (!kept && fs::exists(file)) kept = std::make_shared<const std::string>(read_file(file));
      body = kept;
    }
    if (!body) {
      res.status = 404;
      return;
    }
    res.set_content_provider(body->size(), "audio/flac", [body](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(body->data() + offset, std::min<size_t>(length, 64 * 1024));
    });
  });
  const int media_port = media.bind_to_any_port("127.0.0.1");
  std::thread media_thread([&] { media.listen_after_bind(); });

  const auto started_at = Clock::now();
  const pid_t pid = start_renderer(renderer, root, dac_file);
  if (pid <= 0) {
    std::cerr << "could not start " << renderer << "\n";
    return 1;
  }
  int status = 1;
  if (!wait_for([&] { return transport_state(http_port) == "STOPPED"; }, kStartWaitMs)) {
    std::cerr << "the renderer did not answer on port " << http_port << " (log: " << (root / "Quenrick.log") << ")\n";
  } else if (check) {
    status = gapless_check(http_port, media_port, root, capture, dac_file);
  } else if (load) {
    status = play_load(http_port, pid, flac, root / "Quenrick.log");
  } else if (restart) {
    status = engine_restarts(pid, root / "Quenrick.log", started_at, runs);
  } else {
    status = play_rounds(http_port, media_port, root, capture, bind_ip, runs);
  }
  ::kill(pid, SIGINT);
  if (!wait_for([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 5000)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  media.stop();
  media_thread.join();
  std::error_code ec;
  // PLAY_LATENCY_TRACE keeps the folder, for the renderer's log and the captures.
  if (status == 0 && !std::getenv("PLAY_LATENCY_TRACE")) fs::remove_all(root, ec);
  else std::fprintf(stderr, "kept %s\n", root.c_str());
  return status;
}
