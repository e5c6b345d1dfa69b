// Times a first scan, an unchanged rescan and a cache load of a generated library of
// small FLAC files, next to a bare listing walk of the same tree.
//   bench_library_scan [tracks (50000)] [rounds (1)]
// Walks, rescans and cache loads are each timed as the best of their rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/server_process.h"
#include "platform/fs/directory_listing.h"
#include "platform/fs/random_access_file.h"
#include "server/library/album_grouping.h"
#include "server/library/library_scanner.h"
#include "server/library/library_state.h"
#include "server/library/tags_from_names.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/gena.h"
#include "server/upnp/search_action.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One text Search over the whole library, as a control point sends it; its milliseconds.
double search_ms() {
  const auto t0 = std::chrono::steady_clock::now();
  content_directory_dispatch("Search",
                             {{"ContainerID", "0"},
                              {"SearchCriteria", "dc:title contains \"track 12\""},
                              {"StartingIndex", "0"},
                              {"RequestedCount", "50"}},
                             SoapContext{"http://127.0.0.1:9400", "127.0.0.1"});
  return ms_since(t0);
}

size_t stat_walk(const std::string& path) {
  std::vector<platform::DirectoryItem> items;
  if (!platform::list_directory(path, items)) return 0;
  size_t n = 0;
  for (const auto& item : items) {
    if (item.is_directory) n += stat_walk(platform::join_path(path, item.name));
    else ++n;
  }
  return n;
}

// VmRSS and VmHWM of this process, in MB.
std::pair<double, double> rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024;
  }
  return {rss, hwm};
}

// CPU seconds of this process, to tell its own work from the file system's.
struct CpuTimes {
  double user = 0;
  double system = 0;
  void add(const CpuTimes& from, const CpuTimes& to) {
    user += to.user - from.user;
    system += to.system - from.system;
  }
};

