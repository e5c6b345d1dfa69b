#pragma once
#include <functional>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "renderer/engine/engine_client.h"
#include "renderer/engine/pipe_protocol.h"

// What the setup site calls of the engine client, the DAC watch, the service host and the
// machine, gathered so that tests can stand in for them. Each member starts bound to the
// real call.
struct RendererSetupLinks {
  std::function<EngineStatus()> engine_status;
  std::function<std::string()> engine_device_name;
  std::function<bool()> restart_engine;
  std::function<EngineStartReport()> engine_start_report;
  // Re-evaluates the display name after an engine-only save (the DAC watch's).
  std::function<void()> update_renderer_name;
  // The DAC watch's name with its " [No DAC]" suffix, and its state in words.
  std::function<std::string(const std::string& name)> renderer_display_name;
  std::function<std::string()> dac_state_text;
  // Runs the whole restart once the reply is out (default: the detached restart thread).
  std::function<void()> start_restart;
  std::function<bool()> running_as_service;
  std::function<platform::MemoryStatus()> memory_status;
  std::function<std::string()> default_log_path;
  // The device-listing child: program and first arguments (default: this program), and
  // its time limit.
  std::vector<std::string> listing_command;
  int listing_timeout_ms = 60000;
};

// The process-wide set; tests replace members and restore them with reset.
RendererSetupLinks& setup_site_links();
void reset_setup_site_links();

// The program's version as every reply shows it.
inline constexpr const char* kRendererVersion = "0.5.9";
