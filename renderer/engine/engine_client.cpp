/*
 * Runs the audio engine as a child process and turns calls into framed requests on its stdin pipe.
 * engine_request sends one at a time and waits on g_cv until the process's pipe reader thread has
 * stored the reply in g. The wanted tracks, volume and mute are kept in g as well, so that
 * resync_engine can hand them to a new process. When a process ends unexpectedly, its reader
 * starts respawn_engine. Status and URI answers are cached until something invalidates them, and
 * start_engine has to come first, as it sets the callback and spawns the process.
 */
#include "renderer/engine/engine_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/paths/program_paths.h"
#include "platform/process/pipes.h"
#include "platform/process/spawn.h"
#include "renderer/engine/engine_local.h"
#include "shared/log/process_log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadyLimitMs = 30000;
constexpr int kReplyLimitMs = 5000;
constexpr int kQuitWaitMs = 15000;
constexpr int kKillWaitMs = 2000;
// An engine replaced sooner than this after its spawn counts as a quick failure, which lengthens
// the next delay.
constexpr int64_t kQuickRestartNs = 60'000'000'000;
// Indexed by restartCount, capped at the last entry. The first quick failure already counts 1 and
// waits 2000 ms; 500 ms is for an engine that had lasted.
constexpr int kRespawnDelaysMs[] = {500, 2000, 5000, 15000, 30000};
// How long the device check waits for an engine being started again after it ended:
// a Play right after a crash then plays instead of being refused.
constexpr int kDeviceCheckRespawnWaitMs = 5000;
constexpr size_t kLogChunk = 4096;
constexpr const char* kCategory = "engine";

struct Track {
  // Empty means that there is no track.
  std::string uri;
  std::string contentType;
  uint32_t durationMs = 0;
};

// Guarded by g_state.
struct ClientState {
  int pid = -1;
  int requestFd = -1;
  // Raised for each spawned process. Readers and waiters compare it with their own copy, so that
  // an older process cannot change the state of a newer one.
  uint32_t generation = 0;
  // True from the ready report until the end or a stop; engine_request refuses to send without it.
  bool running = false;
  bool readySeen = false, failedSeen = false, died = false;
  // Set by a stop and cleared by the next spawn, so a respawn that gets its turn after the stop
  // still sees it and backs out.
  bool stopping = false;
  // Stays set until an engine reports ready again; fallback_status shows it as failed.
  bool crashed = false;
  bool respawning = false;  // from an unexpected end until its respawn has run
  bool replyArrived = false;
  int32_t replyResult = 0;
  std::vector<uint8_t> replyData;
  int64_t spawnNs = 0;  // on the respawn clock
  int restartCount = 0;
  int32_t volume = 100;
  bool mute = false;
  Track current, next;
  std::string device;
  std::string iniPath;
  EngineStartReport report;
};

// Lock order: lifecycle, request, state; the status-cache mutex is never taken under
// the state mutex.
std::mutex g_lifecycle;
// Held for a whole exchange, from the write to the reply, so a reply can belong to one request at
// a time. Closing requestFd needs it too.
std::mutex g_request;
std::mutex g_state;
std::condition_variable g_cv;  // with g_state
ClientState g;

// Set once by start_engine; read by the pipe reader without the lifecycle mutex.
std::atomic<EngineEventCallback> g_callback{nullptr};
std::atomic<void*> g_context{nullptr};

// Guarded by g_lifecycle, which the callers of spawn_engine hold.
std::string g_program;  // the program started as the engine; empty: this one
std::atomic<int> g_ready_ms{kReadyLimitMs};
std::atomic<int> g_reply_ms{kReplyLimitMs};
std::mutex g_clock_mutex;
RespawnClock g_clock = default_respawn_clock();

// Returns a copy, so that a long sleep_ms does not run under the clock mutex.
RespawnClock respawn_clock() {
  std::lock_guard<std::mutex> lk(g_clock_mutex);
  return g_clock;
}

struct StatusCache {
  // Raised at each invalidation; an answer requested under an older value is not stored.
  uint32_t generation = 0;
  bool valid = false;
  EngineStatus status;
  Clock::time_point storedAt{};
  bool uriValid = false;
  std::string uri;
};
std::mutex g_cache_mutex;
StatusCache g_cache;

