/*
 * Checks how an output format is chosen: which bit depths are candidates, in which order and
 * container they are offered to the device, and how the chosen format is filled in. The
 * negotiation cases run against a description of a virtual DAC instead of hardware; a callback
 * answers for it and records each attempt, so the order of the tries is tested along with the
 * result. Separate tests cover the candidate list and the format record by themselves, and the
 * choice of back end from the configured device text.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/audio_endpoints/virtual_dac.h"
#include "renderer/audio/output/format_negotiation.h"
#include "renderer/audio/output/output_format.h"

namespace {

using platform::audio::AcceptedFormat;
using platform::audio::VirtualEndpointHardware;

// Valid bits before container bits, so 24 bits padded to 32 read as "24/32" and packed ones as
// "24/24".
std::string fmt(uint32_t valid, uint32_t container) {
  return std::to_string(valid) + "/" + std::to_string(container);
}

// The default rates leave out 88200, which the last negotiation case relies on to have every
// candidate refused.
VirtualEndpointHardware device(std::vector<AcceptedFormat> formats,
                           std::vector<uint32_t> rates = {44100, 48000, 96000, 192000}) {
  VirtualEndpointHardware s;
  s.name = "Test DAC";
  s.rates = std::move(rates);
  s.formats = std::move(formats);
  return s;
}

const std::vector<AcceptedFormat> kEverything = {{16, 16}, {16, 32}, {24, 24}, {24, 32}, {32, 32}};

// Rows are rate, valid bits, packed accepted, padded accepted. The table starts zeroed, so without
// rows its count is 0, the same as the {} that most cases pass for a device nothing is known
// about.
FormatSupportTable table_with(std::vector<std::tuple<uint32_t, uint32_t, int, int>> rows) {
  FormatSupportTable t{};
  for (auto& [rate, bits, packed, padded] : rows) {
    t.rate[t.count] = rate;
    t.valid_bits[t.count] = bits;
    t.packed_ok[t.count] = static_cast<uint8_t>(packed);
    t.padded_ok[t.count] = static_cast<uint8_t>(padded);
    ++t.count;
  }
  return t;
}

// Device capabilities x source format x DAC profile -> what is tried and what opens.
struct NegotiationCase {
  const char* what;
  VirtualEndpointHardware dev;
  FormatSupportTable table;
  // 0 in the DoP cases, where the depth does not come from the source.
  uint32_t source_bits;
  bool dop;
  // 0 sets no cap, and neither does 20, as one of the cases shows.
  int32_t max_bit_depth;  // maxBitDepth of the profile
  // True starts with the depth nearest to the source, false with the largest one allowed.
  bool native;            // bitDepthMode
  uint32_t rate;
  std::vector<std::string> tries;  // valid/container in the order tested
  bool ok;
  // Empty when nothing opens; it is compared only if ok is true.
  std::string opened;
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, OpensTheExpectedFormat) {
  const NegotiationCase& c = GetParam();
  std::vector<std::string> tries;
  // Notes the format before asking the device, so refused attempts are in the list too and the
  // last entry is the one that opened.
  FormatTest test = [&](const WaveFormat& f) {
    tries.push_back(fmt(f.valid_bits, f.bits_per_sample));
    return c.dev.accepts(to_pcm_format(f));
  };
  // An all-zero list holds no depths and so rules none out: the cases with an empty table still
  // expect 32, 24 and 16 to be tried.
  uint32_t supported[4] = {0, 0, 0, 0};
  WaveFormat out;
  uint32_t bits = 0;
  bool ok = out_negotiate(c.source_bits, c.dop, supported, c.rate,
                          make_bit_depth_policy(c.max_bit_depth, c.native), c.table, test,
                          "Test DAC", out, bits);
  EXPECT_EQ(ok, c.ok) << c.what;
  EXPECT_EQ(tries, c.tries) << c.what;
  // Three depths in two containers each give the upper bound. 32 bits have only one container, so
  // the longest list in the cases has five entries.
  EXPECT_LE(tries.size(), 6u);
  if (c.ok) {
    EXPECT_EQ(fmt(out.valid_bits, out.bits_per_sample), c.opened) << c.what;
    EXPECT_EQ(bits, out.valid_bits);
    EXPECT_EQ(out.samples_per_sec, c.rate);
  }
}

// For each depth the packed container comes before the padded one, and the first accepted format
// ends the search. A 16-bit source on a 24-in-32 device therefore takes four tries in native mode
// (16/16, 16/32, 24/24, 24/32) but three with always max, which begins at 32/32. Table rows at the
// wanted rate remove depths or containers beforehand; rows for other rates have no effect. The
// tests are named by index because gtest does not allow the spaces and punctuation of the
// descriptions in a name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiation,
    ::testing::Values(
        NegotiationCase{"native 16-bit source, device takes all: 16 packed at once",
                        device(kEverything), {}, 16, false, 0, true, 44100, {"16/16"}, true,
                        "16/16"},
        NegotiationCase{"always max, cap 24, device only 16 packed", device({{16, 16}}), {}, 16,
                        false, 24, false, 44100, {"24/24", "24/32", "16/16"}, true, "16/16"},
        NegotiationCase{"16-bit source into a 24-in-32 device, always max",
                        device({{24, 32}}), {}, 16, false, 0, false, 44100,
                        {"32/32", "24/24", "24/32"}, true, "24/32"},
        NegotiationCase{"16-bit source into a 24-in-32 device, native", device({{24, 32}}), {},
                        16, false, 0, true, 44100, {"16/16", "16/32", "24/24", "24/32"}, true,
                        "24/32"},
        NegotiationCase{"24 refused in 32 but accepted packed", device({{24, 24}, {16, 16}}), {},
                        24, false, 0, true, 96000, {"24/24"}, true, "24/24"},
        NegotiationCase{"table says 24 only padded: the packed form is not tried",
                        device(kEverything), table_with({{96000, 24, 0, 1}}), 24, false, 0, true,
                        96000, {"24/32"}, true, "24/32"},
        NegotiationCase{"table has entries but none at the rate: the cap alone decides",
                        device(kEverything), table_with({{44100, 16, 1, 1}}), 24, false, 0,
                        false, 96000, {"32/32"}, true, "32/32"},
        NegotiationCase{"table entries at the rate filter the candidates", device(kEverything),
                        table_with({{96000, 16, 1, 1}, {96000, 24, 1, 1}}), 16, false, 0, false,
                        96000, {"24/24"}, true, "24/24"},
        NegotiationCase{"maxBitDepth 20 is no cap", device(kEverything), {}, 16, false, 20,
                        false, 48000, {"32/32"}, true, "32/32"},
        NegotiationCase{"DoP native: 24 whatever the cap", device(kEverything), {}, 0, true, 32,
                        true, 96000, {"24/24"}, true, "24/24"},
        NegotiationCase{"DoP always max with 32", device(kEverything), {}, 0, true, 32, false,
                        96000, {"32/32"}, true, "32/32"},
        NegotiationCase{"a rate the device does not take: every candidate refused",
                        device(kEverything), {}, 16, false, 0, false, 88200,
                        {"32/32", "24/24", "24/32", "16/16", "16/32"}, false, ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// In native mode the candidates are sorted by distance from the native depth. For 20 bits, 16 and
// 24 are both 4 away and 32 is 12 away, which gives 24, 16, 32. A cap of 24 takes out 32 before
// the sorting, even if 32 is the native depth.
TEST(BitCandidates, OrderAndFiltering) {
  struct {
    uint32_t cap;
    bool native;
    uint32_t native_bits;
    std::vector<uint32_t> known;
    std::vector<uint32_t> expect;
  } cases[] = {
      {0, false, 16, {}, {32, 24, 16}},
      {0, true, 16, {}, {16, 24, 32}},
      {0, true, 20, {}, {24, 16, 32}},  // equal distance: the larger first
      {0, true, 0, {}, {32, 24, 16}},   // no native depth known: largest first
      {24, true, 32, {}, {24, 16}},
      {12, false, 16, {}, {12}},         // a cap under 16 stands alone
      {0, false, 16, {16, 24}, {24, 16}},
      {0, false, 16, {20}, {32, 24, 16}},  // nothing in common: unfiltered
  };
  for (auto& c : cases) {
    std::vector<uint32_t> known = c.known;
    // The list of known depths ends at a zero, so one is added to each. An empty list is passed as
    // a null pointer instead.
    known.push_back(0);
    uint32_t out[3] = {};
    int n = out_bit_candidates(c.cap, c.native, c.native_bits,
                               c.known.empty() ? nullptr : known.data(), out);
    // Only the first n entries are compared, so a wrong count fails as well as a wrong order.
    EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.expect)
        << "cap " << c.cap << " native " << c.native << " bits " << c.native_bits;
  }
}

// The block is two channels times the container's bytes, not the valid ones: 24 bits take 6 bytes
// packed and 8 padded. At 96000 Hz that is 576000 or 768000 bytes per second.
TEST(WaveFormatRecord, ContainersAndBlockAlign) {
  struct {
    uint32_t valid;
    bool packed;
    uint16_t container, block;
  } cases[] = {{16, true, 16, 4}, {24, true, 24, 6}, {24, false, 32, 8}, {32, true, 32, 8},
               {16, false, 32, 8}};
  for (auto& c : cases) {
    WaveFormat f;
    out_fill_format(f, 96000, c.valid, c.packed);
    EXPECT_EQ(f.format_tag, 0xFFFE);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.bits_per_sample, c.container);
    EXPECT_EQ(f.block_align, c.block);
    EXPECT_EQ(f.avg_bytes_per_sec, 96000u * c.block);
    EXPECT_EQ(f.valid_bits, c.valid);
    EXPECT_EQ(f.extra_size, 22);
    EXPECT_EQ(f.channel_mask, 3u);
  }
}

// Stands in for the device count, so that the numeric cases do not depend on the machine.
int three_dacs() { return 3; }

// The "wdmks:" prefix selects kernel streaming and is cut from the device text. It is matched by
// case, so "WDMKS:" is taken as part of an ordinary name. Of the plain numbers, 2 and 3 stay with
// Wasapi when the count is three, while 12 goes to kernel streaming. An empty setting becomes
// "default".
TEST(BackendChoice, FromTheConfiguredDevice) {
  struct {
    const char* configured;
    OutputBackend backend;
    const char* device_text;
  } cases[] = {
      {"", OutputBackend::Wasapi, "default"},
      {"default", OutputBackend::Wasapi, "default"},
      {"wdmks:USB DAC", OutputBackend::KernelStreaming, "USB DAC"},
      {"WDMKS:USB DAC", OutputBackend::Wasapi, "WDMKS:USB DAC"},
      {"2", OutputBackend::Wasapi, "2"},
      {"3", OutputBackend::Wasapi, "3"},
      {"12", OutputBackend::KernelStreaming, "12"},
      {"Speakers", OutputBackend::Wasapi, "Speakers"},
  };
  for (auto& c : cases) {
    std::string device_text;
    EXPECT_EQ(choose_output_backend(c.configured, device_text, three_dacs), c.backend) << c.configured;
    EXPECT_EQ(device_text, c.device_text);
  }
}

}  // namespace
