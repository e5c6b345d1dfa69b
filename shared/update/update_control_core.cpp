/*
 * Runs update checks on background threads, decides when an update may install, and answers the
 * setup page. A check stores the manifest and its offer in a shared State; install_now and
 * install_auto copy both out and hand the manifest to start_update. Where the idle watch is on, a
 * decided update stays pending until on_play_state has seen a long enough stop. Threads hold a
 * shared_ptr to the State they began with, so it outlives a later start. Slow work runs outside
 * the State's mutex, with results stored under it afterwards.
 */
#include "shared/update/update_control_core.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread/thread_priority.h"
#include "platform/thread/wake_event.h"
#include "shared/log/process_log.h"
#include "shared/setup/setup_http.h"
#include "shared/update/update_download.h"
#include "shared/update/web_client.h"

// "2.4.1" gives "2.4"; "2.4" and "2" come back whole.
std::string version_major_minor(const std::string& version) {
  auto first = version.find('.');
  if (first == std::string::npos) return version;
  auto second = version.find('.', first + 1);
  return second == std::string::npos ? version : version.substr(0, second);
}

bool same_minor_version(const std::string& a, const std::string& b) {
  return version_major_minor(a) == version_major_minor(b);
}

namespace {

constexpr int kIdleSliceMs = 50;

// Waits on the auto-reset event until the deadline of the control's clock, which tests
// move by hand: the clock is read again every slice.
bool wait_until(platform::WakeEvent& event, uint64_t deadline, const std::function<uint64_t()>& now) {
  // True means the event was set, false that the deadline came first. The subtraction cannot wrap
  // because t is below the deadline there, and the cap of 50 keeps the value within an int.
  for (;;) {
    uint64_t t = now();
    if (t >= deadline) return false;
    if (event.wait(static_cast<int>(std::min<uint64_t>(kIdleSliceMs, deadline - t)))) return true;
  }
}

}  // namespace

// prepare fills config, info and ini_path before the State is published; later code reads them
// without the mutex.
struct UpdateControl::State {
  UpdateControlConfig config;
  ProductInfo info;
  std::string ini_path;
  std::mutex mutex;  // update_mutex: everything below
  UpdateManifest current_manifest;
  UpdateOffer current_offer;
  // Set while a background check or an install from the page runs; a second request is refused
  // meanwhile. Automatic installs do not test it.
  bool busy = false;
  std::string message;
  // Hides the offer in the status alone; the next check clears it.
  bool hidden = false;
  // An automatic install is decided but has not begun; install_auto does nothing without it.
  bool auto_pending = false;
  bool idle_watch_running = false;
  int threads = 0;  // check and watch threads alive
  std::condition_variable threads_done;
  platform::WakeEvent play_event;
};

// Creates an empty State when nothing has started yet, so the page's calls find one. The returned
// pointer keeps that State alive even if prepare swaps in another.
std::shared_ptr<UpdateControl::State> UpdateControl::current() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (!state_) state_ = std::make_shared<State>();
  return state_;
}

// The reference points into the current State, so do not keep it across a start.
ProductInfo& UpdateControl::info() { return current()->info; }

namespace {

bool info_on(const UpdateControlConfig& config) {
  return log_enabled() && (!config.info_lines_on || config.info_lines_on());
}

bool is_service(const UpdateControlConfig& config) { return config.running_as_service && config.running_as_service(); }

// With no engine_state function the engine counts as stopped, so installs are not held back by
// playback.
int32_t engine_state(const UpdateControlConfig& config) { return config.engine_state ? config.engine_state() : 0; }

// A steady clock, so setting the system time does not shorten or stretch the idle wait.
uint64_t steady_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

// The new State is completed before it is swapped in under state_mutex_, so current() cannot hand
// out a half-filled one. Its manifest is still empty, so the first offer is "not available".
void UpdateControl::prepare(UpdateControlConfig config, const std::string& ini_path, const ProductInfo& info) {
  auto fresh = std::make_shared<State>();
  State& st = *fresh;
  st.config = std::move(config);
  if (!st.config.now_ms) st.config.now_ms = steady_ms;
  st.ini_path = ini_path;
  st.info = info;
  st.current_offer = compute_update_offer(st.info, st.current_manifest);
  std::lock_guard<std::mutex> lock(state_mutex_);
  state_ = std::move(fresh);
}

void UpdateControl::start(UpdateControlConfig config, const std::string& ini_path) {
  ProductInfo info;
  // Product and version are copied out before config is moved into prepare.
  info.product = config.product;
  info.version = config.version;
  fill_update_identity(info);
  prepare(std::move(config), ini_path, info);
  auto st = current();
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    // Busy and the thread count are set before the thread exists: a refresh arriving at once is
    // refused, and wait_idle cannot see a zero count too early.
    st->busy = true;
    ++st->threads;
  }
  // The detached thread calls check on this object, so the control must outlive it.
  std::thread([this, st] {
    platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
    check(true);
    std::lock_guard<std::mutex> lock(st->mutex);
    st->busy = false;
    // The start-up check leaves no message on the page, while refresh keeps the one that check
    // wrote.
    st->message.clear();
    if (--st->threads == 0) st->threads_done.notify_all();
  }).detach();
}

