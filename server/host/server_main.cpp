/*
 * Chooses one role for the process from its arguments and returns that role's exit code. The
 * developer checks are tried first and need no settings, so they answer before any are loaded. The
 * install, uninstall and restart roles follow, and the run sequence comes last.
 */
#include "server/host/server_main.h"

#include <cstdio>
#include <cstring>

#include "server/base/server_config.h"
#include "server/host/run_server.h"
#include "server/host/server_service.h"
#include "server/library/developer_checks.h"

std::string name_test_block(const std::string& argument, const library::TrackNameParts& p) {
  return argument + "\n  artist=[" + p.artist + "] album=[" + p.album + "] disc=" + std::to_string(p.disc_number) +
         " track=" + std::to_string(p.track_number) + " title=[" + p.title + "]\n";
}

int server_main(int argc, const char* const* argv) {
  if (argc == 4 && std::strcmp(argv[1], "--album-test") == 0)
    return library::album_test(argv[2], argv[3], stdout, stderr);
  if (argc >= 3 && std::strcmp(argv[1], "--name-test") == 0) {
    for (int i = 2; i < argc; ++i) {
      const std::string block = name_test_block(argv[i], library::parse_track_file_name(argv[i]));
      std::fwrite(block.data(), 1, block.size(), stdout);
    }
    std::fflush(stdout);
    return 0;
  }

  const ServerConfig cfg = load_server_settings(argc, argv);
  if (cfg.installService) return servicehost::install(server_service());
  if (cfg.uninstallService) return servicehost::uninstall(server_service());
  if (cfg.restartServiceAfter != 0) return servicehost::restart_helper(server_service(), cfg.restartServiceAfter);
  // The lambda holds its own copy of cfg. When the dispatcher returns true the exit code is 0,
  // whatever run_server returned inside it; on false the same sequence runs here in the console.
  if (servicehost::run_dispatcher(server_service(), [cfg] { return run_server(cfg); })) return 0;
  return run_server(cfg);
}
