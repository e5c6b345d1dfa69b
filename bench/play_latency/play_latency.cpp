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
// Without --flac a 10 s 1 kHz tone is made with sox. run.sh beside this file runs it in
// a private network namespace, so nothing the renderer announces leaves the machine.
#include <arpa/inet.h>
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

std::string soap(int port, const std::string& service, const std::string& action, const std::string& args) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10, 0);
  const std::string type = "urn:schemas-upnp-org:service:" + service + ":1";
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + action +
      " xmlns:u=\"" + type + "\"><InstanceID>0</InstanceID>" + args + "</u:" + action + "></s:Body></s:Envelope>";
  auto res = cli.Post("/renderer/" + service, {{"SOAPACTION", "\"" + type + "#" + action + "\""}}, body,
                      "text/xml; charset=\"utf-8\"");
  if (!res) return "no answer";
  if (res->status != 200) return "HTTP " + std::to_string(res->status) + " " + res->body;
  return res->body;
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

// Whether a capture (68-byte extensible header) holds a non-zero sample past `from`.
bool sound_after(const fs::path& wav, uintmax_t from) {
  std::ifstream in(wav, std::ios::binary);
  char header[68];
  if (!in.read(header, sizeof header)) return false;
  const uint32_t block = uint8_t(header[32]) | uint32_t(uint8_t(header[33])) << 8;
  if (block == 0) return false;
  uintmax_t start = std::max<uintmax_t>(from, sizeof header);
  start = sizeof header + (start - sizeof header + block - 1) / block * block;
  in.seekg(static_cast<std::streamoff>(start));
  std::vector<char> buf(1 << 16);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    const auto n = static_cast<size_t>(in.gcount());
    if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), [](char c) { return c != 0; }))
      return true;
  }
  return false;
}

using benchsupport::start_renderer;
using benchsupport::wait_for;

// Processor seconds of a process (its own threads) from /proc; 0 once it is gone.
double process_cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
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
// process under the renderer) from Play until the transport stops at the track's end.
int play_load(int http_port, pid_t renderer, const std::string& flac) {
  const std::string set = soap(http_port, "AVTransport", "SetAVTransportURI", set_uri_args("file://" + flac));
  if (set.find("SetAVTransportURIResponse") == std::string::npos) {
    std::cerr << "SetAVTransportURI refused: " << set << "\n";
    return 1;
  }
  std::map<pid_t, double> at_start, latest;
  std::vector<pid_t> tree;
  process_tree(renderer, tree);
  for (pid_t p : tree) at_start[p] = latest[p] = process_cpu_seconds(p);
  const auto t0 = Clock::now();
  if (soap(http_port, "AVTransport", "Play", "<Speed>1</Speed>").find("PlayResponse") == std::string::npos) {
    std::cerr << "Play refused\n";
    return 1;
  }
  bool playing = false;
  const bool ended = wait_for([&] {
    tree.clear();
    process_tree(renderer, tree);
    for (pid_t p : tree) latest[p] = std::max(latest[p], process_cpu_seconds(p));
    const std::string state = transport_state(http_port);
    if (state == "PLAYING") playing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return playing && state == "STOPPED";
  }, 120000);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ended) {
    std::cerr << "the track did not play to its end\n";
    return 1;
  }
  double cpu = 0;
  for (const auto& [p, seconds] : latest) cpu += seconds - at_start[p];  // a process new since Play starts at 0
  const auto d0 = Clock::now();
  const std::string decode = "flac -s -d -f --force-raw-format --endian=little --sign=signed -o /dev/null '" + flac + "'";
  const bool decoded = std::system(decode.c_str()) == 0;
  const double decode_s = std::chrono::duration<double>(Clock::now() - d0).count();
  std::printf("Renderer and engine playing 24/96 from Play to the end (%.1f s, %zu processes): %.2f %% of one core\n",
              wall, latest.size(), 100 * cpu / wall);
  if (decoded)
    std::printf("  reference: decoding the same file alone (flac -d) costs %.2f %% of one core over the track\n",
                100 * decode_s / wall);
  return 0;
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
  int runs = 3;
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
  char tmpl[] = "/tmp/play-latency-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  if (flac.empty()) {
    flac = (root / "tone.flac").string();
    const std::string cmd =
        load ? "sox -n -r 96000 -b 24 -c 2 '" + flac + "' synth 30 pinknoise gain -1 2>/dev/null"
             : "sox -n -r 44100 -b 16 -c 2 '" + flac + "' synth 10 sine 1000 vol 0.5 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "could not make the tone with sox\n";
      return 1;
    }
  }
  flac = fs::absolute(flac).string();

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

  // The HTTP source, as a media server would serve the file.
  httplib::Server media;
  const std::string bytes = read_file(flac);
  media.Get("/media/track.flac", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "audio/flac");
  });
  media.Get(R"(/media/(\w+)\.flac)", [&](const httplib::Request& req, httplib::Response& res) {
    const fs::path file = root / (req.matches[1].str() + ".flac");
    if (!fs::exists(file)) {
      res.status = 404;
      return;
    }
    res.set_content(read_file(file), "audio/flac");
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
    status = play_load(http_port, pid, flac);
  } else if (restart) {
    status = engine_restarts(pid, root / "Quenrick.log", started_at, runs);
  } else {
    status = 0;
    struct Source {
      const char* name;
      std::string uri;
    } sources[] = {{"local FLAC", "file://" + flac},
                   {"HTTP FLAC", "http://127.0.0.1:" + std::to_string(media_port) + "/media/track.flac"}};
    for (const auto& s : sources) {
      std::vector<double> ms;
      for (int run = 0; run < runs; ++run) {
        soap(http_port, "AVTransport", "Stop", "");
        wait_for([&] { return transport_state(http_port) == "STOPPED"; }, kWaitMs);
        const std::string set = soap(http_port, "AVTransport", "SetAVTransportURI", set_uri_args(s.uri));
        if (set.find("SetAVTransportURIResponse") == std::string::npos) {
          std::cerr << s.name << ": SetAVTransportURI refused: " << set << "\n";
          status = 1;
          break;
        }
        const auto before = capture_sizes(capture);
        const auto t0 = Clock::now();
        const std::string play = soap(http_port, "AVTransport", "Play", "<Speed>1</Speed>");
        if (play.find("PlayResponse") == std::string::npos) {
          std::cerr << s.name << ": Play refused: " << play << "\n";
          status = 1;
          break;
        }
        bool found = false;
        auto detected = t0;
        wait_for([&] {
          for (const auto& [wav, size] : capture_sizes(capture)) {
            auto it = before.find(wav);
            if (sound_after(wav, it == before.end() ? 0 : it->second)) {
              found = true;
              detected = Clock::now();
              return true;
            }
          }
          return false;
        }, kWaitMs);
        if (!found) {
          std::cerr << s.name << ": no sound reached the DAC\n";
          status = 1;
          break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(detected - t0).count());
      }
      if (ms.empty()) continue;
      std::sort(ms.begin(), ms.end());
      std::printf("%-10s Play to first sound: median %.1f ms, best %.1f ms, worst %.1f ms (%zu runs; "
                  "target 500 ms pre-roll + 30 ms)\n",
                  s.name, ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
    }
    soap(http_port, "AVTransport", "Stop", "");
  }
  ::kill(pid, SIGINT);
  if (!wait_for([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 5000)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  media.stop();
  media_thread.join();
  std::error_code ec;
  if (status == 0) fs::remove_all(root, ec);
  return status;
}
