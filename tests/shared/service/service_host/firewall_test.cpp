// The renderer's firewall rule against a stand-in nft, in a private network namespace
// whose only LAN is 10.77.0.0/24.
#include <gtest/gtest.h>

#include <optional>

#include "platform/services/command.h"
#include "renderer/host/service_host.h"
#include "shared/service/firewall.h"
#include "shared/service/service_host.h"
#include "tests/shared/service/service_host/host_test_support.h"
#include "tests/support/env_skip.h"

namespace {

using Calls = std::vector<std::string>;

// Handles 4 and 5 carry the exact rule name, while handle 9 has a longer name that merely starts
// with it. A search for the bare name instead of the whole quoted comment would delete handle 9
// too.
const char kListing[] = R"(table inet filter {
	chain input { # handle 1
		type filter hook input priority filter; policy accept;
		ip saddr { 10.77.0.0/24 } tcp dport { 8300, 8301 } accept comment "Quenrick" # handle 4
		tcp dport 22 accept comment "QuenrickOld" # handle 9
		udp dport 1900 accept comment "Quenrick" # handle 5
	}
}
)";

const char kList[] = "-a list chain inet filter input";
const char kInsertTcp[] =
    "insert rule inet filter input ip saddr { 10.77.0.0/24 } tcp dport { 8300, 8301 } accept "
    "comment \"Quenrick\"";
const char kInsertUdp[] =
    "insert rule inet filter input ip saddr { 10.77.0.0/24 } udp dport { 1900 } accept comment "
    "\"Quenrick\"";

class FirewallRule : public ::testing::Test {
 protected:
  void SetUp() override {
    ip = platform::find_program("ip");
    if (ip.empty()) ORVANE_SKIP_WITHOUT("needs the ip tool");
    tools.emplace();
    // The listing comes from a fixed file, so deletions and insertions are recorded but never
    // change what a later listing shows. An insertion fails when the fail-insert file exists.
    tools->add("nft", R"(case "$1 $2" in
  "-a list") cat "$D/nft-listing" 2>/dev/null ;;
  "insert rule") [ -e "$D/fail-insert" ] && exit 1 ;;
esac
exit 0
)");
    tools->add_systemctl();
    testsupport::write_text(tools->file("nft-listing"), kListing);
  }

  // Runs f where the machine's only LAN is 10.77.0.2/24 on a veth pair.
  void on_test_lan(const std::function<void()>& f) {
    bool made = hosttest::run_in_new_netns([&] {
      for (const std::vector<std::string>& cmd :
           {std::vector<std::string>{ip, "link", "add", "fw0", "type", "veth", "peer", "name", "fw1"},
            std::vector<std::string>{ip, "addr", "add", "10.77.0.2/24", "dev", "fw0"},
            std::vector<std::string>{ip, "link", "set", "fw0", "up"},
            std::vector<std::string>{ip, "link", "set", "fw1", "up"}})
        ASSERT_EQ(platform::run_command(cmd, 5000), 0) << cmd[1] << " " << cmd[2];
      f();
    });
    if (!made) ORVANE_SKIP_WITHOUT("cannot make a network namespace here");
  }

  std::string ip;
  std::optional<hosttest::StubTools> tools;
};

// The old rules are deleted before the new ones go in, one for each protocol, and both new ones
// are limited to the subnet found on the machine.
TEST_F(FirewallRule, AddingReplacesEveryRuleOfTheNameWithOneForTheLocalSubnet) {
  on_test_lan([&] {
    EXPECT_EQ(servicehost::local_subnets(), (Calls{"10.77.0.0/24"}));
    EXPECT_TRUE(servicehost::add_service_firewall_rule(renderer_service()));
    EXPECT_EQ(tools->calls("nft"), (Calls{kList, "delete rule inet filter input handle 4",
                                          "delete rule inet filter input handle 5", kInsertTcp,
                                          kInsertUdp}));
  });
}

TEST_F(FirewallRule, ARefusedRuleIsTakenBackAndReportedAsNotAdded) {
  testsupport::write_text(tools->file("nft-listing"), "");
  testsupport::write_text(tools->file("fail-insert"), "");
  on_test_lan([&] {
    EXPECT_FALSE(servicehost::add_service_firewall_rule(renderer_service()));
    // After the refused TCP rule the UDP one is not tried. The second listing looks for rules to
    // take back, and finds none because the listing is empty.
    EXPECT_EQ(tools->calls("nft"), (Calls{kList, kInsertTcp, kList}));
  });
}

TEST_F(FirewallRule, InstallReportsTheRuleAndRemovalDeletesIt) {
  hosttest::ScopedEnv units("ORVANE_UNIT_DIR", tools->dir());
  hosttest::ScopedEnv data("ProgramData", tools->file("data"));
  std::filesystem::create_directory(tools->file("data"));  // else the data folder is ours
  // Shortens the service waits to a hundredth. The scale is set back at the end so that later
  // tests get the normal times.
  servicehost::scale_waits_for_tests(100);
  on_test_lan([&] {
    std::string out = hosttest::capture_stdout([] { EXPECT_EQ(servicehost::install(renderer_service()), 0); });
    EXPECT_NE(out.find("\nFirewall rule: added.\n"), std::string::npos) << out;

    // Drops the calls recorded during installation, so the last check sees only those of the
    // removal.
    std::filesystem::remove(tools->file("nft.calls"));
    out = hosttest::capture_stdout([] { EXPECT_EQ(servicehost::uninstall(renderer_service()), 0); });
    EXPECT_EQ(out, "Service removed.\nFirewall rule removed.\n");
    EXPECT_EQ(tools->calls("nft"), (Calls{kList, "delete rule inet filter input handle 4",
                                          "delete rule inet filter input handle 5"}));
  });
  servicehost::scale_waits_for_tests(1);
}

TEST_F(FirewallRule, WithoutNftTheRuleIsNotAdded) {
  tools->remove("nft");
  on_test_lan([&] { EXPECT_FALSE(servicehost::add_service_firewall_rule(renderer_service())); });
}

}  // namespace
