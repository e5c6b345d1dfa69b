/*
 * Builds the settings from defaults, the ini file and the command line, and derives from them the
 * role the process plays. Later sources override earlier ones, because the ini file is read before
 * the arguments are walked. Only the renderer role goes on to get a device UUID and to touch the
 * ini file; the other roles return early with what was read. The friendly name and image folder
 * are filled in last, so their defaults stay out of the file.
 */
#include "renderer/host/command_line.h"

#include <cstdio>
#include <random>

#include "platform/paths/program_paths.h"
#include "platform/process/process_wait.h"
#include "platform/system/computer_name.h"
#include "renderer/base/renderer_paths.h"
#include "shared/ini/ini_text.h"

// The order settles conflicts: --engine together with --install-service gives Engine. A restart
// delay of 0 counts as not requested.
RendererRole select_role(const Config& cfg) {
  if (cfg.listDevices) return RendererRole::ListDevices;
  if (!cfg.selftestFile.empty()) return RendererRole::Selftest;
  if (cfg.engineMode) return RendererRole::Engine;
  if (cfg.installService) return RendererRole::InstallService;
  if (cfg.uninstallService) return RendererRole::UninstallService;
  if (cfg.restartServiceAfter != 0) return RendererRole::RestartService;
  return RendererRole::Renderer;
}

void print_usage(const std::string& ini_path) {
  std::fputs(
      "Orvane Lumetra Network Renderer -- plays your music bit-perfect on your DAC\n"
      "\n"
      "Start it with no options. Every setting is made on the setup page:\n"
      "\n"
      "    http://<this PC>:8300/renderer/setup\n"
      "\n"
      "which control points open from their renderer-setup link. Settings are\n",
      stdout);
  // The file is in the program's folder only when one was put there, so name the one in use.
  std::printf("kept in %s, created on first run.\n", ini_path.c_str());
  std::fflush(stdout);
}

// Moves pos onto the value so that the caller's loop skips it. With arguments {program, --volume,
// 30} and pos 1, it returns "30" and leaves pos at 2. When the option is last, pos stays put, the
// lack is logged and the result is empty.
std::string next_arg_value(int& pos, int argc, char** argv, const std::string& option) {
  if (pos + 1 < argc) return argv[++pos];
  config_log("Missing value for " + option);
  return {};
}

static std::string default_friendly_name() {
  // The short machine name, as a 16-character name buffer would hold it.
  auto name = platform::computer_name(15);
  return "Orvane Lumetra Network Renderer (" + (name ? *name : std::string("Linux")) + ")";
}

Config load_config(int argc, char** argv) {
  Config cfg;
  cfg.iniPath = platform::path_join(data_directory(), "Quenrick.ini");
  // Remembered because a missing file is created below, while an existing one is only added to.
  bool had_ini = read_ini(cfg, cfg.iniPath);

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list-devices") cfg.listDevices = true;
    else if (a == "--list-devices-full") cfg.listDevices = cfg.listDevicesFull = true;
    else if (a == "--engine") cfg.engineMode = true;
    else if (a == "--engine-selftest") cfg.selftestFile = next_arg_value(i, argc, argv, a);
    else if (a == "--selftest-rate") cfg.selftestRate = parse_lenient_int(next_arg_value(i, argc, argv, a));
    else if (a == "--selftest-container") cfg.selftestContainer = parse_lenient_int(next_arg_value(i, argc, argv, a));
    else if (a == "--selftest-dop") cfg.selftestDoP = true;
    else if (a == "--selftest-seek") cfg.selftestSeek = parse_lenient_int(next_arg_value(i, argc, argv, a));
    else if (a == "--install-service") cfg.installService = true;
    else if (a == "--uninstall-service") cfg.uninstallService = true;
    else if (a == "--restart-service-after") cfg.restartServiceAfter = parse_lenient_int(next_arg_value(i, argc, argv, a));
    else if (a == "--wait-pid") cfg.waitPid = parse_lenient_int(next_arg_value(i, argc, argv, a));
    else if (a == "--volume") cfg.startVolume = parse_lenient_int(next_arg_value(i, argc, argv, a));
    else if (a == "--mute") cfg.startMute = true;
    else if (a == "--help" || a == "-h" || a == "-?" || a == "/?") {
      // Acts as soon as the option is met, so later arguments are not looked at; the ini path is
      // already known for the text.
      print_usage(cfg.iniPath);
      platform::exit_process(0);
    } else {
      config_log("Ignoring command-line argument " + a + " -- all settings are made on the setup page.");
    }
  }

  // Helper roles get no identity and never write the ini file.
  if (select_role(cfg) != RendererRole::Renderer) return cfg;

  if (cfg.udn.empty()) {
    cfg.udn = make_device_uuid();
    // Appending one line keeps the rest of an existing file as it is, comments and order included.
    // The leading newline covers a last line without a line end.
    if (had_ini) {
      if (std::FILE* f = std::fopen(cfg.iniPath.c_str(), "a")) {
        std::fprintf(f, "\nudn=%s\n", cfg.udn.c_str());
        std::fclose(f);
      }
    } else {
      // A fresh record is written instead of cfg, so one-off arguments such as --volume 30 are not
      // saved as settings.
      Config first;
      first.iniPath = cfg.iniPath;
      first.udn = cfg.udn;
      // Set in both records: the file keeps the path for later starts, and this first run logs
      // there too.
      if (data_directory() != exe_directory()) first.logFile = cfg.logFile = default_log_path();
      if (!write_ini(first, cfg.iniPath))
        config_log("Could not create " + cfg.iniPath +
                   " -- running on defaults; the device UUID will change on every start.");
    }
  }
  if (cfg.friendlyName.empty()) cfg.friendlyName = default_friendly_name();
  if (cfg.imagesDir.empty()) cfg.imagesDir = platform::path_join(exe_directory(), "images");
  return cfg;
}
