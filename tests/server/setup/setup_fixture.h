/*
 * Runs a real HTTP server inside the test process, so that tests reach the setup routes through a
 * client. The constructor writes the settings file, loads it, installs a restart routine that only
 * counts, registers the routes and binds before the listening thread starts. Answers speak of the
 * port in the file, 19600, while clients connect to the one the system picked. The restart routine
 * is shared by the process, so only one site should exist at a time.
 */
#pragma once
// The setup site on a loopback port of its own, over a settings file in a temporary folder.
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "server/base/server_config.h"
#include "server/setup/setup_actions.h"
#include "server/setup/setup_site.h"
#include "server/upnp/media_fast_path.h"
#include "server/upnp/server_http.h"
#include "tests/support/temp_dir.h"

struct SetupSite {
  testsupport::TempDir dir;
  ServerConfig running;
  MediaFastServer server;
  std::thread thread;
  int port = 0;
  // Atomic because the restart routine and the test may run on different threads.
  std::atomic<int> restarts{0};

  explicit SetupSite(const std::string& extra_ini = "") {
    std::filesystem::create_directories(dir.file("music"));
    running.iniPath = dir.file("Vestamar.ini");
    testsupport::write_text(running.iniPath, "[UPnP]\nfriendlyName=Site Test\nudn=uuid:0000-test\nhttpPort=19600\n"
                                             "eventPort=19601\nfolder=" + dir.file("music") + "\n" + extra_ini);
    running = reload_server_settings(running.iniPath);
    set_restart_routine([this] { ++restarts; });
    configure_server_http(server);
    register_server_setup_routes(server, running);
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~SetupSite() {
    server.stop();
    // The thread must have ended before the members go, since it uses the server and a joinable
    // std::thread ends the program when destroyed.
    thread.join();
    // The routine holds a pointer to this object and must not outlive it.
    set_restart_routine(nullptr);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }
  std::string ini() const { return testsupport::read_text(running.iniPath); }
};

inline const httplib::Headers kSetup = {{"X-Setup", "1"}};