// The callback runs on the calling thread, which may be the pipe reader. A request made inside it
// would then wait for a reply that this same thread has to read.
void notify(uint32_t flags) {
  if (EngineEventCallback cb = g_callback.load()) cb(flags, g_context.load());
}

// Returns false when no engine is running, the write fails, the reply is late or the process ends
// or is replaced meanwhile; result and data are then left as they were.
bool engine_request(uint8_t type, const std::vector<uint8_t>& payload, int32_t& result,
                    std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> one_at_a_time(g_request);
  int fd;
  uint32_t generation;
  {
    std::lock_guard<std::mutex> lk(g_state);
    if (!g.running) return false;
    fd = g.requestFd;
    generation = g.generation;
    // Cleared before the write, because the reply may arrive as soon as the frame is out. This
    // also drops a reply that came in after its request had given up.
    g.replyArrived = false;
  }
  // The request mutex keeps the pipe open while we write: it is closed only under it.
  if (!write_frame_to(fd, type, payload.data(), payload.size())) return false;

  std::unique_lock<std::mutex> lk(g_state);
  auto deadline = Clock::now() + std::chrono::milliseconds(g_reply_ms.load());
  bool done = g_cv.wait_until(lk, deadline, [&] {
    return g.replyArrived || !g.running || g.generation != generation;
  });
  if (done && g.replyArrived && g.generation == generation) {
    g.replyArrived = false;
    result = g.replyResult;
    data = std::move(g.replyData);
    // invalidate_engine_status takes the cache mutex, which must not happen under the state mutex.
    lk.unlock();
    // The two reading requests must not invalidate: that would raise the cache generation, and
    // their callers could never store the answer. Any other request may change what the cache
    // holds.
    if (type != kMsgStatus && type != kMsgCurrentUri) invalidate_engine_status();
    return true;
  }
  if (done) return false;  // stopped or replaced: the caller's default applies
  lk.unlock();
  log_line(kLogWarn, kCategory, "the audio engine did not answer request " + std::to_string(type));
  return false;
}

int engine_command(uint8_t type, int fallback) {
  int32_t result = 0;
  std::vector<uint8_t> data;
  return engine_request(type, {}, result, data) ? result : fallback;
}

void send_u32(uint8_t type, uint32_t value) {
  std::vector<uint8_t> payload, data;
  append_u32(payload, value);
  int32_t result;
  engine_request(type, payload, result, data);
}

// The outcome is ignored: the track is already in g, so an engine that missed it gets it from
// resync_engine after the next spawn.
void send_track(uint8_t type, const Track& t) {
  std::vector<uint8_t> data;
  int32_t result;
  engine_request(type, encode_track_request(t.uri, t.contentType, t.durationMs), result, data);
}

void engine_log_reader(int fd) {
  std::string line;
  char buf[kLogChunk];
  for (;;) {
    long n = platform::pipe_read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // Reading goes on while the log is off, since a full pipe would block the engine in its
    // writes.
    if (!log_enabled()) continue;  // dropped while the log is off
    line.append(buf, static_cast<size_t>(n));
    size_t start = 0, lf;
    // Logs the complete lines and keeps the rest for the next chunk: "ab\r\ncd" logs "ab" and
    // leaves "cd".
    while ((lf = line.find('\n', start)) != std::string::npos) {
      size_t end = lf;
      if (end > start && line[end - 1] == '\r') --end;
      log_raw_line(line.substr(start, end - start));
      start = lf + 1;
    }
    line.erase(0, start);
  }
  if (!line.empty()) log_raw_line(line);
  platform::pipe_close(fd);
}

void respawn_engine();

