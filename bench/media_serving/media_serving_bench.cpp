// Media throughput of the running media server over loopback, beside nginx serving the
// same file with sendfile: one reader, eight concurrent readers, and random 64 KiB
// ranges per second over keep-alive connections. The server is the program itself,
// started on a music folder holding the file, which it scans as it would any track; the
// track's /media/ URL is timed once the scan answers it. Every body is compared with the
// file's bytes. Both servers run at once and are measured in alternating short rounds, so
// a change in the machine's load falls on both. The program announces itself: run it in a
// private network namespace (run.sh does).
// Usage: bench_media_serving --server PATH [--nginx PATH] [--size-mb N] [--seconds N]
//        [--only ranges]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/server_process.h"
#include "server/library/library_ids.h"
#include "shared/text/ascii.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kRangeBytes = 65536;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int connect_loopback(int port) { return benchsupport::connect_tcp("127.0.0.1", port); }

// The file both servers serve, held in memory so that every body is checked byte for
// byte against it.
std::string g_file;
std::atomic<long long> g_bodies{0}, g_bad{0};

// One HTTP/1.1 exchange on an open connection. The body must be the file's bytes from
// `first`, `want` of them, under the status `status`; it is compared as it arrives.
// Returns the body length, or -1 (a wrong body counts in g_bad); `closing` tells whether
// the server ends the connection.
long long exchange(int fd, const std::string& request, std::vector<char>& buf, bool& closing, int status,
                   uint64_t first, uint64_t want) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  std::string head;
  size_t extra = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return -1;
    head.append(buf.data(), static_cast<size_t>(n));
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      extra = head.size() - (end + 4);
      break;
    }
  }
  const size_t head_end = head.size() - extra;
  const std::string lower = ascii_lower(head.substr(0, head_end - 2));
  closing = lower.find("\r\nconnection: close") != std::string::npos;
  size_t cl = lower.find("\r\ncontent-length:");
  const bool status_ok = lower.compare(0, 13, "http/1.1 " + std::to_string(status) + " ") == 0;
  if (cl == std::string::npos || !status_ok) {
    ++g_bad;
    return -1;
  }
  const long long length = std::atoll(lower.c_str() + cl + 17);
  if (length != static_cast<long long>(want)) {
    ++g_bad;
    return -1;
  }
  bool same = std::memcmp(head.data() + head_end, g_file.data() + first, extra) == 0;
  uint64_t at = first + extra;
  long long left = length - static_cast<long long>(extra);
  while (left > 0) {
    ssize_t n = ::recv(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)), 0);
    if (n <= 0) return -1;
    same = same && std::memcmp(buf.data(), g_file.data() + at, static_cast<size_t>(n)) == 0;
    at += static_cast<uint64_t>(n);
    left -= n;
  }
  ++g_bodies;
  if (!same) {
    ++g_bad;
    return -1;
  }
  return length;
}

struct Tally {
  double amount = 0;   // bytes or ranges
  double seconds = 0;
  Tally& operator+=(const Tally& t) {
    amount += t.amount;
    seconds += t.seconds;
    return *this;
  }
  double rate() const { return seconds > 0 ? amount / seconds : 0; }
};

Tally whole_file_bytes(int port, const std::string& path, int readers, double seconds) {
  std::atomic<long long> bytes{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      std::vector<char> buf(1 << 20);
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      while (seconds_since(start) < seconds) {
        int fd = connect_loopback(port);
        if (fd < 0) return;
        bool closing = false;
        long long n = exchange(fd, req, buf, closing, 200, 0, g_file.size());
        ::close(fd);
        if (n < 0) return;
        bytes += n;
      }
    });
  }
  for (auto& t : threads) t.join();
  return {static_cast<double>(bytes.load()), seconds_since(start)};
}

// The connection stays open from one round to the next, as a renderer's would.
Tally ranges_done(int port, const std::string& path, uint64_t size, double seconds, std::mt19937_64& gen,
                  int& fd) {
  std::vector<char> buf(1 << 20);
  long long count = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    if (fd < 0) fd = connect_loopback(port);
    if (fd < 0) break;
    const uint64_t first = gen() % (size - kRangeBytes);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(first) +
                            "-" + std::to_string(first + kRangeBytes - 1) + "\r\n\r\n";
    bool closing = false;
    long long n = exchange(fd, req, buf, closing, 206, first, kRangeBytes);
    if (n < 0) {
      ::close(fd);
      fd = -1;
      break;  // counted in g_bad, or the server went away: no figure from this round
    }
    ++count;
    if (closing) {
      ::close(fd);
      fd = -1;
    }
  }
  return {static_cast<double>(count), seconds_since(start)};
}

