/*
 * Keeps the one audio system the program uses and the sink for the layer's problem reports.
 * audio_system builds the system on first use and returns the same one afterwards, except while
 * set_audio_system has an override in place. Reports go to the sink, or to standard error without
 * one.
 */
#include "platform/audio_endpoints/audio_endpoints.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/audio_endpoints/alsa_devices.h"
#include "platform/audio_endpoints/virtual_dac.h"

namespace platform::audio {
namespace {

std::mutex g_mu;
std::mutex g_diag_mu;
std::recursive_mutex g_create_mu;
// Never destroyed: threads of the output may still use it while the process exits.
std::shared_ptr<AudioSystem>* g_system = nullptr;
std::shared_ptr<AudioSystem> g_override;
std::function<void(const std::string&)> g_diag;

}  // namespace

AudioSystem& audio_system() {
  // Held from the check to the assignment, so two threads calling first cannot build two systems.
  std::lock_guard<std::recursive_mutex> once(g_create_mu);
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_override) return *g_override;
    if (g_system) return **g_system;
  }
  // Built outside g_mu: reading the file may report a problem.
  const char* file = std::getenv("VIRTUAL_DAC_FILE");
  std::shared_ptr<AudioSystem> sys;
  if (file) sys = std::make_shared<VirtualDac>(file);
  else sys = make_alsa_system();
  std::lock_guard<std::mutex> g(g_mu);
  g_system = new std::shared_ptr<AudioSystem>(std::move(sys));
  return **g_system;
}

void set_audio_system(std::shared_ptr<AudioSystem> sys) {
  std::lock_guard<std::mutex> g(g_mu);
  g_override = std::move(sys);
}

void set_audio_diagnostics(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(g_diag_mu);
  g_diag = std::move(sink);
}

void audio_diagnostic(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> g(g_diag_mu);
    // Copied so that the sink runs without g_diag_mu and may itself report or replace the sink.
    sink = g_diag;
  }
  if (sink) sink(text);
  else std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace platform::audio