// Writes g.report, so the caller must hold g_state.
void store_start_report(uint8_t type, const std::vector<uint8_t>& payload) {
  bool valid = false;
  EngineStartInfo info = decode_start_info(payload.data(), payload.size(), valid);
  EngineStartReport& r = g.report;
  r.valid = valid;
  r.installedMb = info.installedMb;
  r.freeMb = info.freeMb;
  r.budgetMb = info.budgetMb;
  r.neededMb = info.neededMb;
  r.streamMb = info.streamMb;
  r.outputMb = info.outputMb;
  r.sizesReduced = (info.flags & kStartSizesReduced) != 0;
  r.minimumTooLarge = (info.flags & kStartMinimumTooLarge) != 0;
  r.started = type == kMsgReady;
  r.reason.clear();
  if (type == kMsgStartFailed) {
    PayloadReader pr(payload);
    // The reason text follows the fixed-size figures; the minimum keeps the position inside a
    // payload shorter than those.
    pr.pos = std::min(payload.size(), kStartInfoSize);
    r.reason = pr.read_string();
    if (r.reason.empty()) r.reason = kGenericStartFailure;
  }
}

// Runs on its own thread, one per process, and owns fd. It delivers replies and start reports to
// the waiters on g_cv, passes events to the callback, and after the pipe's end decides whether a
// respawn is due.
void engine_pipe_reader(int fd, uint32_t generation) {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  // An oversized frame is treated like the end of the pipe.
  while (read_frame(fd, type, payload) == FrameRead::kOk) {
    if (type == kMsgEvent) {
      uint32_t flags = PayloadReader(payload).read_u32();
      // The engine moved to the queued track by itself. The copy here follows, so that a respawn
      // does not send the finished track again.
      if (flags & kEventAdvanced) {
        std::lock_guard<std::mutex> lk(g_state);
        if (g.generation == generation) {
          g.current = g.next;
          g.next = Track{};
        }
      }
      invalidate_engine_status();
      notify(flags);
      continue;
    }
    {
      std::lock_guard<std::mutex> lk(g_state);
      if (g.generation == generation) {
        if (type == kMsgReply) {
          g.replyResult = static_cast<int32_t>(PayloadReader(payload).read_u32());
          // The first four bytes are the result and the rest is data; a payload of four bytes or
          // fewer gives empty data instead of an iterator past the end.
          g.replyData.assign(payload.size() > 4 ? payload.begin() + 4 : payload.end(), payload.end());
          g.replyArrived = true;
        } else if (type == kMsgReady || type == kMsgStartFailed) {
          store_start_report(type, payload);
          (type == kMsgReady ? g.readySeen : g.failedSeen) = true;
        }
      }
    }
    g_cv.notify_all();
  }
  platform::pipe_close(fd);

  std::unique_lock<std::mutex> lk(g_state);
  // A newer process has taken over, and its state is not this reader's to change.
  if (g.generation != generation) return;
  g.running = false;
  g.report.started = false;
  g.died = true;
  // An end is expected after a stop request or a reported start failure. An engine that fails to
  // start for a stated reason is therefore not started over and over.
  bool unexpected = !g.stopping && !g.failedSeen;
  // Set under the same lock that clears running, so engine_device_ready cannot find the engine
  // gone with no respawn announced.
  if (unexpected) g.crashed = g.respawning = true;
  g_cv.notify_all();
  lk.unlock();
  if (!unexpected) return;
  log_line(kLogError, kCategory, "the audio engine process ended unexpectedly -- starting it again");
  invalidate_engine_status();
  notify(kEventStateChanged);
  // Needs a thread of its own: respawn_engine starts another reader, waits out a delay and takes
  // g_lifecycle, which a spawn in progress may still hold.
  std::thread(respawn_engine).detach();
}

// Takes the process and request pipe out of the state; the caller holds the request and
// state mutexes, so no request is writing on the pipe.
int take_process_locked() {
  int pid = g.pid;
  platform::pipe_close(g.requestFd);
  g.pid = -1;
  g.requestFd = -1;
  return pid;
}

// Ends and collects a process that is no longer ours to talk to.
void reap(int pid) {
  if (pid <= 0) return;
  platform::kill_child(pid);
  platform::wait_child(pid, kKillWaitMs);
}

// An engine that never said why it failed (it could not be started, or ended or stayed
// silent before its report) is reported with the generic text, never an older report.
void mark_start_failed_locked() {
  g.report.started = false;
  g.report.reason = kGenericStartFailure;
}