CpuTimes cpu_times() {
  struct rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Runs fn in a child process, as a new server would, and gives back the figure it
// reports (its first number negative: failed).
template <typename Fn, typename Figure = std::invoke_result_t<Fn&>>
Figure figure_in_child(Fn&& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return Figure{-1};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Figure figure = fn();
    std::fflush(stdout);
    (void)!::write(fds[1], &figure, sizeof figure);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figure figure{-1};
  if (pid < 0 || ::read(fds[0], &figure, sizeof figure) != sizeof figure) figure = Figure{-1};
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return figure;
}

void wait_for_scan() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (std::chrono::steady_clock::now() < deadline) {
    const library::LibraryStatus st = library::library_status();
    if (!st.scanning && !st.lastScan.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  long tracks = argc > 1 ? std::atol(argv[1]) : 50000;
  if (tracks <= 0) tracks = 50000;
  int rescans = argc > 2 ? std::atoi(argv[2]) : 1;
  if (rescans < 1) rescans = 1;
  char tmpl[] = "/tmp/library-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string music = root + "/music";

  auto t0 = std::chrono::steady_clock::now();
  const int per_album = 10;
  for (long i = 0; i < tracks; ++i) {
    long album = i / per_album;
    std::string folder = music + "/Artist " + std::to_string(album / 5) + "/Album " + std::to_string(album);
    if (i % per_album == 0) std::filesystem::create_directories(folder);
    std::string name = folder + "/" + std::to_string(i % per_album + 1) + " - Track.flac";
    std::vector<std::string> tags = {"TITLE=Track " + std::to_string(i), "ALBUM=Album " + std::to_string(album),
                                     "ARTIST=Artist " + std::to_string(album / 5),
                                     "TRACKNUMBER=" + std::to_string(i % per_album + 1), "DATE=2001"};
    std::ofstream(name, std::ios::binary) << benchsupport::flac_header(tags);
  }
  std::printf("generated %ld tracks in %.2f s\n", tracks, seconds_since(t0));

  library::LibraryState& s = library::library_state();
  s.cache_path = root + "/library.cache";

  // Memory of a server after its first scan and after a start from the cache (which
  // runs its own scan), each in a new process.
  const double first_rss = figure_in_child([&] {
    library::library_start({music}, s.cache_path, notify_library_changed, prepare_search_texts);
    wait_for_scan();
    const auto [rss, hwm] = rss_mb();
    std::printf("RSS after a first scan:           %7.1f MB (peak %.1f MB; %.0f bytes per track)\n", rss, hwm,
                rss * 1048576 / tracks);
    return rss;
  });
  figure_in_child([&] {
    library::library_start({music}, s.cache_path, notify_library_changed, prepare_search_texts);
    wait_for_scan();
    const auto [rss, hwm] = rss_mb();
    std::printf("RSS after a start from the cache: %7.1f MB (peak %.1f MB; %.0f bytes per track; %.2fx a first scan)\n",
                rss, hwm, rss * 1048576 / tracks, rss / first_rss);
    return rss;
  });
  // A server's start reads the cache in a new process; this one holds no index yet, so
  // each child starts as small as a new server would.
  // Its CPU time beside it: where more threads are runnable than there are processors,
  // the wall time also counts the waits for one.
  struct LoadFigure {
    double seconds;
    double cpu_seconds = 0;
  };
  double fresh_load = 1e9;
  double fresh_cpu = 1e9;
  for (int i = 0; i < std::max(rescans, 3); ++i) {
    const LoadFigure figure = figure_in_child([&] {
      const CpuTimes before = cpu_times();
      const auto t = std::chrono::steady_clock::now();
      if (!library::library_load_cache(s.cache_path)) return LoadFigure{-1, 0};
      const double seconds = seconds_since(t);
      CpuTimes spent;
      spent.add(before, cpu_times());
      return LoadFigure{seconds, spent.user + spent.system};
    });
    if (figure.seconds < 0) {
      std::printf("cache load in a new process FAILED\n");
      return 1;
    }
    fresh_load = std::min(fresh_load, figure.seconds);
    fresh_cpu = std::min(fresh_cpu, figure.cpu_seconds);
  }
  std::remove(s.cache_path.c_str());

  t0 = std::chrono::steady_clock::now();
  library::library_scan({music}, false);
  double first = seconds_since(t0);
  std::printf("first scan:       %8.3f s (%.0f files/s, %llu read)\n", first, tracks / first,
              static_cast<unsigned long long>(library::library_status().lastScanRead));

  // Walks and rescans take turns, so that both meet the same load on a shared machine.
  double walk = 1e9;
  double rescan = 1e9;
  size_t files = 0;
  const uint64_t opens = platform::random_access_open_count();
  CpuTimes walk_cpu, rescan_cpu;
  for (int i = 0; i < rescans; ++i) {
    CpuTimes before = cpu_times();
    t0 = std::chrono::steady_clock::now();
    files = stat_walk(music);
    walk = std::min(walk, seconds_since(t0));
    CpuTimes after = cpu_times();
    walk_cpu.add(before, after);
    before = after;
    t0 = std::chrono::steady_clock::now();
    library::library_scan({music}, false);
    rescan = std::min(rescan, seconds_since(t0));
    rescan_cpu.add(before, cpu_times());
  }
  std::printf("stat walk:        %8.3f s (%zu files; per round %.3f s user, %.3f s system)\n", walk, files,
              walk_cpu.user / rescans, walk_cpu.system / rescans);
  std::printf("unchanged rescan: %8.3f s (%.2fx the stat walk, %llu files opened; per round %.3f s user, %.3f s system)\n",
              rescan, rescan / walk, static_cast<unsigned long long>(platform::random_access_open_count() - opens),
              rescan_cpu.user / rescans, rescan_cpu.system / rescans);

  // The best of as many loads as rescans: this is a shared machine.
  double load = 1e9;
  bool loaded = true;
  for (int i = 0; i < rescans; ++i) {
    library::publish_snapshot(std::make_shared<const library::Index>());  // as at start-up
    t0 = std::chrono::steady_clock::now();
    loaded = library::library_load_cache(s.cache_path) && loaded;
    load = std::min(load, seconds_since(t0));
  }
  std::printf("cache load, new process:  %8.3f s (%.2f us per track; best CPU time %.3f s)\n", fresh_load,
              fresh_load * 1e6 / tracks, fresh_cpu);
  std::printf("cache load, warm process: %8.3f s (%.2f us per track; %s, %llu tracks, %llu albums)\n", load,
              load * 1e6 / tracks, loaded ? "ok" : "FAILED",
              static_cast<unsigned long long>(library::library_snapshot()->track_count),
              static_cast<unsigned long long>(library::library_snapshot()->albums.size()));

  // Where the completion of an index spends its time.
  library::Index copy = *library::library_snapshot();
  t0 = std::chrono::steady_clock::now();
  library::fill_tags_from_names(copy);
  double fill = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  library::build_library_index(copy);
  std::printf("  of which tags from names %.3f s, grouping %.3f s\n", fill, seconds_since(t0));

  // The first Search after a start from the cache. Without the start's preparation its
  // texts are made in that Search; with it, on the scanner thread before its first scan.
  const double unprepared = search_ms();
  const double steady = search_ms();
  library::publish_snapshot(std::make_shared<const library::Index>());
  {
    std::lock_guard<std::mutex> lock(s.mutex);  // as in a new process
    s.lastScan.clear();
  }
  library::library_start({music}, s.cache_path, notify_library_changed, prepare_search_texts);
  wait_for_scan();
  const double started = search_ms();
  std::printf("first Search after a cache load, texts made in it: %8.3f ms (before)\n", unprepared);
  std::printf("first Search after a start from the cache:         %8.3f ms (steady: %.3f ms)\n", started,
              steady);

  // Made by mkdtemp above; checked again right before removing.
  if (std::strncmp(root.c_str(), "/tmp/library-bench-", 19) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return loaded ? 0 : 1;
}
