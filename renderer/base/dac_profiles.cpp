/*
 * Moves audio settings between the flat fields of the record and the per-device profiles, which
 * are looked up by normalised device name. It also holds early settings messages until the log
 * takes them over.
 */
#include <mutex>

#include "renderer/base/config.h"
#include "shared/ini/ini_text.h"
#include "shared/log/process_log.h"

std::string normalize_dac_key(const std::string& name) {
  std::string key = trim_whitespace(name);
  // "wdmks: X" and "X" both give "X", so one device has one profile whichever back end plays it.
  if (key.rfind("wdmks:", 0) == 0) key = trim_whitespace(key.substr(6));
  if (key.empty()) key = "default";
  return key;
}

bool dac_settings_for(Config& cfg, const std::string& key) {
  DacSettings profile;
  bool found = false;
  if (auto it = cfg.dacProfiles.find(key); it != cfg.dacProfiles.end()) {
    profile = it->second;
    found = true;
    // The profile decides the back end, so the prefix is rebuilt from it; "default" leaves
    // outputDevice as it was.
    if (key != "default") cfg.outputDevice = profile.backendPriority ? "wdmks:" + key : key;
  }
  // Without a stored profile the DacSettings defaults overwrite these fields, so autoDownsample
  // becomes false although a new Config starts with true.
  cfg.latencyMs = profile.latencyMs;
  cfg.maxBitDepth = profile.maxBitDepth;
  cfg.bitDepthMode = profile.bitDepthMode;
  cfg.maxSampleRate = profile.maxSampleRate;
  cfg.autoDownsample = profile.autoDownsample;
  cfg.enableDoP = profile.enableDoP;
  return found;
}

void output_audio_settings(Config& cfg) {
  // Creates the profile if the device has none yet.
  DacSettings& p = cfg.dacProfiles[normalize_dac_key(cfg.outputDevice)];
  p.backendPriority = cfg.outputDevice.size() >= 6 && cfg.outputDevice.rfind("wdmks:", 0) == 0;
  p.latencyMs = cfg.latencyMs;
  p.maxBitDepth = cfg.maxBitDepth;
  p.bitDepthMode = cfg.bitDepthMode;
  p.maxSampleRate = cfg.maxSampleRate;
  p.autoDownsample = cfg.autoDownsample;
  p.enableDoP = cfg.enableDoP;
}

bool network_settings_equal(const Config& a, const Config& b) {
  return a.friendlyName == b.friendlyName && a.udn == b.udn && a.httpPort == b.httpPort &&
         a.eventPort == b.eventPort && a.bindIp == b.bindIp &&
         a.compatibleProtocolInfo == b.compatibleProtocolInfo && a.openHome == b.openHome &&
         a.pinCores == b.pinCores && a.logFile == b.logFile && a.debug == b.debug;
}

namespace {
constexpr size_t kMaxPendingLines = 64;
std::mutex g_pending_mutex;
std::vector<std::string> g_pending;
bool g_log_took_over = false;
}  // namespace

void config_log(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    if (!g_log_took_over) {
      // Repeated texts are held once, and new ones beyond 64 are dropped.
      if (g_pending.size() < kMaxPendingLines) {
        bool seen = false;
        for (const auto& l : g_pending) seen = seen || l == text;
        if (!seen) g_pending.push_back(text);
      }
      return;
    }
  }
  if (log_enabled()) log_line(kLogWarn, "config", text);
}

std::vector<std::string> take_pending_log_lines() {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  // From here on config_log writes straight to the log, so nothing is queued after this hand-over.
  g_log_took_over = true;
  std::vector<std::string> out;
  out.swap(g_pending);
  return out;
}