// Starts a process and waits until it reports ready or failed, ends, or the time limit passes;
// true means ready. The caller holds g_lifecycle and, on success, calls resync_engine, because the
// new process knows neither tracks nor volume.
bool spawn_engine() {
  std::string program = g_program.empty() ? platform::program_file_path() : g_program;
  platform::PipedChild child;
  platform::SpawnStep step = platform::SpawnStep::kProcess;
  int err = platform::spawn_piped(program, {program, "--engine"}, child, &step);
  if (err != 0) {
    log_line(kLogError, kCategory,
             std::string(step == platform::SpawnStep::kPipes ? "could not create the engine pipes (error "
                                                             : "could not start the audio engine process (error ") +
                 std::to_string(err) + ")");
    std::lock_guard<std::mutex> lk(g_state);
    mark_start_failed_locked();
    return false;
  }
  uint32_t generation;
  int leftover;
  const int64_t spawn_ns = respawn_clock().now_ns();
  {
    // Both mutexes are needed, as take_process_locked closes the old request pipe. Raising the
    // generation in the same step makes the old reader leave quietly.
    std::scoped_lock lk(g_request, g_state);
    leftover = take_process_locked();
    ++g.generation;
    generation = g.generation;
    g.pid = child.pid;
    g.requestFd = child.stdin_write;
    g.readySeen = g.failedSeen = g.died = g.replyArrived = g.stopping = false;
    g.spawnNs = spawn_ns;
  }
  // Done after the locks are released, because collecting the old process can take up to
  // kKillWaitMs.
  reap(leftover);
  std::thread(engine_log_reader, child.stderr_read).detach();
  // Must run before the wait below, since this thread is what sets readySeen, failedSeen and died.
  std::thread(engine_pipe_reader, child.stdout_read, generation).detach();

  std::unique_lock<std::mutex> lk(g_state);
  auto deadline = Clock::now() + std::chrono::milliseconds(g_ready_ms.load());
  g_cv.wait_until(lk, deadline, [&] {
    return g.generation != generation || g.readySeen || g.failedSeen || g.died;
  });
  // An engine that said ready and already ended is not running: its end has started a
  // respawn, which must not find it marked as running.
  if (g.generation == generation && g.readySeen && !g.died) {
    g.running = true;
    g.crashed = false;
    int pid = g.pid;
    lk.unlock();
    log_line(kLogInfo, kCategory, "audio engine process started (pid " + std::to_string(pid) + ")");
    return true;
  }
  if (g.generation == generation && g.failedSeen) {
    std::string reason = g.report.reason;
    lk.unlock();
    log_line(kLogError, kCategory, "the audio engine could not start -- " + reason);
    return false;
  }
  // An engine that stays silent would never serve a request and never be replaced:
  // end it, so that the end of its pipe starts it again.
  int silent = g.generation == generation && !g.died ? g.pid : -1;
  // Replaces whatever report an earlier process left, so a silent engine does not show outdated
  // text.
  if (g.generation == generation) mark_start_failed_locked();
  lk.unlock();
  log_line(kLogError, kCategory, "the audio engine process did not report ready");
  if (silent > 0) platform::kill_child(silent);
  return false;
}

// Copies the wanted state first and sends it unlocked, because engine_request locks g_state
// itself. No play command is sent, so playback is not resumed here.
void resync_engine() {
  Track current, next;
  int32_t volume;
  bool mute;
  {
    std::lock_guard<std::mutex> lk(g_state);
    current = g.current;
    next = g.next;
    volume = g.volume;
    mute = g.mute;
  }
  send_u32(kMsgVolume, static_cast<uint32_t>(volume));
  send_u32(kMsgMute, mute ? 1 : 0);
  if (!current.uri.empty()) send_track(kMsgSetCurrent, current);
  if (!next.uri.empty()) send_track(kMsgSetNext, next);
}

