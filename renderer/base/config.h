#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One saved output-device profile.
struct DacSettings {
  bool backendPriority = true;  // true: kernel streaming (wdmks), false: wasapi
  int32_t latencyMs = 50;
  int32_t maxBitDepth = 0;
  bool bitDepthMode = true;
  int32_t maxSampleRate = 0;
  bool autoDownsample = false;
  bool enableDoP = false;

  bool operator==(const DacSettings&) const = default;
};

// The renderer's settings record.
struct Config {
  std::string friendlyName;
  std::string udn;
  int32_t httpPort = 8300;
  int32_t eventPort = 8301;
  std::string bindIp;
  bool compatibleProtocolInfo = false;
  bool tlsVerify = true;
  bool openHome = false;
  std::string updateMode = "ask";
  std::string logFile;
  bool debug = false;
  int32_t engineLogLevel = 1;
  std::string imagesDir;
  std::string outputDevice = "default";
  // The effective profile of the output device, copied from its DacSettings.
  int32_t latencyMs = 50;
  int32_t maxBitDepth = 0;
  bool bitDepthMode = true;
  int32_t idleTimeoutSec = 3;
  int32_t maxSampleRate = 0;
  bool autoDownsample = true;
  bool pinCores = false;
  bool enableDoP = false;
  std::map<std::string, DacSettings> dacProfiles;  // by normalised device name
  int32_t streamBufMb = 512;
  int32_t outputBufMb = 1024;
  // Command line only.
  bool listDevices = false;
  bool listDevicesFull = false;
  int32_t selftestRate = 0;
  int32_t selftestContainer = 4;
  bool selftestDoP = false;
  int32_t selftestSeek = 0;
  std::string selftestFile;
  bool engineMode = false;
  bool installService = false;
  bool uninstallService = false;
  int32_t restartServiceAfter = 0;
  int32_t waitPid = 0;
  int32_t startVolume = -1;
  bool startMute = false;
  std::string iniPath;
};

// ini file
bool read_ini(Config& cfg, const std::string& path);
void apply_ini_key(Config& cfg, const std::string& key, const std::string& value);
void apply_dac_key(DacSettings& dac, const std::string& key, const std::string& value);
bool write_ini(const Config& cfg, const std::string& path);
// The ini file's text for a record, exactly as write_ini puts it on disk.
std::string render_ini(const Config& cfg);
Config reload_config(const std::string& path);

// profiles and comparisons
bool network_settings_equal(const Config& a, const Config& b);
bool dac_settings_for(Config& cfg, const std::string& key);
void output_audio_settings(Config& cfg);
std::string normalize_dac_key(const std::string& name);

// Settings messages, held until the log opens.
void config_log(const std::string& text);
std::vector<std::string> take_pending_log_lines();
