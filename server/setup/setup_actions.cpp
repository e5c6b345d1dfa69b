/*
 * Carries out the setup site's actions: showing and clearing the log, restarting, giving the
 * server a new identity, rescanning and sending the album report. The handlers for a restart and a
 * new identity send their reply first and then call start_server_restart, which runs the restart
 * routine on a detached thread. That routine, restart_server unless another was set, waits a
 * moment so the reply can leave, then ends or replaces the process. g_restarting lets one restart
 * through at a time, and g_routine_mutex guards the routine itself.
 */
#include "server/setup/setup_actions.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/fs/files.h"
#include "platform/paths/program_paths.h"
#include "platform/process/process_wait.h"
#include "platform/services/command.h"
#include "server/base/server_log.h"
#include "server/library/library_scanner.h"
#include "server/setup/album_report.h"
#include "server/setup/setup_settings.h"
#include "server/setup/setup_site.h"
#include "server/upnp/browse_stats.h"
#include "server/upnp/ssdp.h"
#include "shared/host/device_uuid.h"
#include "shared/ini/ini_lock.h"
#include "shared/service/service_host.h"
#include "shared/setup/setup_http.h"

namespace {

constexpr const char* kProduct = "Orvane Lumetra Media Server 0.3.5";
constexpr auto kReplyGrace = std::chrono::milliseconds(400);

std::atomic<bool> g_restarting{false};
std::mutex g_routine_mutex;
std::function<void()> g_restart_routine = restart_server;

}  // namespace

std::string log_file_path(const ServerConfig& running) {
  return !running.logFile.empty() ? running.logFile : server_default_log_path();
}