void respawn_engine() {
  std::lock_guard<std::mutex> life(g_lifecycle);
  // However it ends, nobody waits for this respawn any more.
  struct Done {
    // Runs on the early return as well. The inner scope has released g_state by then, so taking it
    // here cannot deadlock.
    ~Done() {
      {
        std::lock_guard<std::mutex> lk(g_state);
        g.respawning = false;
      }
      g_cv.notify_all();
    }
  } done;
  int old;
  int delay;
  const RespawnClock clock = respawn_clock();
  {
    std::scoped_lock lk(g_request, g_state);
    // While this thread waited for g_lifecycle, a stop may have been requested or a restart may
    // have brought up a new engine.
    if (g.stopping || g.running) return;
    // An engine that ended 10 s after its spawn raises the count from 0 to 1 and waits 2000 ms;
    // further quick failures reach 30000 ms at count 4. One that lasted 60 s resets the count to 0
    // and waits 500 ms.
    g.restartCount = clock.now_ns() - g.spawnNs < kQuickRestartNs ? g.restartCount + 1 : 0;
    delay = kRespawnDelaysMs[std::min(g.restartCount, 4)];
    old = take_process_locked();
  }
  reap(old);
  clock.sleep_ms(delay);
  if (spawn_engine()) {
    resync_engine();
    invalidate_engine_status();
    notify(kEventStateChanged);
  }
}

// The caller holds g_lifecycle. The action runs once the quit request has returned but before the
// process is waited for, or at once when there is no process.
void stop_engine_process(const std::function<void()>& action) {
  int pid;
  {
    std::lock_guard<std::mutex> lk(g_state);
    // Set before the quit request, so that the reader takes the end of the pipe as expected and
    // starts no respawn.
    g.stopping = true;
    pid = g.pid;
  }
  g_cv.notify_all();  // a device check waiting for a respawn gives up
  if (pid < 0) {
    if (action) action();
    return;
  }
  engine_command(kMsgQuit, 0);
  if (action) {
    {
      std::lock_guard<std::mutex> lk(g_state);
      // Requests made during the action now fail at once instead of waiting on an engine that is
      // quitting.
      g.running = false;
    }
    action();
  }
  if (platform::wait_child(pid, kQuitWaitMs) == platform::ChildWait::kTimedOut) {
    log_line(kLogWarn, kCategory, "the audio engine process did not exit -- ending it");
    platform::kill_child(pid);
    platform::wait_child(pid, kKillWaitMs);
  }
  std::scoped_lock lk(g_request, g_state);
  take_process_locked();
  g.running = false;
}

// Answers from the state kept here when the engine cannot be asked, so volume, mute and the queued
// track still show.
EngineStatus fallback_status() {
  std::lock_guard<std::mutex> lk(g_state);
  EngineStatus st;
  st.failed = g.crashed ? 1 : 0;
  st.volume = g.volume;
  st.mute = g.mute ? 1 : 0;
  st.nextQueued = g.next.uri.empty() ? 0 : 1;
  return st;
}

bool engine_running() {
  std::lock_guard<std::mutex> lk(g_state);
  return g.running;
}

}  // namespace

bool start_engine(const Config& cfg, EngineEventCallback callback, void* context) {
  std::lock_guard<std::mutex> life(g_lifecycle);
  // Stored before the spawn, since the reader may call back as soon as it runs.
  g_callback = callback;
  g_context = context;
  {
    std::lock_guard<std::mutex> lk(g_state);
    g.device = cfg.outputDevice;
    g.iniPath = cfg.iniPath;
    // A negative start volume leaves the present one, initially 100, in place; a larger value than
    // 100 is capped.
    if (cfg.startVolume >= 0) g.volume = std::min(cfg.startVolume, 100);
    g.mute = cfg.startMute;
  }
  if (!spawn_engine()) return false;
  resync_engine();
  return true;
}

void stop_engine(std::function<void()> action) {
  std::lock_guard<std::mutex> life(g_lifecycle);
  stop_engine_process(action);
}

