// Both programs, started whole in a private network with the update service's stand-in:
// the signed offer on each setup site's status, and an install refused in a console run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/env_skip.h"
#include "tests/support/private_netns.h"
#include "tests/support/spawn_program.h"
#include "tests/support/update_rig.h"

namespace {

namespace fs = std::filesystem;
using testsupport::UpdateRig;
using testsupport::write_text;

// Both ini files bind to this address, the private network is set up with it and both clients
// connect to it, so these places must agree.
const char* kIp = "10.79.0.1";
// The same name goes into the renderer's outputDevice and into the endpoint of dac.ini, so the two
// files name one device.
const char* kDac = "Update Test DAC";

// The body of GET path once it holds `wanted` (or the last body when the time ran out).
std::string wait_for_body(httplib::Client& c, const std::string& path, const std::string& wanted) {
  std::string body;
  // A request that gets no answer leaves the body empty, so a program still starting up just costs
  // another try. The 30 seconds replace the helper's usual 15, as whole programs have to start
  // first.
  UpdateRig::wait_until(
      [&] {
        auto r = c.Get(path.c_str());
        body = r ? r->body : "";
        return body.find(wanted) != std::string::npos;
      },
      30000);
  return body;
}

// An empty string means that no HTTP answer came, so the comparisons below fail with a readable
// text.
std::string post_install(httplib::Client& c, const std::string& path) {
  auto r = c.Post(path.c_str(), {{"X-Setup", "1"}}, "", "application/x-www-form-urlencoded");
  return r ? r->body : "";
}

TEST(ProgramsUpdateOffer, BothSetupSitesShowTheSignedOffer) {
  std::string why;
  if (!testsupport::enter_private_lan_netns(kIp, why)) ORVANE_SKIP_WITHOUT(why);
  UpdateRig rig;
  ASSERT_TRUE(rig.ok());
  // Both offered versions lie just above the ones the programs report below. 0.5.10 against 0.5.9
  // also needs a comparison by number, since as text 0.5.10 sorts first.
  rig.service.reply_envelope(rig.signer.envelope(
      R"({"suite":"1.4.0","date":"2026-12-01","products":{"renderer":"0.5.10","server":"0.3.7"},)"
      R"("installer":{"url":")" + rig.service.file_url("setup.bin") + R"(","sha256":")" + std::string(64, 'a') +
      R"(","size":10}})"));

  const fs::path data = rig.data.path;
  fs::create_directories(data / "Quenrick");
  fs::create_directories(data / "Vestamar");
  // Both programs listen on one address, so each has its own pair of ports: 8300 and 8301 here,
  // 19420 and 19421 for the other.
  write_text(data / "Quenrick" / "Quenrick.ini",
             std::string("bindIp=") + kIp + "\nhttpPort=8300\neventPort=8301\n[Audio]\noutputDevice=" + kDac +
                 "\nstreamBufMb=8\noutputBufMb=16\n[Logging]\nlogFile=" + (data / "Quenrick.log").string() + "\n");
  // The renderer finds this file through VIRTUAL_DAC_FILE in its environment.
  write_text(data / "dac.ini", std::string("[endpoint]\nname = ") + kDac +
                                   "\ninstanceId = USB\\VID_1234\npresent = 1\ndefault = 1\n"
                                   "rates = 44100,48000\nformats = 16/16,24/32\n");
  write_text(data / "Vestamar" / "Vestamar.ini",
             std::string("[server]\nhttpPort=19420\neventPort=19421\nbindIp=") + kIp + "\nlogFile=" +
                 (data / "Vestamar.log").string() + "\nlogLevel=1\n");
  pid_t renderer = testsupport::spawn_program({std::string(ORVANE_BIN_DIR) + "/quenrick"},
                                              {"VIRTUAL_DAC_FILE=" + (data / "dac.ini").string()},
                                              (data / "renderer-console.txt").string());
  pid_t server = testsupport::spawn_program({std::string(ORVANE_BIN_DIR) + "/vestamar"}, {},
                                            (data / "server-console.txt").string());
  ASSERT_GT(renderer, 0);
  ASSERT_GT(server, 0);

  httplib::Client rc(kIp, 8300), sc(kIp, 19420);
  rc.set_read_timeout(5, 0);
  sc.set_read_timeout(5, 0);
  std::string r = wait_for_body(rc, "/renderer/api/updates", R"("available":true)");
  EXPECT_NE(r.find(R"("product":"renderer","version":"0.5.9","update":{"available":true,"version":"0.5.10")"),
            std::string::npos)
      << r << testsupport::read_text(data / "Quenrick.log");
  EXPECT_NE(r.find(R"("service":false)"), std::string::npos) << r;
  std::string s = wait_for_body(sc, "/api/updates", R"("available":true)");
  EXPECT_NE(s.find(R"("product":"server","version":"0.3.5","update":{"available":true,"version":"0.3.7")"),
            std::string::npos)
      << s << testsupport::read_text(data / "Vestamar.log");

  // The whole body is compared, so a refusal with another reason fails as well.
  EXPECT_EQ(post_install(rc, "/renderer/api/updates/install"),
            R"({"ok":false,"message":"updates install only when the renderer runs as the system service"})");
  EXPECT_EQ(post_install(sc, "/api/updates/install"),
            R"({"ok":false,"message":"updates install only when the server runs as the system service"})");
  // Two startup calls in all fits one from each program: neither the repeated status polls nor the
  // refused installs may add another.
  EXPECT_EQ(rig.service.requests().size(), 2u);
  EXPECT_EQ(rig.service.downloads("setup.bin"), 0);
  testsupport::stop_program(renderer);
  testsupport::stop_program(server);
}

}  // namespace