bool UpdateControl::wait_idle(int timeout_ms) {
  auto sp = current();
  State& st = *sp;
  std::unique_lock<std::mutex> lock(st.mutex);
  // False when the time runs out with threads still alive; idle watch threads count too.
  return st.threads_done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return st.threads == 0; });
}

void UpdateControl::check(bool at_startup) {
  auto sp = current();
  State& st = *sp;
  // Runs without the mutex, so status requests need not wait for the check.
  CheckInResult r = startup_check_in(st.info);
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // A check that brings no valid manifest keeps the earlier one, so a known offer survives a
    // failed check.
    if (r.manifest.valid) st.current_manifest = r.manifest;
    st.hidden = false;
    st.message = r.ok ? "checked" : "check failed: " + r.error;
  }
  if (info_on(st.config))
    log_line(kLogInfo, "update",
             std::string("start-up check: ") + (r.ok ? "ok" : "failed - " + r.error) +
                 (r.manifest.valid ? ", Orvane Audio suite " + r.manifest.suite : ""));
  UpdateOffer offer;
  UpdateManifest manifest;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // Offer and manifest are copied under one lock, so the version logged and the manifest
    // installed belong together.
    st.current_offer = compute_update_offer(st.info, st.current_manifest);
    offer = st.current_offer;
    manifest = st.current_manifest;
  }
  if (!offer.available) return;
  if (info_on(st.config)) log_line(kLogInfo, "update", "update available: " + offer.version);
  if (!is_service(st.config)) return;
  if (!st.config.idle_watch && !at_startup) return;  // the server installs by itself only at start-up
  std::string mode = st.config.read_mode();
  // With "fixes", 2.4.1 installs 2.4.3 by itself but not 2.5.0. "ask", or a value not known here,
  // decides nothing and leaves the offer to the page.
  bool decided = mode == "all" || (mode == "fixes" && same_minor_version(st.info.version, offer.version));
  if (!decided) return;
  if (!st.config.idle_watch) {
    if (info_on(st.config))
      log_line(kLogInfo, "update", "installing " + offer.version + " automatically (setting: " + mode + ")");
    std::string error;
    if (!start_update(st.info, manifest, &error) && log_enabled())
      log_line(kLogWarn, "update", "update not started: " + error);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // Must be set before install_auto, which returns at once without it.
    st.auto_pending = true;
  }
  if (at_startup) {
    install_auto("at start-up, nothing playing");
  } else if (info_on(st.config)) {
    log_line(kLogInfo, "update",
             "update " + offer.version + " installs automatically once nothing has played for 10 minutes");
  }
}

void UpdateControl::install_auto(const std::string& reason) {
  auto sp = current();
  State& st = *sp;
  UpdateManifest manifest;
  UpdateOffer offer;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.auto_pending) return;
    manifest = st.current_manifest;
    offer = st.current_offer;
  }
  // While something plays the update stays pending, so the next stop can start a new idle watch.
  if (engine_state(st.config) != 0) return;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // Cleared before the download begins: an install that then fails is not tried again until a
    // later check sets it.
    st.auto_pending = false;
  }
  if (info_on(st.config)) log_line(kLogInfo, "update", "installing " + offer.version + " automatically (" + reason + ")");
  std::string error;
  // Playback may start during the download: the updater would stop the renderer mid-track.
  auto still_idle = [&] { return engine_state(st.config) == 0; };
  if (!start_update(st.info, manifest, &error, still_idle) && log_enabled())
    log_line(kLogWarn, "update", "update not started: " + error);
}

// Works on the caller's thread and returns when start_update is done, download included. True
// means that the updater was started, not that the update is installed.
bool UpdateControl::install_now(std::string& reply) {
  auto sp = current();
  State& st = *sp;
  UpdateManifest manifest;
  UpdateOffer offer;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    manifest = st.current_manifest;
    offer = st.current_offer;
  }
  if (!offer.available) {
    reply = "no update available";
    return false;
  }
  if (!is_service(st.config)) {
    reply = "updates install only when the " + st.config.program_name + " runs as the system service";
    return false;
  }
  if (engine_state(st.config) != 0) {
    reply = kPlayingRefusal;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // Test and set happen under one lock, so two requests cannot both go on to download.
    if (st.busy) {
      reply = "busy - try again in a moment";
      return false;
    }
    st.busy = true;
    st.message = "downloading the update";
  }
  std::string error;
  // The engine was idle a moment ago, but playback may begin during the download; start_update
  // asks again before it launches the updater.
  auto still_idle = [&] { return engine_state(st.config) == 0; };
  bool ok = start_update(st.info, manifest, &error, still_idle);
  reply = ok ? "installing " + offer.version + " - the " + st.config.program_name +
                   " stops and starts again; reload this page in a minute"
             : "update not started: " + error;
  if (info_on(st.config)) log_line(kLogInfo, "update", reply);
  std::lock_guard<std::mutex> lock(st.mutex);
  st.busy = false;
  st.message = reply;
  return ok;
}