bool restart_engine() {
  std::lock_guard<std::mutex> life(g_lifecycle);
  log_line(kLogInfo, kCategory, "restarting the audio engine with the new audio settings");
  stop_engine_process(nullptr);
  std::string ini;
  {
    std::lock_guard<std::mutex> lk(g_state);
    ini = g.iniPath;
  }
  // Read after the old engine has gone and before the new one starts.
  Config cfg = reload_config(ini);
  {
    std::lock_guard<std::mutex> lk(g_state);
    g.device = cfg.outputDevice.empty() ? "default" : cfg.outputDevice;
    // A requested restart is no failure, so the delays begin afresh.
    g.restartCount = 0;
  }
  bool ok = spawn_engine();
  if (ok) resync_engine();
  invalidate_engine_status();
  // Sent even when the spawn failed, because the state has changed either way.
  notify(kEventStateChanged);
  return ok;
}

EngineStartReport engine_start_report() {
  std::lock_guard<std::mutex> lk(g_state);
  return g.report;
}

std::string engine_device_name() {
  std::lock_guard<std::mutex> lk(g_state);
  return g.device;
}

// Waits up to kDeviceCheckRespawnWaitMs for a pending respawn or a stop, then asks the engine
// directly, past the cache. If there is still no engine, the query fails and the device counts as
// not ready.
bool engine_device_ready() {
  {
    std::unique_lock<std::mutex> lk(g_state);
    g_cv.wait_for(lk, std::chrono::milliseconds(kDeviceCheckRespawnWaitMs),
                  [] { return !g.respawning || g.stopping; });
  }
  EngineStatus st;
  return query_engine_status(st) && st.deviceReady != 0;
}

int list_devices_main(bool full) {
  engine_local_list_devices(full);
  // 0, or EOF when the output could not be written.
  return std::fflush(stdout);
}

void engine_set_current(const char* uri, const char* content_type, uint32_t duration_ms) {
  Track t{uri ? uri : "", content_type ? content_type : "", duration_ms};
  {
    std::lock_guard<std::mutex> lk(g_state);
    g.current = t;
    // A new current track drops the queued one, which has to be set again afterwards.
    g.next = Track{};
  }
  send_track(kMsgSetCurrent, t);
}

void engine_set_next(const char* uri, const char* content_type, uint32_t duration_ms) {
  Track t{uri ? uri : "", content_type ? content_type : "", duration_ms};
  {
    std::lock_guard<std::mutex> lk(g_state);
    g.next = t;
  }
  send_track(kMsgSetNext, t);
}

// Without an answer from the engine, play and pause return -1 but stop returns 0.
int engine_play() { return engine_command(kMsgPlay, -1); }
int engine_pause() { return engine_command(kMsgPause, -1); }
int engine_stop() { return engine_command(kMsgStop, 0); }

int engine_next() {
  int r = engine_command(kMsgNextNow, 0);
  // The same shift as for kEventAdvanced, made when the engine answers 1.
  if (r == 1) {
    std::lock_guard<std::mutex> lk(g_state);
    g.current = g.next;
    g.next = Track{};
  }
  return r;
}

int engine_seek(uint32_t target) {
  std::vector<uint8_t> payload, data;
  append_u32(payload, target);
  int32_t result = 0;
  // -2 stands for a request that got no answer.
  return engine_request(kMsgSeek, payload, result, data) ? result : -2;
}

void engine_set_volume(int32_t volume) {
  {
    std::lock_guard<std::mutex> lk(g_state);
    g.volume = std::clamp(volume, 0, 100);
  }
  send_u32(kMsgVolume, static_cast<uint32_t>(volume));
}

void engine_set_mute(uint32_t mute) {
  {
    std::lock_guard<std::mutex> lk(g_state);
    g.mute = mute != 0;
  }
  send_u32(kMsgMute, mute);
}

void invalidate_engine_status() {
  std::lock_guard<std::mutex> lk(g_cache_mutex);
  // Also keeps a query already under way from storing its answer, as that was asked for under the
  // old generation.
  ++g_cache.generation;
  g_cache.valid = false;
  g_cache.uriValid = false;
}

