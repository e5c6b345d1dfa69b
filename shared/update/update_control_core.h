#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/update/signed_manifest.h"

namespace httplib {
struct Request;
struct Response;
}

// The update control both programs run: when to check, when to install, the setup page's
// actions and the status it shows. Each program holds one, with its own identity, texts and
// calls; only the renderer has the idle watch (an install waits until nothing has played
// for 10 minutes), the server installs by itself only during its start-up check.

// The text before the second "." of a version (the whole text with fewer dots), and whether
// two versions agree in it (the "fixes" rule).
std::string version_major_minor(const std::string& version);
bool same_minor_version(const std::string& a, const std::string& b);

struct UpdateControlConfig {
  std::string product;            // "renderer" or "server"
  std::string version;            // the program's own version
  std::string program_name;       // "renderer" or "server", as the texts name it
  bool idle_watch = false;        // the renderer's pending install and idle watch
  std::function<std::string()> read_mode;                // the ini's updateMode, read afresh
  std::function<bool(const std::string& mode)> write_mode;  // rewrites the ini with it
  std::function<bool()> running_as_service;
  std::function<int32_t()> engine_state;  // 0 stopped; unset: nothing ever plays
  std::function<uint64_t()> now_ms;       // the idle watch's clock
  std::function<bool()> info_lines_on;    // the program's INFO gate (log_enabled already held)
};

class UpdateControl {
 public:
  static constexpr int kIdleWaitMs = 600000;

  // The 403 body of an action without the setup guard, and what goes before
  // "<action> from <address>: <message>" in the log: both hold before the module starts.
  UpdateControl(std::string forbidden_body, std::string action_log_prefix)
      : forbidden_body_(std::move(forbidden_body)), action_log_prefix_(std::move(action_log_prefix)) {}

  // Fills the identity, marks the control busy and starts the start-up check. Each start
  // begins from a fresh state.
  void start(UpdateControlConfig config, const std::string& ini_path);

  void check(bool at_startup);
  bool refresh(std::string& reply);
  bool install_now(std::string& reply);
  void install_auto(const std::string& reason);
  void later();
  bool set_mode(const std::string& mode, std::string& reply);
  void on_play_state(int32_t state);
  std::string status_json();

  void serve_status(const httplib::Request& req, httplib::Response& res);
  void action(const httplib::Request& req, httplib::Response& res);

  ProductInfo& info();
  // Waits until no check thread of this control runs (tests).
  bool wait_idle(int timeout_ms);

 private:
  struct State;
  std::string forbidden_body_;
  std::string action_log_prefix_;
  std::mutex state_mutex_;  // guards state_ itself; the state has its own lock
  std::shared_ptr<State> state_ = nullptr;
  std::shared_ptr<State> current();
  void prepare(UpdateControlConfig config, const std::string& ini_path, const ProductInfo& info);
};
