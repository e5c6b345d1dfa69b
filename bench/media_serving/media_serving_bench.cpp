// Media throughput of the server's /media/ route over loopback, beside nginx serving the
// same file with sendfile: one reader, eight concurrent readers, and random 64 KiB
// ranges per second over keep-alive connections. Both servers run at once and are
// measured in alternating short rounds, so a change in the machine's load falls on both.
// Usage: bench_media_serving [--nginx PATH] [--size-mb N] [--seconds N] [--only ranges]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

#include "server/library/library_ids.h"
#include "server/library/library_state.h"
#include "server/upnp/media_fast_path.h"
#include "server/upnp/server_http.h"
#include "shared/log/process_log.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTrackId = 0x0123456789abcdefULL;
constexpr size_t kRangeBytes = 65536;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One HTTP/1.1 exchange on an open connection: the body is read and dropped. Returns
// the body length, or -1; `closing` tells whether the server ends the connection.
long long exchange(int fd, const std::string& request, std::vector<char>& buf, bool& closing) {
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
      head.resize(end + 2);
      break;
    }
  }
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  closing = lower.find("\r\nconnection: close") != std::string::npos;
  size_t cl = lower.find("\r\ncontent-length:");
  if (cl == std::string::npos) return -1;
  long long length = std::atoll(lower.c_str() + cl + 17);
  long long left = length - static_cast<long long>(extra);
  while (left > 0) {
    ssize_t n = ::recv(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)), 0);
    if (n <= 0) return -1;
    left -= n;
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
        long long n = exchange(fd, req, buf, closing);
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
    long long n = exchange(fd, req, buf, closing);
    if (n != static_cast<long long>(kRangeBytes)) {
      ::close(fd);
      fd = -1;
      if (n < 0) continue;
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

pid_t start_nginx(const std::string& nginx, const std::filesystem::path& dir, int port) {
  const std::filesystem::path conf = dir / "nginx.conf";
  std::ofstream(conf) << (geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nworker_processes auto;\n"
                      << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
                      << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  " << (std::getenv("BENCH_NGINX_NO_SENDFILE") ? "sendfile off;\n" : "sendfile on;\n")
                      << "  keepalive_requests 100000;\n"
                      << "  client_body_temp_path " << dir.string() << ";\n  proxy_temp_path " << dir.string()
                      << ";\n  fastcgi_temp_path " << dir.string() << ";\n  uwsgi_temp_path " << dir.string()
                      << ";\n  scgi_temp_path " << dir.string() << ";\n"
                      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir.string()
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

}  // namespace

int main(int argc, char** argv) {
  std::string nginx = "/usr/sbin/nginx";
  uint64_t size_mb = 256;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--nginx")) nginx = argv[i + 1];
    else if (!std::strcmp(argv[i], "--size-mb")) size_mb = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--only") && !std::strcmp(argv[i + 1], "ranges")) g_ranges_only = true;
  }
  log_init(false);

  std::string tmpl = "/tmp/orvane-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path dir = tmpl;
  const uint64_t size = size_mb << 20;
  {
    std::ofstream out(dir / "track.flac", std::ios::binary);
    std::mt19937_64 gen(1);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  auto index = std::make_shared<library::Index>();
  library::LibraryEntry& e = index->entries[kTrackId];
  e.id = kTrackId;
  e.path = (dir / "track.flac").string();
  e.name = "track";
  e.extension = "flac";
  e.audio_type = library::kAudioFlac;
  library::publish_snapshot(index);

  ServerConfig cfg;
  MediaFastServer server;
  configure_server_http(server);
  register_server_routes(server, cfg);
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread http([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  Target ours;
  ours.port = port;
  ours.path = "/media/" + library::format_id(kTrackId) + ".flac";
  // The client runs on the main thread; every other thread of ours serves.
  ours.server_cpu_ns = [] { return cpu_ns(getpid(), getpid()); };
  Target ref;
  ref.port = port + 1;
  ref.path = "/track.flac";
  const pid_t pid = access(nginx.c_str(), X_OK) == 0 ? start_nginx(nginx, dir, ref.port) : -1;
  ref.server_cpu_ns = [pid] { return nginx_cpu_ns(pid); };

  // Read once so both servers start from a warm page cache.
  whole_file_bytes(ours.port, ours.path, 1, 0.01);
  std::vector<Target*> targets{&ours};
  if (pid > 0) targets.push_back(&ref);
  measure(targets, size, seconds);
  for (Target* t : targets)
    if (t->fd >= 0) ::close(t->fd);
  server.stop();
  http.join();
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  int rc = 0;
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
  std::error_code ec;
  if (dir.string().rfind("/tmp/orvane-bench-", 0) == 0) std::filesystem::remove_all(dir, ec);
  return rc;
}