// Asks the engine without looking at the cache, then refreshes it. A reply of the wrong size
// counts as a failure and leaves st untouched.
bool query_engine_status(EngineStatus& st) {
  uint32_t generation;
  {
    std::lock_guard<std::mutex> lk(g_cache_mutex);
    generation = g_cache.generation;
  }
  std::vector<uint8_t> data;
  int32_t result = 0;
  if (!engine_request(kMsgStatus, {}, result, data) || data.size() != kEngineStatusSize) return false;
  decode_status(data.data(), data.size(), st);
  std::lock_guard<std::mutex> lk(g_cache_mutex);
  // If a volume change got through between the two locks, the generation has moved on: the caller
  // still gets this status, but it is not kept.
  if (g_cache.generation == generation) {
    g_cache.valid = true;
    g_cache.status = st;
    g_cache.storedAt = Clock::now();
  }
  return true;
}

// Serves the cached status where it can, so frequent calls cost no exchange with the engine. With
// no engine, or no answer and nothing cached, the fallback applies.
void engine_status(EngineStatus& st) {
  if (!engine_running()) {
    st = fallback_status();
    return;
  }
  Clock::time_point stored;
  bool cached = false;
  {
    std::lock_guard<std::mutex> lk(g_cache_mutex);
    if (g_cache.valid) {
      st = g_cache.status;
      stored = g_cache.storedAt;
      cached = true;
    }
  }
  if (!cached) {
    if (!query_engine_status(st)) st = fallback_status();
    return;
  }
  // A track's length comes once its decoder has read the header, which may be after the
  // status of its start was kept: until the engine knows it, ask again.
  if (st.state == kStatePlaying && st.duration == 0) {
    EngineStatus fresh;
    if (query_engine_status(fresh)) {
      st = fresh;
      return;
    }
  }
  if (st.state == kStatePlaying) {
    // The position of a playing track moves on without asking the engine.
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stored).count();
    // A status kept with position 10000 and read 2500 ms later gives 12500. The sum is 64-bit and
    // is cut to the duration if known, then to INT32_MAX.
    int64_t pos = static_cast<int64_t>(st.position) + elapsed;
    if (st.duration > 0) pos = std::min<int64_t>(pos, st.duration);
    st.position = static_cast<int32_t>(std::min<int64_t>(pos, INT32_MAX));
  }
}

void engine_current_uri(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  std::string uri;
  bool have = false;
  if (engine_running()) {
    uint32_t generation;
    {
      std::lock_guard<std::mutex> lk(g_cache_mutex);
      generation = g_cache.generation;
      if (g_cache.uriValid) {
        uri = g_cache.uri;
        have = true;
      }
    }
    if (!have) {
      std::vector<uint8_t> data;
      int32_t result = 0;
      if (engine_request(kMsgCurrentUri, {}, result, data)) {
        uri = PayloadReader(data).read_string();
        have = true;
        std::lock_guard<std::mutex> lk(g_cache_mutex);
        if (g_cache.generation == generation) {
          g_cache.uri = uri;
          g_cache.uriValid = true;
        }
      }
    }
  }
  // With no engine or no answer, the track last set here is used.
  if (!have) {
    std::lock_guard<std::mutex> lk(g_state);
    uri = g.current.uri;
  }
  size_t n = std::min(uri.size(), size - 1);
  std::memcpy(buffer, uri.data(), n);
  buffer[n] = 0;
}

// Takes effect at the next spawn; a running engine is left alone.
void engine_client_set_program(const std::string& path) {
  std::lock_guard<std::mutex> life(g_lifecycle);
  g_program = path;
}

RespawnClock default_respawn_clock() {
  RespawnClock c;
  c.now_ns = [] {
    // The steady clock does not jump when the system time is set, so the quick-restart test stays
    // right.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  };
  c.sleep_ms = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return c;
}

void engine_client_set_respawn_clock(RespawnClock clock) {
  std::lock_guard<std::mutex> lk(g_clock_mutex);
  g_clock = std::move(clock);
}

// Zero or a negative value restores the default limit.
void engine_client_set_limits(int ready_ms, int reply_ms) {
  g_ready_ms = ready_ms > 0 ? ready_ms : kReadyLimitMs;
  g_reply_ms = reply_ms > 0 ? reply_ms : kReplyLimitMs;
}

int engine_process_id() {
  std::lock_guard<std::mutex> lk(g_state);
  // -1 also while a process exists but has not yet reported ready.
  return g.running ? g.pid : -1;
}