// True means that the check has begun; its outcome appears later as the message in status_json.
bool UpdateControl::refresh(std::string& reply) {
  auto st = current();
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    if (st->busy) {
      reply = "busy - try again in a moment";
      return false;
    }
    st->busy = true;
    st->message = "checking";
    ++st->threads;
  }
  std::thread([this, st] {
    platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
    check(false);
    std::lock_guard<std::mutex> lock(st->mutex);
    st->busy = false;
    if (--st->threads == 0) st->threads_done.notify_all();
  }).detach();
  reply = "checking";
  return true;
}

void UpdateControl::later() {
  auto sp = current();
  State& st = *sp;
  std::lock_guard<std::mutex> lock(st.mutex);
  // The stored offer and a pending automatic install are unaffected: install_now still works, and
  // the update may still install by itself.
  st.hidden = true;
}

bool UpdateControl::set_mode(const std::string& mode, std::string& reply) {
  auto sp = current();
  State& st = *sp;
  // Limits what reaches the ini file to these three words.
  if (mode != "ask" && mode != "fixes" && mode != "all") {
    reply = "unknown setting";
    return false;
  }
  if (!st.config.write_mode(mode)) {
    reply = "could not write " + st.ini_path;
    return false;
  }
  if (info_on(st.config)) log_line(kLogInfo, "update", "updates: " + mode);
  reply = "saved";
  return true;
}

// A nonzero state wakes a running watch, and zero starts one if an install is pending. The event
// is reset first because it remembers an earlier set, which would end the new watch at once.
void UpdateControl::on_play_state(int32_t state) {
  auto st = current();
  if (!st->config.idle_watch) return;
  if (state != 0) {
    st->play_event.set();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(st->mutex);
    // One watch thread at a time: a second stop while one runs adds none.
    if (!st->auto_pending || st->idle_watch_running) return;
    st->idle_watch_running = true;
    ++st->threads;
  }
  // The ten minutes count from the stop itself, not from when the thread gets to run.
  st->play_event.reset();
  // A stop at 5000 ms gives a deadline of 605000 ms on the control's clock.
  const uint64_t deadline = st->config.now_ms() + kIdleWaitMs;
  std::thread([this, st, deadline] {
    platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
    bool played = wait_until(st->play_event, deadline, st->config.now_ms);
    {
      std::lock_guard<std::mutex> lock(st->mutex);
      // Cleared before the install, so a stop during the download is not turned away because of
      // this watch.
      st->idle_watch_running = false;
    }
    if (!played) install_auto("nothing played for 10 minutes");
    std::lock_guard<std::mutex> lock(st->mutex);
    if (--st->threads == 0) st->threads_done.notify_all();
  }).detach();
}

std::string UpdateControl::status_json() {
  auto sp = current();
  State& st = *sp;
  // The program's functions are called before the mutex is taken, so they do not run under it.
  std::string mode = st.config.read_mode ? st.config.read_mode() : std::string();
  const bool service = is_service(st.config);
  std::lock_guard<std::mutex> lock(st.mutex);
  UpdateOffer offer = st.current_offer;
  // Changes the local copy, so the offer returns once a check clears hidden.
  if (st.hidden) offer.available = false;
  std::string out = "{\"orvane\":" + update_client_status_json(st.info, offer);
  out += ",\"updateMode\":" + json_escape(mode);
  out += std::string(",\"busy\":") + bool_text(st.busy);
  out += ",\"message\":" + json_escape(st.message);
  if (st.config.idle_watch) out += std::string(",\"autoPending\":") + bool_text(st.auto_pending);
  out += std::string(",\"service\":") + bool_text(service) + "}";
  return out;
}

void UpdateControl::serve_status(const httplib::Request&, httplib::Response& res) {
  send_json(res, status_json(), 200);
}

void UpdateControl::action(const httplib::Request& req, httplib::Response& res) {
  auto sp = current();
  State& st = *sp;
  // Refused before the action is read, so a forbidden request changes nothing.
  if (!setup_request_allowed(req)) {
    send_json(res, forbidden_body_, 403);
    return;
  }
  std::string action;
  // Uses the route's first capture if there is one, else the last path segment: "/a/b/refresh"
  // gives "refresh".
  if (req.matches.size() > 1) {
    action = req.matches[1].str();
  } else {
    auto slash = req.path.rfind('/');
    action = slash == std::string::npos ? req.path : req.path.substr(slash + 1);
  }
  // Refused and unknown actions also answer with status 200 and carry "ok":false; 403 is kept for
  // the guard above.
  bool ok = true;
  std::string message;
  if (action == "refresh") {
    ok = refresh(message);
  } else if (action == "install") {
    ok = install_now(message);
  } else if (action == "later") {
    later();
    message = "hidden until the next check";
  } else if (action == "mode") {
    ok = set_mode(form_value(req, "mode"), message);
  } else {
    ok = false;
    message = "unknown action";
  }
  if (info_on(st.config)) log_line(kLogInfo, "setup", action_log_prefix_ + action + " from " + req.remote_addr + ": " + message);
  send_json(res, std::string("{\"ok\":") + bool_text(ok) + ",\"message\":" + quote_json(message) + "}", 200);
}
