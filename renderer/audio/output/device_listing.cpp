/*
 * Prints the active audio endpoints that pass the endpoint_is_dac filter as a numbered list, and
 * counts them with that same filter. The full listing also probes each endpoint and prints the bit
 * depths and rates it accepts, while the short one leaves those fields empty and does no probing.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "renderer/audio/output/wasapi_output.h"

using platform::audio::EndpointPtr;
using platform::audio::kAudioOk;

namespace {

// One line per table rate at which anything is accepted, with each depth's containers.
void wasapi_print_formats(const FormatSupportTable& t) {
  // Walks the rates on the outside so that table rows sharing a rate are gathered on one line,
  // whatever their order in the table.
  for (uint32_t rate : kTableRates) {
    std::string items;
    for (int i = 0; i < t.count; ++i) {
      if (t.rate[i] != rate) continue;
      char item[64];
      if (t.valid_bits[i] == 32)
        std::snprintf(item, sizeof item, "%u-bit(OK)", t.valid_bits[i]);
      else
        std::snprintf(item, sizeof item, "%u-bit(packed=%s,padded=%s)", t.valid_bits[i],
                      t.packed_ok[i] ? "OK" : "fail", t.padded_ok[i] ? "OK" : "fail");
      if (!items.empty()) items += ", ";
      items += item;
    }
    if (!items.empty()) std::printf("        %u Hz: %s\n", rate, items.c_str());
  }
}

}  // namespace

void wasapi_list_devices(bool full) {
  std::vector<EndpointPtr> list;
  if (platform::audio::audio_system().enumerate_active(list) != kAudioOk) {
    std::printf("unable to enumerate audio endpoints\n");
    return;
  }
  std::printf("Output devices:\n");
  unsigned n = 0;
  for (const EndpointPtr& ep : list) {
    if (!endpoint_is_dac(ep)) continue;
    std::string name;
    endpoint_friendly_name(ep, name);
    // Skipped endpoints use up no number, so the last one printed matches wasapi_count_endpoints
    // while the set of devices stays the same.
    ++n;
    if (!full) {
      std::printf("  %u - %s [WASAPI] {bits:}{rates:}\n", n, name.c_str());
      continue;
    }
    FormatSupportTable table;
    uint32_t bits[4] = {};
    std::string rates;
    wasapi_probe_bits(ep, table, bits, &rates);
    std::string bits_text;
    // A zero ends the list early; all four slots may be in use.
    for (int i = 0; i < 4 && bits[i]; ++i) bits_text += (i ? "," : "") + std::to_string(bits[i]);
    std::printf("  %u - %s [WASAPI] {bits:%s}{rates:%s}\n", n, name.c_str(), bits_text.c_str(),
                rates.c_str());
    wasapi_print_formats(table);
  }
  std::printf("\n");
  std::fflush(stdout);
}

int wasapi_count_endpoints() {
  std::vector<EndpointPtr> list;
  if (platform::audio::audio_system().enumerate_active(list) != kAudioOk) return 0;
  int n = 0;
  for (const EndpointPtr& ep : list)
    if (endpoint_is_dac(ep)) ++n;
  return n;
}
