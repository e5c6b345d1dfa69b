// The device listing child, its parser, the cache file and the two calls the DAC watch makes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "renderer/setup/device_listing.h"
#include "tests/renderer/setup/setup_fixture.h"

namespace {

using setuptest::SetupSite;

// While it lives the process has one free descriptor: a pipe, which needs two, fails.
struct OneDescriptorLeft {
  rlimit old{};
  std::vector<int> held;
  // Finds the highest open descriptor, lowers the soft limit to just above it, fills every free
  // number and then gives one back.
  OneDescriptorLeft() {
    int highest = 2;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // Only the soft limit is lowered, so the destructor can raise it again without privileges.
    // With 16 numbers of headroom the filling loop stays short.
    low.rlim_cur = static_cast<rlim_t>(highest + 16);
    setrlimit(RLIMIT_NOFILE, &low);
    // dup takes the lowest free number, so gaps below the highest descriptor are filled as well,
    // until the limit makes it fail.
    for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
    if (!held.empty()) {
      close(held.back());
      held.pop_back();
    }
  }
  // Gives back the held descriptors and the old limit, so later steps of the same test can open
  // files again.
  ~OneDescriptorLeft() {
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
  }
};
using testsupport::read_text;
using testsupport::write_text;

TEST(DeviceList, ParsesDeviceLinesAndSkipsTheRest) {
  // Mixes CR LF, bare LF and a last line with no ending. The heading, the blank line, the garbage
  // and the line whose index is "x" are dropped, which leaves the entries 3, 4, 5 and 6.
  const std::string text =
      "Output devices:\r\n"
      "  3 - Speakers (USB DAC) [WASAPI] {bits:0,16,24,}{rates:44100,48000}\r\n"
      "\r\n"
      "  4 - DAC - Line [Out] [WDM-KS] {bits:24,32}{rates:44100}{backend:waveRT}\n"
      "  5 - Quick [WASAPI] {bits:}{rates:}\n"
      "garbage \x01\xff [WASAPI] {bits:16}\n"
      "  x - Not a number [WASAPI] {bits:16}{rates:1}\n"
      "  6 - Both [WDM-KS] {bits:16}{rates:48000}{backend:waveRT,waveCyclic}";
  const std::vector<DeviceEntry> d = parse_device_list(text);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].index, 3);
  EXPECT_EQ(d[0].name, "Speakers (USB DAC)");
  EXPECT_EQ(d[0].backend, "wasapi");
  // "0,16,24," becomes "16,24": the zero and the trailing comma are dropped.
  EXPECT_EQ(d[0].bits, "16,24");
  EXPECT_EQ(d[0].rates, "44100,48000");
  EXPECT_EQ(d[0].mode, "");
  // The name may itself hold " - " and brackets. The driver is the last bracketed word, so "[Out]"
  // stays in the name.
  EXPECT_EQ(d[1].name, "DAC - Line [Out]");
  EXPECT_EQ(d[1].backend, "wdmks");
  EXPECT_EQ(d[1].mode, "waveRT");
  EXPECT_EQ(d[2].bits, "");
  EXPECT_EQ(d[3].mode, "waveRT,waveCyclic");
  // Line feeds alone parse the same as CR LF pairs.
  std::string lf = text;
  // Erasing one character at the match removes the CR and keeps the LF, so each pass leaves one
  // pair fewer and the loop ends.
  for (size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.erase(at, 1);
  EXPECT_EQ(parse_device_list(lf).size(), 4u);
}

class DeviceScan : public SetupSite {
 protected:
  // A finished scan is kept and served to later requests, so it is reset around each test;
  // otherwise one test would see the devices of another.
  void SetUp() override {
    SetupSite::SetUp();
    reset_device_scan_for_tests();
    script = dir.file("lister.sh");
    // The script is run through the shell, so it needs no execute permission. The listing option
    // is added after these words and arrives as $1.
    setup_site_links().listing_command = {"/bin/sh", script};
  }
  void TearDown() override {
    reset_device_scan_for_tests();
    SetupSite::TearDown();
  }
  // The fake listing: its body runs with $1 the listing option; every start is counted.
  void lister(const std::string& body) {
    // Replaces the whole script, so a test can change what the next scan finds. The runs file is
    // appended to and keeps counting.
    write_text(script, "echo \"$1\" >> '" + dir.file("runs") + "'\n" + body);
  }
  std::string devices() {
    auto r = client().Get("/renderer/api/devices");
    return r ? r->body : "(no reply)";
  }
  std::string cache() const { return dir.file("Quenrick.devices"); }
  std::string script;
};