// Returns the last limit bytes at most, starting at a whole line. With a limit of 100 and a file
// of 250 bytes, reading starts at 150 and the text up to the first line end is cut off. A file
// that cannot be opened or measured gives an empty text.
std::string read_log_file(const std::string& path, size_t limit) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string text;
  long start = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    if (size > 0 && static_cast<unsigned long>(size) > limit) start = size - static_cast<long>(limit);
    // -1 marks a failed size or seek and skips the reading below; the file is still closed.
    if (size < 0 || std::fseek(f, start, SEEK_SET) != 0) start = -1;
  }
  if (start >= 0) {
    char buf[65536];
    size_t n;
    while (text.size() < limit && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // A writer may have added lines since the size was taken.
    if (text.size() > limit) text.resize(limit);
  }
  std::fclose(f);
  // The start most likely fell inside a line, so what comes before the first LF is dropped. A
  // piece without an LF is kept whole, as otherwise nothing would be left to show.
  if (start > 0 && !text.empty()) {
    size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

std::string server_setup_url(const httplib::Request& req, int32_t port) {
  return "http://" + req.local_addr + ":" + std::to_string(port) + "/setup";
}

// Runs on its own thread, since it sleeps first and may end the process. As a service it hands
// over to restart_service; otherwise it starts a second copy of the program, tells it this
// process's id and exits.
void restart_server() {
  std::this_thread::sleep_for(kReplyGrace);
  bool expected = false;
  // Of two threads that get here together, one changes false to true and goes on; the other
  // leaves, so two new copies are not started.
  if (!g_restarting.compare_exchange_strong(expected, true)) return;  // one is under way
  const std::function<void()>& restart_service = setup_site_links().restart_service;
  if (running_as_service() && restart_service) restart_service();  // does not return
  const std::string program = platform::program_file_path();
  const int error = program.empty() ? ENOENT
                                    : platform::start_detached(
                                          {program, "--wait-pid", std::to_string(platform::current_process_id())});
  // The goodbye is sent only once the new copy has been started, so after a failed start the
  // server is still announced and goes on running.
  if (error == 0) {
    setup_log_info("restarting with the new settings");
    server_ssdp_byebye();
    platform::exit_process(0);
  }
  setup_log_error("restart failed: could not start a new instance (error " + std::to_string(error) + ")");
  // Cleared so that a later request can try again.
  g_restarting = false;
}

// An empty routine puts restart_server back.
void set_restart_routine(std::function<void()> routine) {
  std::lock_guard<std::mutex> lock(g_routine_mutex);
  g_restart_routine = routine ? std::move(routine) : std::function<void()>(restart_server);
}

void start_server_restart() {
  std::function<void()> routine;
  {
    // The routine is copied and then run without the lock: restart_server sleeps and may not
    // return, which would block set_restart_routine.
    std::lock_guard<std::mutex> lock(g_routine_mutex);
    routine = g_restart_routine;
  }
  // std::thread throws when it cannot start, as the request then fails.
  std::thread(std::move(routine)).detach();
}

void api_log(const httplib::Request&, httplib::Response& res, const ServerConfig& running) {
  res.set_header("Cache-Control", "no-store");
  // Comes before the file is read, so that anything the flush logs is already in the text.
  flush_cds_sessions();
  const std::string path = log_file_path(running);
  std::string body = platform::file_exists(path) ? read_log_file(path, kLogViewLimit)
                                                 : "There is no log file (" + path + ").";
  res.status = 200;
  res.set_content(body, "text/plain; charset=utf-8");
}

// A configured log file is emptied through the logger's own call, the default one by its path. A
// refusal gives 403, whereas a failed clearing gives 200 with "ok" false, so the page has to look
// at the body. The success line is logged after the clearing and so is not wiped by it.
void api_log_clear(const httplib::Request& req, httplib::Response& res, const ServerConfig& running) {
  const std::string client = setup_client(req);
  if (!setup_request_allowed(req)) {
    setup_log_warn("clear log refused: not from the setup page (no X-Setup header) - " + client);
    send_json(res, "{\"ok\":false,\"error\":\"Refused: not from the setup page.\"}", 403);
    return;
  }
  if (!running.logFile.empty()) {
    if (server_clear_log_file()) {
      setup_log_info(std::string(kProduct) + " - log cleared from the setup page by " + client);
      send_json(res, "{\"ok\":true}", 200);
    } else {
      setup_log_error("clear log failed: the log file could not be emptied (error " + std::to_string(errno) + ") - " +
                      client);
      send_json(res, "{\"ok\":false,\"error\":\"Could not clear the log file.\"}", 200);
    }
    return;
  }
  const std::string path = log_file_path(running);
  if (!platform::truncate_existing_file(path)) {
    // errno is copied at once, because building the message and logging it may change it.
    const int error = errno;
    setup_log_warn("clear log failed: " + path + " could not be emptied (error " + std::to_string(error) + ") - " +
                   client);
    send_json(res, "{\"ok\":false,\"error\":" + quote_json("Could not clear " + path + ".") + "}", 200);
    return;
  }
  setup_log_info(std::string(kProduct) + " - log file " + path + " cleared from the setup page by " + client);
  send_json(res, "{\"ok\":true}", 200);
}

void api_restart(const httplib::Request& req, httplib::Response& res, const ServerConfig& running) {
  if (!setup_guard(req, res)) return;
  setup_log_info("restart requested from " + setup_client_address(req));
  // The reply is filled in before the restart is started, and restart_server's pause of 400 ms
  // gives it time to go out.
  send_json(res, "{\"ok\":true,\"restartUrl\":" + quote_json(server_setup_url(req, running.httpPort)) + "}", 200);
  start_server_restart();
}

void api_new_identity(const httplib::Request& req, httplib::Response& res, const ServerConfig& running) {
  if (!setup_guard(req, res)) return;
  std::string udn;
  {
    // The settings are read again under the lock rather than taken from running, so changes saved
    // since start-up are kept. The lock ends with this block, before the restart. If the write
    // fails, the old identity stays and no restart follows.
    std::lock_guard<std::mutex> lock(ini_file_mutex());
    ServerConfig file = reload_server_settings(running.iniPath);
    file.udn = udn = make_device_uuid();
    if (!write_server_ini(file, running.iniPath)) {
      send_json(res, "{\"ok\":false,\"error\":" + quote_json("could not write " + running.iniPath) + "}", 500);
      return;
    }
  }
  setup_log_info("new device identity " + udn + " (was " + running.udn + "), requested from " +
                 setup_client_address(req));
  send_json(res,
            "{\"ok\":true,\"udn\":" + quote_json(udn) +
                ",\"restartUrl\":" + quote_json(server_setup_url(req, running.httpPort)) + "}",
            200);
  start_server_restart();
}

void api_rescan(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard(req, res)) return;
  // Only the value "1" asks for a full rescan; anything else gives the ordinary one.
  const bool full = form_value(req, "full") == "1";
  setup_log_info(std::string(full ? "full rescan" : "rescan") + " requested from " + setup_client_address(req));
  library::request_library_rescan(library_folders_copy(), full);
  send_json(res, "{\"ok\":true}", 200);
}

// The text is built anew from the library on each request, so the browser is told not to keep a
// copy.
void api_album_report(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(album_report_text(), "text/plain; charset=utf-8");
}
