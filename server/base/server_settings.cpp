/*
 * Builds the server's configuration from defaults, then the ini, then the command line, each laid
 * over the one before. Two copies exist while loading: the one with the command-line options is
 * returned, the other is what goes to disk. A run that finds no UUID makes one and writes the ini,
 * so that later starts keep the same identity.
 */
#include <cstdio>

#include "platform/paths/program_paths.h"
#include "server/base/server_config.h"
#include "shared/host/device_uuid.h"
#include "shared/host/program_folder.h"
#include "shared/ini/ini_text.h"

namespace {

// Takes the next argument as the value and moves i onto it, so that the caller's loop skips it; 0
// when the option comes last.
int32_t process_id_argument(int& i, int argc, const char* const* argv) {
  if (i + 1 >= argc) return 0;
  return parse_lenient_int(argv[++i]);
}

}  // namespace

void apply_server_command_line(ServerConfig& cfg, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--install-service") cfg.installService = true;
    else if (a == "--uninstall-service") cfg.uninstallService = true;
    else if (a == "--restart-service-after") cfg.restartServiceAfter = process_id_argument(i, argc, argv);
    else if (a == "--wait-pid") cfg.waitPid = process_id_argument(i, argc, argv);
    else
      // The log is not open yet, so this goes to the console.
      std::fprintf(stderr,
                   "Ignoring command-line argument %s - all settings are made on the setup page.\n",
                   a.c_str());
  }
}

ServerConfig load_server_settings_in(const std::string& data_dir, const std::string& exe_dir,
                                     int argc, const char* const* argv) {
  // The ini's own values, kept apart: command-line options never enter the file.
  ServerConfig file = server_settings_defaults();
  file.iniPath = platform::path_join(data_dir, kServerIniName);
  bool had_ini = read_server_ini(file, file.iniPath);
  ServerConfig cfg = file;
  apply_server_command_line(cfg, argc, argv);
  // The install, uninstall and restart commands end here, so they neither make a UUID nor write
  // the ini.
  if (cfg.installService || cfg.uninstallService || cfg.restartServiceAfter != 0) return cfg;

  if (cfg.udn.empty()) {
    cfg.udn = make_device_uuid();
    file.udn = cfg.udn;
    // A default log path is set only when there was no ini and the data folder is not the
    // program's own; it goes into both copies so that this run and the saved ini agree.
    if (!had_ini && data_dir != exe_dir && file.logFile.empty())
      file.logFile = cfg.logFile = platform::path_join(data_dir, kServerLogName);
    if (!write_server_ini(file, cfg.iniPath))
      std::fprintf(stderr,
                   "Could not write %s - running on defaults; the device UUID will change on "
                   "every start.\n",
                   cfg.iniPath.c_str());
  }
  // Filled after the write and in cfg alone, so the computed name is not saved here.
  if (cfg.friendlyName.empty()) cfg.friendlyName = default_friendly_name();
  return cfg;
}

ServerConfig load_server_settings(int argc, const char* const* argv) {
  return load_server_settings_in(cached_server_data_directory(), exe_directory(), argc, argv);
}

bool server_restart_settings_equal(const ServerConfig& a, const ServerConfig& b) {
  return a.friendlyName == b.friendlyName && a.udn == b.udn && a.httpPort == b.httpPort &&
         a.eventPort == b.eventPort && a.bindIp == b.bindIp && a.logFile == b.logFile &&
         a.logLevel == b.logLevel && a.pinCores == b.pinCores;
}