// Nanoseconds on the CPU so far of a process's threads, one left out (0: none), from the
// scheduler's own count.
double cpu_ns(pid_t pid, pid_t leave_out) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (task.path().filename() == std::to_string(leave_out)) continue;
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// The same for nginx: the workers are the master's children.
double nginx_cpu_ns(pid_t master) {
  double total = 0;
  std::ifstream children("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
  pid_t child = 0;
  while (children >> child) total += cpu_ns(child, 0);
  return total;
}

pid_t start_nginx(const std::string& nginx, const std::filesystem::path& root, const std::filesystem::path& dir,
                  int port) {
  const std::filesystem::path conf = dir / "nginx.conf";
  std::ofstream(conf) << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes auto;\n"
                      << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
                      << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  " << (std::getenv("BENCH_NGINX_NO_SENDFILE") ? "sendfile off;\n" : "sendfile on;\n")
                      << "  keepalive_requests 100000;\n"
                      << "  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string()
                      << ";\n  fastcgi_temp_path " << dir.string() << ";\n  uwsgi_temp_path " << dir.string()
                      << ";\n  scgi_temp_path " << dir.string() << ";\n"
                      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
                      << ";\n  }\n}\n";
  pid_t pid = fork();
  if (pid == 0) {
    execl(nginx.c_str(), nginx.c_str(), "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return -1;
}

struct Target {
  int port = 0;
  std::string path;
  std::function<double()> server_cpu_ns;  // the serving threads' CPU time so far
  Tally one, eight, ranges;
  double ranges_cpu_ns = 0;
  std::mt19937_64 gen{42};
  int fd = -1;  // the keep-alive connection of the ranges
};

bool g_ranges_only = false;
constexpr double kRoundSeconds = 0.25;

// Each round measures both targets, the one going first taking turns.
void measure(std::vector<Target*> targets, uint64_t size, double seconds) {
  const int rounds = std::max(1, static_cast<int>(seconds / kRoundSeconds + 0.5));
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < targets.size(); ++i) {
      Target& t = *targets[(i + static_cast<size_t>(r)) % targets.size()];
      if (!g_ranges_only) {
        t.one += whole_file_bytes(t.port, t.path, 1, kRoundSeconds);
        t.eight += whole_file_bytes(t.port, t.path, 8, kRoundSeconds);
      }
      const double cpu_before = t.server_cpu_ns();
      t.ranges += ranges_done(t.port, t.path, size, kRoundSeconds, t.gen, t.fd);
      t.ranges_cpu_ns += t.server_cpu_ns() - cpu_before;
    }
  }
}

void print(const char* label, const Target& t) {
  std::printf("%s %.0f MB/s one reader, %.0f MB/s eight readers, %.0f ranges/s (64 KiB, keep-alive), "
              "%.1f us of server CPU per range\n",
              label, t.one.rate() / 1e6, t.eight.rate() / 1e6, t.ranges.rate(),
              t.ranges.amount > 0 ? t.ranges_cpu_ns / 1e3 / t.ranges.amount : 0.0);
}


// A FLAC file the scanner takes as a track: its header, then noise up to `size` bytes.
std::string flac_track(uint64_t size) {
  std::string out = benchsupport::flac_header({"TITLE=Benchmark"}, 60);
  std::mt19937_64 gen(1);
  out.reserve(size);
  while (out.size() < size) {
    const uint64_t w = gen();
    out.append(reinterpret_cast<const char*>(&w), std::min<size_t>(8, size - out.size()));
  }
  return out;
}

// Once the scan has placed the track, its URL answers with the whole file.
bool wait_for_track(int port, const std::string& path, pid_t pid, double limit_seconds) {
  const auto start = Clock::now();
  std::vector<char> buf(1 << 20);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  while (seconds_since(start) < limit_seconds) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    const long long bad = g_bad.load();
    int fd = connect_loopback(port);
    bool closing = false;
    const bool served = fd >= 0 && exchange(fd, req, buf, closing, 200, 0, g_file.size()) >= 0;
    if (fd >= 0) ::close(fd);
    g_bad = bad;  // answers before the scan placed the track are not the benchmark's
    if (served) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string nginx = "/usr/sbin/nginx";
  std::string program;
  uint64_t size_mb = 256;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--nginx")) nginx = argv[i + 1];
    else if (!std::strcmp(argv[i], "--server")) program = argv[i + 1];
    else if (!std::strcmp(argv[i], "--size-mb")) size_mb = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--only") && !std::strcmp(argv[i + 1], "ranges")) g_ranges_only = true;
  }
  if (program.empty() || size_mb == 0) {
    std::fprintf(stderr, "usage: bench_media_serving --server PATH [--nginx PATH] [--size-mb N] [--seconds N]\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  std::string tmpl = "/tmp/orvane-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path music = dir / "music";
  std::filesystem::create_directories(music);
  const uint64_t size = size_mb << 20;
  g_file = flac_track(size);
  const std::filesystem::path track = music / "track.flac";
  std::ofstream(track, std::ios::binary).write(g_file.data(), static_cast<std::streamsize>(g_file.size()));

  int rc = 0;
  Target ours;
  ours.port = benchsupport::free_port();
  ours.path = "/media/" + library::format_id(library::path_id(track.string())) + ".flac";
  const pid_t server = benchsupport::start_media_server(program, dir, dir / "data", music, ours.port);
  ours.server_cpu_ns = [server] { return cpu_ns(server, 0); };
  Target ref;
  ref.port = benchsupport::free_port();
  ref.path = "/track.flac";
  const pid_t pid = access(nginx.c_str(), X_OK) == 0 ? start_nginx(nginx, music, dir, ref.port) : -1;
  ref.server_cpu_ns = [pid] { return nginx_cpu_ns(pid); };

  if (server <= 0 || !wait_for_track(ours.port, ours.path, server, 120)) {
    std::printf("the media server did not serve %s (see %s/Vestamar.log)\n", ours.path.c_str(), dir.c_str());
    testsupport::stop_program(server);
    if (pid > 0) testsupport::stop_program(pid);
    return 1;
  }
  std::printf("compared: %s (pid %d, the track found by its own scan of %s) GET %s\n", program.c_str(), server,
              music.c_str(), ours.path.c_str());
  if (pid > 0)
    std::printf("    with: %s (sendfile %s) GET %s, the same file\n", nginx.c_str(),
                std::getenv("BENCH_NGINX_NO_SENDFILE") ? "off" : "on", ref.path.c_str());
  std::printf("    file: %llu MB; whole-file bodies 200 of %llu bytes, ranges 206 of %zu bytes, every body "
              "compared with the file\n",
              static_cast<unsigned long long>(size_mb), static_cast<unsigned long long>(size), kRangeBytes);

  // Read once so both servers start from a warm page cache.
  whole_file_bytes(ours.port, ours.path, 1, 0.01);
  std::vector<Target*> targets{&ours};
  if (pid > 0) targets.push_back(&ref);
  measure(targets, size, seconds);
  for (Target* t : targets)
    if (t->fd >= 0) ::close(t->fd);
  testsupport::stop_program(server);
  if (pid > 0) testsupport::stop_program(pid);

  print("media server:", ours);
  if (pid > 0) {
    print("nginx:       ", ref);
    const auto ratio = [](const Tally& a, const Tally& b) { return b.rate() > 0 ? a.rate() / b.rate() : 0.0; };
    std::printf("ratio:        %.2fx one reader, %.2fx eight readers, %.2fx ranges (targets 0.9, 0.9, 1.0)\n",
                ratio(ours.one, ref.one), ratio(ours.eight, ref.eight), ratio(ours.ranges, ref.ranges));
  } else {
    std::printf("nginx not found at %s: no reference figures\n", nginx.c_str());
    rc = 2;
  }
  std::printf("bodies checked: %lld, wrong or missing: %lld\n", g_bodies.load(), g_bad.load());
  if (g_bad.load() != 0) rc = 1;
  std::error_code ec;
  if (dir.string().rfind("/tmp/orvane-bench-", 0) == 0) std::filesystem::remove_all(dir, ec);
  return rc;
}
