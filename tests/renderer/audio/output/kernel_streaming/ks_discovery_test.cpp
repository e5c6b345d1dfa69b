// Kernel-streaming devices of a virtual hardware file: which filters are listed, under
// which names and numbers, and which one a wanted name or number selects.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/audio_endpoints/virtual_dac.h"
#include "platform/kernel_streaming/virtual_ks.h"
#include "renderer/audio/output/ks_discovery.h"
#include "renderer/audio/output/output_format.h"
#include "renderer/audio/output/wasapi_output.h"
#include "tests/support/temp_dir.h"

namespace {

// The ranges line of a filter feeds the listed bits and rates, while rates and formats decide
// which probes succeed, so the two can disagree. The channel 2 section of DAC Two stands before
// channel 1, so picking by file order would give the wrong path. One test finds USB\A and USB\B in
// this text and replaces them.
const char* const kHardware =
    "[endpoint]\nname = Speakers (USB Audio)\ninstanceId = USB\\A\npresent = 1\n"
    "rates = 44100, 48000, 96000\nformats = 16/16, 24/32\n\n"
    "[endpoint]\nname = DAC Two\ninstanceId = USB\\B\npresent = 1\nrates = 44100, 96000\nformats = 24/32\n\n"
    "[endpoint]\nname = Onboard\ninstanceId = HDAUDIO\\C\nformFactor = 1\npresent = 1\nrates = 48000\n"
    "formats = 16/16\n\n"
    // Named by its pin's category.
    "[filter]\nname = USB Audio\npath = \\\\?\\usb#a#{audio}\\global\npresent = 1\ncategory = spdif\n"
    "pins = waveRT\nranges = 44100-192000/16-24\nrates = 44100, 48000\nformats = 16/16, 24/32\n\n"
    // One device on two interfaces: listed once, selected by the lower channel.
    "[filter]\nname = DAC Two\npath = \\\\?\\usb#b#{audio}\\global_c_02\npresent = 1\npins = waveCyclic\n"
    "ranges = 44100-96000/24-24\nrates = 44100, 96000\nformats = 24/32\n\n"
    "[filter]\nname = DAC Two\npath = \\\\?\\usb#b#{audio}\\global_c_01\npresent = 1\npins = waveCyclic\n"
    "ranges = 44100-96000/24-24\nrates = 44100, 96000\nformats = 24/32\n\n"
    // Its highest rate is not its endpoint's: named by its channel.
    "[filter]\nname = USB Audio\npath = \\\\?\\usb#x#{audio}\\global_c_03\npresent = 1\npins = waveRT, waveCyclic\n"
    "ranges = 44100-48000/16-16, other\nrates = 44100\nformats = 16/16\n\n"
    // Not a DAC's filter.
    "[filter]\nname = Onboard\npresent = 1\npins = waveRT\nranges = 48000-48000/16-16\nrates = 48000\n"
    "formats = 16/16\n";

class KsDiscovery : public ::testing::Test {
 protected:
  // The wdmks functions are not told where to look: they see whichever audio system was set last.
  // Each call therefore rewrites the file and installs a new VirtualDac over it.
  void use(const std::string& text) {
    testsupport::write_text(dir.file("dac.conf"), text);
    platform::audio::set_audio_system(std::make_shared<platform::audio::VirtualDac>(dir.file("dac.conf")));
  }
  // The audio system is global and outlives the fixture, so it is cleared before dir is destroyed.
  void TearDown() override { platform::audio::set_audio_system(nullptr); }
  std::string listing(bool full) {
    testing::internal::CaptureStdout();
    wdmks_print_devices(full);
    return testing::internal::GetCapturedStdout();
  }
  testsupport::TempDir dir;
};

// The two USB endpoints take numbers 1 and 2, so filters start at 3. Five filter sections give
// three lines, since the DAC Two pair merges and Onboard is left out.
TEST_F(KsDiscovery, DevicesAreNamedAndNumberedAfterTheDacEndpoints) {
  use(kHardware);
  // Rates come from the range, not from the rates setting: 44100-96000 for DAC Two yields 48000
  // and 88200 as well. The range entry "other" adds no bits or rates, yet its pin still shows as
  // waveCyclic.
  EXPECT_EQ(listing(false),
            "WDM-KS output devices:\n"
            "  3 - SPDIF Interface (USB Audio) [WDM-KS] {bits:16,24}{rates:44100,48000,88200,96000,176400,192000}"
            "{backend:waveRT}\n"
            "  4 - DAC Two [WDM-KS] {bits:24}{rates:44100,48000,88200,96000}{backend:waveCyclic}\n"
            "  5 - USB Audio (ch3) [WDM-KS] {bits:16}{rates:44100,48000}{backend:waveRT,waveCyclic}\n"
            "\n");
  const std::string full = listing(true);
  // Format 16/16 makes packed 16-bit pass, and 24/32 makes only padded 24-bit pass.
  EXPECT_NE(full.find("{backend:waveRT}\n        44100 Hz: 16-bit(packed=OK,padded=fail), "
                      "24-bit(packed=fail,padded=OK)\n        48000 Hz: "),
            std::string::npos)
      << full;
  // 88200 lies inside the announced range but not in rates, so its row is printed with every probe
  // failed. Only the first device lists both 16 and 24 bits, so the row must be its own.
  EXPECT_NE(full.find("        88200 Hz: 16-bit(packed=fail,padded=fail), 24-bit(packed=fail,padded=fail)\n"),
            std::string::npos)
      << full;
}

TEST_F(KsDiscovery, WantedDevicesSelectByNumberNameOrPosition) {
  use(kHardware);
  struct Case {
    const char* wanted;
    // Counts from zero and matters only when wanted is null: "DAC" with index 0 still gives the
    // second device. -1 gives the first device.
    int index;
    const char* name;
    const char* path;
  } cases[] = {
      {"4", 0, "DAC Two", "\\\\?\\usb#b#{audio}\\global_c_01"},
      {"DAC", 0, "DAC Two", "\\\\?\\usb#b#{audio}\\global_c_01"},
      {"SPDIF", 0, "SPDIF Interface (USB Audio)", "\\\\?\\usb#a#{audio}\\global"},
      {nullptr, 2, "USB Audio (ch3)", "\\\\?\\usb#x#{audio}\\global_c_03"},
      {nullptr, -1, "SPDIF Interface (USB Audio)", "\\\\?\\usb#a#{audio}\\global"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted ? c.wanted : std::to_string(c.index));
    KsSelection sel;
    ASSERT_TRUE(wdmks_list_devices(c.index, c.wanted, false, false, &sel));
    EXPECT_EQ(sel.name, c.name);
    EXPECT_EQ(sel.path, c.path);
  }
  KsSelection none;
  // The last number listed is 5.
  EXPECT_FALSE(wdmks_list_devices(0, "6", false, false, &none));
  // A filter left out of the listing cannot be selected by name either.
  EXPECT_FALSE(wdmks_list_devices(0, "Onboard", false, false, &none));

  // A number past the exclusive back end's DACs names a kernel-streaming device.
  std::string device;
  // There are two DAC endpoints, so 4 is past them. The device text stays 4 rather than becoming
  // 2, because wdmks_list_devices takes the same numbering as the listing.
  EXPECT_EQ(choose_output_backend("4", device, wasapi_count_endpoints), OutputBackend::KernelStreaming);
  EXPECT_EQ(device, "4");
  // The prefix is stripped from the device text.
  EXPECT_EQ(choose_output_backend("wdmks:4", device, wasapi_count_endpoints), OutputBackend::KernelStreaming);
  EXPECT_EQ(device, "4");
  EXPECT_EQ(choose_output_backend("2", device, wasapi_count_endpoints), OutputBackend::Wasapi);
}

// With both instance ids moved to HDAUDIO no endpoint counts as a DAC. Numbering then starts at 1,
// the DAC Two sections stay separate in file order with their channels in the names, and Onboard
// is listed as the fifth.
TEST_F(KsDiscovery, WithoutDacEndpointsEveryFilterCountsFromOne) {
  std::string text = kHardware;
  text.replace(text.find("USB\\A"), 5, "HDAUDIO\\A");
  text.replace(text.find("USB\\B"), 5, "HDAUDIO\\B");
  use(text);
  const std::string out = listing(false);
  EXPECT_NE(out.find("  1 - SPDIF Interface (USB Audio) [WDM-KS]"), std::string::npos) << out;
  EXPECT_NE(out.find("  2 - DAC Two (ch2) [WDM-KS]"), std::string::npos) << out;
  EXPECT_NE(out.find("  3 - DAC Two (ch1) [WDM-KS]"), std::string::npos) << out;
  EXPECT_NE(out.find("  5 - Onboard [WDM-KS] {bits:16}{rates:48000}{backend:waveRT}\n"), std::string::npos) << out;
}

// Each text breaks one rule: a filter without formats, an unknown pin type, a range running
// downwards, a repeated key, an unknown key. The expected error is only a part of the full
// message.
TEST_F(KsDiscovery, MalformedFilterSectionsMakeTheFileMalformed) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[filter]\nname = A\npresent = 1\npins = waveRT\nranges = 44100/16\nrates = 44100\n", "has no formats"},
      {"[filter]\nname = A\npresent = 1\npins = waveXX\n", "bad value for pins: waveXX"},
      {"[filter]\nname = A\nranges = 96000-44100/16\n", "bad value for ranges"},
      {"[filter]\nname = A\nname = B\n", "repeated name"},
      {"[filter]\nname = A\nwidth = 3\n", "unknown setting width"},
  };
  for (const Case& c : cases) {
    // Fresh outputs for each case keep an earlier error from satisfying a later check.
    std::vector<platform::audio::VirtualEndpointHardware> endpoints;
    std::vector<platform::ks::VirtualFilterHardware> filters;
    std::string error;
    EXPECT_FALSE(platform::audio::parse_virtual_dac_file(c.text, "", endpoints, filters, error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
