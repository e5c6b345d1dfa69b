#include "server/host/server_main.h"

#include <cstdio>
#include <cstring>

#include "server/base/server_config.h"
#include "server/host/run_server.h"
#include "server/host/server_service.h"

ServerDeveloperChecks& server_developer_checks() {
  static ServerDeveloperChecks checks;
  return checks;
}

std::string name_test_block(const std::string& argument, const NameTestParts& p) {
  return argument + "\n  artist=[" + p.artist + "] album=[" + p.album + "] disc=" + std::to_string(p.disc) +
         " track=" + std::to_string(p.track) + " title=[" + p.title + "]\n";
}

int server_main(int argc, const char* const* argv) {
  ServerDeveloperChecks& checks = server_developer_checks();
  if (argc == 4 && std::strcmp(argv[1], "--album-test") == 0) {
    if (!checks.album_test) {
      std::fprintf(stderr, "--album-test is not available in this build\n");
      return 1;
    }
    return checks.album_test(argv[2], argv[3]);
  }
  if (argc >= 3 && std::strcmp(argv[1], "--name-test") == 0) {
    if (!checks.parse_name) {
      std::fprintf(stderr, "--name-test is not available in this build\n");
      return 1;
    }
    for (int i = 2; i < argc; ++i) {
      const std::string block = name_test_block(argv[i], checks.parse_name(argv[i]));
      std::fwrite(block.data(), 1, block.size(), stdout);
    }
    std::fflush(stdout);
    return 0;
  }

  const ServerConfig cfg = load_server_settings(argc, argv);
  if (cfg.installService) return servicehost::install(server_service());
  if (cfg.uninstallService) return servicehost::uninstall(server_service());
  if (cfg.restartServiceAfter != 0) return servicehost::restart_helper(server_service(), cfg.restartServiceAfter);
  if (servicehost::run_dispatcher(server_service(), [cfg] { return run_server(cfg); })) return 0;
  return run_server(cfg);
}
