#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "renderer/engine/engine_client.h"
#include "renderer/engine/pipe_protocol.h"

// What the setup site calls of the engine client, the DAC watch, the service host and the
// machine, gathered so that tests can stand in for them. The engine and machine members
// start bound to the real call. The DAC watch and the service host stand above the setup
// site: the host binds their members at start-up (bind_setup_site_links_above, from
// renderer/host/upward_calls.cpp); until then the DAC counts as there.
struct RendererSetupLinks {
  std::function<EngineStatus()> engine_status;
  std::function<std::string()> engine_device_name;
  std::function<bool()> restart_engine;
  std::function<EngineStartReport()> engine_start_report;
  // Re-evaluates the display name after an engine-only save (update_renderer_name).
  std::function<void()> update_renderer_name;
  // The DAC watch's name with its " [No DAC]" suffix, and its state in words
  // (renderer_display_name, dac_state_text).
  std::function<std::string(const std::string& name)> renderer_display_name;
  std::function<std::string()> dac_state_text;
  // Runs the whole restart once the reply is out (default: the detached restart thread).
  std::function<void()> start_restart;
  std::function<bool()> running_as_service;
  // The service's restart through the service manager (servicehost::restart_service with
  // renderer_service); does not return. Empty until the host binds it.
  std::function<void()> restart_service;
  std::function<platform::MemoryStatus()> memory_status;
  std::function<std::string()> default_log_path;
  // The device-listing child: program and first arguments (default: this program), and
  // its time limit.
  std::vector<std::string> listing_command;
  int listing_timeout_ms = 60000;
};

// The process-wide set; tests replace members and restore them with reset, which keeps
// what was bound from above.
RendererSetupLinks& setup_site_links();
void reset_setup_site_links();
// Binds the members of the floors above; called once, before any thread starts.
void bind_setup_site_links_above(std::function<void(RendererSetupLinks&)> bind);

// The program's version as every reply shows it.
inline constexpr const char* kRendererVersion = "0.5.9";
