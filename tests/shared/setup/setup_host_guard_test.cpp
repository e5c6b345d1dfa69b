#include "shared/setup/setup_host_guard.h"

#include <gtest/gtest.h>

#include "platform/system/computer_name.h"

namespace {

TEST(SetupHost, NamesOfThisMachineAndOthers) {
  const struct {
    std::string host;
    bool own;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:8300", true},
      {"localhost.:9400", true},
      {"127.0.0.1", true},
      {"127.9.8.7:9400", true},
      {"[::1]", true},
      {"[::1]:8300", true},
      {"[0:0:0:0:0:0:0:1]:8300", true},
      {"10.20.30.40:8300", true},  // the address the request came in on
      {"evil.example", false},
      {"evil.example:9400", false},
      {"localhost.evil.example", false},
      {"evillocalhost", false},
      {"192.0.2.1:8300", false},
      {"[2001:db8::1]:8300", false},
      {"::1", false},  // an IPv6 literal only in brackets
      {"[127.0.0.1]", false},
      {"127.0.0.1:80x", false},
      {"[::1]x", false},
      {"", false},
      {":8300", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_names_this_machine(c.host, "10.20.30.40"), c.own) << c.host;
}

TEST(SetupHost, ThisMachinesOwnHostName) {
  const auto name = platform::host_name();
  ASSERT_TRUE(name);
  EXPECT_TRUE(host_names_this_machine(*name + ":8300", "127.0.0.1"));
  const std::string first = name->substr(0, name->find('.'));
  EXPECT_TRUE(host_names_this_machine(first + ".local", "127.0.0.1"));
  EXPECT_FALSE(host_names_this_machine(first + ".evil.example", "127.0.0.1"));
}

}  // namespace