TEST_F(DeviceScan, FirstRequestRunsTheFullListingOnceAndKeepsItsOutput) {
  const std::string full =
      "Output devices:\r\n  0 - Speakers (Test USB DAC) [WASAPI] {bits:16,24}{rates:44100,96000}\r\n"
      "  1 - Speakers (Test USB DAC) [WDM-KS] {bits:24}{rates:96000}{backend:waveRT}\r\n";
  lister("printf '" + full + "'\necho 'a warning' >&2\n");
  const std::string j = devices();
  // The fixed text is 27 characters long and the next seven are taken from the reply itself, so
  // the scan time may have any value.
  EXPECT_EQ(j.substr(0, 34), "{\"scanned\":true,\"scanTime\":" + j.substr(27, 7)) << j;
  EXPECT_NE(j.find(",\"error\":\"\",\"devices\":[{\"index\":0,\"name\":\"Speakers (Test USB DAC)\","
                   "\"backend\":\"wasapi\",\"bits\":\"16,24\",\"rates\":\"44100,96000\",\"mode\":\"\"},"
                   "{\"index\":1,\"name\":\"Speakers (Test USB DAC)\",\"backend\":\"wdmks\",\"bits\":\"24\","
                   "\"rates\":\"96000\",\"mode\":\"waveRT\"}]}"),
            std::string::npos)
      << j;
  // The child's error output is captured along with its standard output, so the warning lands in
  // the cache too.
  EXPECT_EQ(read_text(cache()), full + "a warning\n");
  EXPECT_EQ(devices(), j);  // the second request does not start the child again
  // With no cache file the full option is used, and one line means one start.
  EXPECT_EQ(read_text(dir.file("runs")), "--list-devices-full\n");
  EXPECT_EQ(scanned_device_names(), std::vector<std::string>{"Speakers (Test USB DAC)"});
}

TEST_F(DeviceScan, QuickListingIsCompletedFromTheCache) {
  // A cache that already exists makes the scan use the quick option. The device has index 0 here
  // and 2 in the new listing, so the match cannot rest on the index.
  write_text(cache(), "  0 - Speakers (Test USB DAC) [WASAPI] {bits:16,24}{rates:44100,96000}\n"
                      "  1 - Other [WASAPI] {bits:32}{rates:48000}\n");
  lister("echo '  2 - Speakers (Test USB DAC) [WASAPI] {bits:}{rates:}'\n"
         "echo '  3 - Speakers (Test USB DAC) [WDM-KS] {bits:}{rates:}'\n");
  const std::string j = devices();
  EXPECT_EQ(read_text(dir.file("runs")), "--list-devices\n");
  EXPECT_NE(j.find("{\"index\":2,\"name\":\"Speakers (Test USB DAC)\",\"backend\":\"wasapi\","
                   "\"bits\":\"16,24\",\"rates\":\"44100,96000\",\"mode\":\"\"}"),
            std::string::npos)
      << j;
  // Completed only from the same name and driver.
  EXPECT_NE(j.find("\"backend\":\"wdmks\",\"bits\":\"\",\"rates\":\"\""), std::string::npos) << j;
}

TEST_F(DeviceScan, FailuresAreReportedAndKeepTheCache) {
  write_text(cache(), "  0 - Kept [WASAPI] {bits:16}{rates:44100}\n");
  setup_site_links().listing_timeout_ms = 300;
  // The first body prints a device and then hangs: its entry is kept beside the error. exec puts
  // sleep in the shell's place, so ending the child ends the sleep as well. A crash or random
  // bytes simply count as a listing without devices.
  const struct {
    std::string body;
    std::string error;
    size_t entries;
  } cases[] = {
      {"echo '  0 - Early [WASAPI] {bits:16}{rates:44100}'\nexec sleep 30\n", "the device listing took too long", 1},
      {"echo 'no devices here'\nkill -SEGV $$\n", "no output devices found", 0},
      {"head -c 3000 /dev/urandom\n", "no output devices found", 0},
  };
  for (const auto& c : cases) {
    lister(c.body);
    // Called directly, because a request to the route would reuse the finished scan.
    rescan_devices(running);
    const std::string j = devices_json();
    EXPECT_NE(j.find("\"error\":\"" + c.error + "\""), std::string::npos) << j;
    EXPECT_EQ(scanned_device_names().size(), c.entries) << j;
    // Even the timed-out run, which did find a device, must not replace the cache.
    EXPECT_EQ(read_text(cache()), "  0 - Kept [WASAPI] {bits:16}{rates:44100}\n");
  }
  // Error 2 is ENOENT, the system's code for a file that does not exist.
  setup_site_links().listing_command = {dir.file("missing-program")};
  rescan_devices(running);
  EXPECT_NE(devices_json().find("\"error\":\"could not start the device listing (error 2)\",\"devices\":[]"),
            std::string::npos)
      << devices_json();
  {
    // The command is still the missing program, yet the error is the pipe's: the pipe is made
    // before the child is started. The block ends before the result is read, which frees the
    // descriptors.
    OneDescriptorLeft full;
    rescan_devices(running);
  }
  EXPECT_NE(devices_json().find("\"error\":\"could not create pipe\",\"devices\":[]"), std::string::npos)
      << devices_json();
}

TEST_F(DeviceScan, NamesComeOnceInListingOrderAndARescanSeesANewDevice) {
  lister("echo '  0 - B [WASAPI] {bits:16}{rates:44100}'\necho '  1 - A [WASAPI] {bits:16}{rates:44100}'\n"
         "echo '  2 - B [WDM-KS] {bits:16}{rates:44100}{backend:waveRT}'\n");
  rescan_devices(running);
  // B appears under two drivers but is named once, at its first place.
  EXPECT_EQ(scanned_device_names(), (std::vector<std::string>{"B", "A"}));
  lister("echo '  0 - C [WASAPI] {bits:}{rates:}'\n");
  rescan_devices(running);
  // A rescan replaces the earlier list instead of adding to it.
  EXPECT_EQ(scanned_device_names(), std::vector<std::string>{"C"});
}

}  // namespace
