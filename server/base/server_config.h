#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The media server's settings record. A plain value: each long-lived thread owns a copy.
struct ServerConfig {
  std::string friendlyName;  // empty: the default friendly name, filled in at start
  std::string udn;
  int32_t httpPort = 9400;
  int32_t eventPort = 9401;
  std::string bindIp;
  std::vector<std::string> folders;
  bool localFiles = false;
  bool tagViews = true;
  std::vector<std::string> tagsOn{"composer"};
  bool tagsFromNames = true;
  // Root of the MusicBrainz version 2 XML service, ending in "/".
  std::string musicBrainzUrl = "https://musicbrainz.org/ws/2/";
  std::string updateMode = "ask";
  bool pinCores = false;
  std::string logFile;  // empty: no log at all
  int32_t logLevel = 1;  // 0 warnings only, 1 normal, 2 debug
  // Command line only.
  bool installService = false;
  bool uninstallService = false;
  int32_t restartServiceAfter = 0;
  int32_t waitPid = 0;
  // The ini file this record was read from.
  std::string iniPath;

  bool operator==(const ServerConfig&) const = default;
};

inline constexpr const char* kServerIniName = "Vestamar.ini";
inline constexpr const char* kServerLogName = "Vestamar.log";
inline constexpr const char* kServerDataFolderName = "Vestamar";

ServerConfig server_settings_defaults();

// Data folder: beside the program when its ini is there, else the program data root's
// "Vestamar" folder (created when missing), else the program folder.
std::string server_data_directory();
std::string choose_server_data_directory(const std::string& exe_dir);
// server_data_directory, worked out once per process.
std::string cached_server_data_directory();
std::string server_default_log_path();
std::string default_friendly_name();

// ini file
bool read_server_ini(ServerConfig& cfg, const std::string& path);
void server_apply_ini_key(ServerConfig& cfg, const std::string& key, const std::string& value);
ServerConfig reload_server_settings(const std::string& path);
// The ini file's text for a record, exactly as write_server_ini puts it on disk.
std::string render_server_ini(const ServerConfig& cfg);
bool write_server_ini(const ServerConfig& cfg, const std::string& path);

// Applies the command line (arguments from the second on) to the record.
void apply_server_command_line(ServerConfig& cfg, int argc, const char* const* argv);
// The record for this process: defaults, ini file, command line, first-run identity.
ServerConfig load_server_settings(int argc, const char* const* argv);
// load_server_settings with the data folder given (for tests).
ServerConfig load_server_settings_in(const std::string& data_dir, const std::string& exe_dir,
                                     int argc, const char* const* argv);

// The settings that take effect only after a restart are all equal.
bool server_restart_settings_equal(const ServerConfig& a, const ServerConfig& b);
