/*
 * Turns the kernel-streaming filters into a list of named playback devices, then prints it or
 * picks one device from it. wdmks_list_devices drives the work: it keeps the filters that resemble
 * a DAC endpoint, reads the formats their data ranges claim, composes a name, merges duplicates
 * and numbers what remains. The range probe opens a filter without creating a pin, while the full
 * listing creates real pins to test each claimed format. Nothing is cached between calls, so
 * filters and endpoints are opened or enumerated afresh.
 */
#include "renderer/audio/output/ks_discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/kernel_streaming/kernel_streaming.h"
#include "renderer/audio/output/output_format.h"
#include "renderer/audio/output/wasapi_output.h"
#include "renderer/base/buffer_log.h"
#include "renderer/base/engine_log.h"

using platform::audio::EndpointPtr;
using platform::ks::Communication;
using platform::ks::Dataflow;
using platform::ks::Filter;
using platform::ks::PinCategory;
using platform::ks::PinInterface;
using platform::ks::kKsOk;

namespace {

// Limits the rate list of a listing line. All twelve table rates with their commas come to 81
// characters, so the full set fits.
constexpr size_t kRatesTextMax = 95;

struct CategoryName {
  PinCategory category;
  const char* name;
};
constexpr CategoryName kCategoryNames[] = {
    {PinCategory::Speaker, "Speakers"},
    {PinCategory::Headphones, "Headphones"},
    {PinCategory::HeadMountedDisplayAudio, "Head Mounted Display Audio"},
    {PinCategory::DesktopSpeaker, "Desktop Speaker"},
    {PinCategory::RoomSpeaker, "Room Speaker"},
    {PinCategory::CommunicationSpeaker, "Communication Speaker"},
    {PinCategory::LowFrequencyEffectsSpeaker, "LFE Speakers"},
    {PinCategory::AnalogConnector, "Analog"},
    {PinCategory::DigitalAudioInterface, "Digital"},
    {PinCategory::LineConnector, "Line"},
    {PinCategory::LegacyAudioConnector, "Audio"},
    {PinCategory::SpdifInterface, "SPDIF Interface"},
};

bool contains_nocase(const std::string& text, const std::string& word) {
  return find_text_nocase(text.c_str(), word.c_str()) != nullptr;
}

// Equal lengths plus containment leave no room for a difference other than case.
bool equal_nocase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && contains_nocase(a, b);
}

// Success needs both the status and a non-null filter, so callers can use f without another test.
bool open_filter(const std::string& path, std::unique_ptr<Filter>& f) {
  return platform::ks::ks_system().open_filter(path, f) == kKsOk && f;
}

// A playback pin takes data in and must be one a client can connect to, hence Sink or Both. A
// failed property read counts as not a render pin.
bool is_render_pin(Filter& f, uint32_t pin) {
  Dataflow flow;
  Communication comm;
  return f.pin_dataflow(pin, flow) == kKsOk && flow == Dataflow::In && f.pin_communication(pin, comm) == kKsOk &&
         (comm == Communication::Sink || comm == Communication::Both);
}

// A failed enumeration gives an empty list, which wdmks_list_devices treats like a system without
// DACs: it drops the name filter and numbers from 1.
std::vector<std::string> dac_endpoint_names() {
  std::vector<std::string> names;
  std::vector<EndpointPtr> list;
  if (platform::audio::audio_system().enumerate_active(list) != platform::audio::kAudioOk) return names;
  for (const EndpointPtr& ep : list) {
    std::string name;
    if (endpoint_is_dac(ep) && endpoint_friendly_name(ep, name)) names.push_back(name);
  }
  return names;
}

uint32_t highest_rate(const std::vector<KsEntry>& e) {
  uint32_t h = 0;
  for (const KsEntry& x : e) h = std::max(h, x.first);
  return h;
}

// Walks the fixed depths rather than the entries, so each depth appears once and in ascending
// order: 44100/24, 48000/16 and 48000/24 give "16,24".
std::string joined_depths(const std::vector<KsEntry>& e) {
  std::string out;
  for (uint32_t b : kProbeDepths)
    if (std::any_of(e.begin(), e.end(), [&](const KsEntry& x) { return x.second == b; }))
      out += (out.empty() ? "" : ",") + std::to_string(b);
  return out;
}

std::string joined_rates(const std::vector<KsEntry>& e) {
  std::string out;
  for (uint32_t r : kTableRates) {
    if (!std::any_of(e.begin(), e.end(), [&](const KsEntry& x) { return x.first == r; })) continue;
    std::string item = (out.empty() ? "" : ",") + std::to_string(r);
    // Stops before a rate that would not fit whole, so the text never ends in a cut number.
    if (out.size() + item.size() > kRatesTextMax) break;
    out += item;
  }
  return out;
}

// The per-rate lines of the full listing: each claimed format tried on a real pin.
void print_formats(const std::string& path, const std::string& name, bool looped, const std::vector<KsEntry>& e) {
  uint32_t pin = 0;
  bool pin_looped = false;
  std::unique_ptr<Filter> f;
  if (!open_filter(path, f) || !find_render_pin(path, name, pin, pin_looped)) {
    std::printf("        (could not re-open filter to probe packed/padded - skipped)\n");
    return;
  }
  for (uint32_t rate : kTableRates) {
    std::string items;
    for (uint32_t bits : kProbeDepths) {
      if (!std::any_of(e.begin(), e.end(), [&](const KsEntry& x) { return x.first == rate && x.second == bits; }))
        continue;
      char item[64];
      // A 32-bit sample has just one container width and gets one trial; 16 and 24 are tried both
      // packed and in a 32-bit container.
      if (bits == 32)
        std::snprintf(item, sizeof item, "%u-bit(%s)", bits,
                      ks_try_format(path, pin, looped, rate, bits, false) ? "OK" : "fail");
      else
        std::snprintf(item, sizeof item, "%u-bit(packed=%s,padded=%s)", bits,
                      ks_try_format(path, pin, looped, rate, bits, true) ? "OK" : "fail",
                      ks_try_format(path, pin, looped, rate, bits, false) ? "OK" : "fail");
      if (!items.empty()) items += ", ";
      items += item;
    }
    if (!items.empty()) std::printf("        %u Hz: %s\n", rate, items.c_str());
  }
}

}  // namespace

// A path holding "_c_07" gives 7. A marker without two digits behind it is passed over and the
// search resumes one character on, so overlapping markers are found too: "ab_c_c_12" gives 12.
int ks_path_channel(const std::string& path) {
  if (path.size() < 2) return -1;
  size_t at = path.find("_c_", 2);
  while (at != std::string::npos) {
    if (at + 4 < path.size() + 0 && std::isdigit(static_cast<unsigned char>(path[at + 3])) &&
        std::isdigit(static_cast<unsigned char>(path[at + 4])))
      return (path[at + 3] - '0') * 10 + (path[at + 4] - '0');
    at = path.find("_c_", at + 1);
  }
  return -1;
}

// Takes the first render pin whose category is in the table; a pin with an unlisted category is
// passed over. On false, out is left untouched.
bool ks_pin_category_name(const std::string& path, std::string& out) {
  std::unique_ptr<Filter> f;
  uint32_t count = 0;
  if (!open_filter(path, f) || f->pin_count(count) != kKsOk) return false;
  for (uint32_t pin = 0; pin < count; ++pin) {
    PinCategory c;
    if (!is_render_pin(*f, pin) || f->pin_category(pin, c) != kKsOk) continue;
    for (const CategoryName& n : kCategoryNames) {
      if (n.category == c) {
        out = n.name;
        return true;
      }
    }
  }
  return false;
}

// Expands each PCM range to the table rates and depths inside it: 44100 to 96000 Hz at 16 to 24
// bits gives four rates times two depths, eight entries. These are only the driver's claims;
// ks_try_format tests one. Either flag pointer may be null.
int ks_probe_ranges(const std::string& path, std::vector<KsEntry>& entries, int capacity, bool* has_looped,
                    bool* has_streaming) {
  entries.clear();
  if (has_looped) *has_looped = false;
  if (has_streaming) *has_streaming = false;
  std::unique_ptr<Filter> f;
  uint32_t count = 0;
  if (!open_filter(path, f) || f->pin_count(count) != kKsOk) return 0;
  for (uint32_t pin = 0; pin < count; ++pin) {
    std::vector<platform::ks::DataRange> ranges;
    if (f->pin_data_ranges(pin, ranges) != kKsOk) continue;
    for (const platform::ks::DataRange& r : ranges) {
      if (!r.audio_pcm) continue;
      for (uint32_t rate : kTableRates) {
        if (rate < r.min_rate || rate > r.max_rate) continue;
        for (uint32_t bits : kProbeDepths) {
          if (bits < r.min_bits || bits > r.max_bits) continue;
          KsEntry e{rate, bits};
          // Ranges may overlap, so a pair is kept once. Twelve rates times three depths is 36, so
          // kKsProbeEntries has room for every possible pair.
          if (std::find(entries.begin(), entries.end(), e) != entries.end()) continue;
          if (static_cast<int>(entries.size()) < capacity) entries.push_back(e);
        }
      }
    }
    // The interface flags describe this one pin, where the scan ends. Its interfaces are read only
    // when the caller asked for at least one flag.
    if (!entries.empty() && is_render_pin(*f, pin)) {
      std::vector<PinInterface> ifs;
      if ((has_looped || has_streaming) && f->pin_interfaces(pin, ifs) == kKsOk) {
        for (PinInterface i : ifs) {
          if (i == PinInterface::Looped && has_looped) *has_looped = true;
          if (i == PinInterface::Streaming && has_streaming) *has_streaming = true;
        }
      }
      break;
    }
  }
  return static_cast<int>(entries.size());
}

// Asks the audio endpoint, not the filter, which formats it accepts, using the first endpoint
// whose name equals the given one apart from case. The result 0 covers a failed enumeration or
// activation, no such endpoint and no accepted format alike.
int ks_probe_via_endpoint(const std::string& endpoint_name, std::vector<KsEntry>& entries, int capacity) {
  entries.clear();
  std::vector<EndpointPtr> list;
  if (platform::audio::audio_system().enumerate_active(list) != platform::audio::kAudioOk) return 0;
  for (const EndpointPtr& ep : list) {
    std::string name;
    if (!endpoint_friendly_name(ep, name) || !equal_nocase(name, endpoint_name)) continue;
    std::unique_ptr<platform::audio::ExclusiveClient> c;
    if (ep->activate(c) != platform::audio::kAudioOk) return 0;
    for (uint32_t rate : kTableRates) {
      for (uint32_t bits : kProbeDepths) {
        WaveFormat w;
        // 16 bits go in a 16-bit container and 24 bits in a 32-bit one; 32 ignores the packed
        // flag.
        out_fill_format(w, rate, bits, bits != 24);
        if (c->format_supported(to_pcm_format(w)) && static_cast<int>(entries.size()) < capacity)
          entries.push_back({rate, bits});
      }
    }
    break;
  }
  return static_cast<int>(entries.size());
}

// Creating the pin is the test. Pin and filter are both released on return, the pin first because
// it is declared last, so one trial does not hold the device against the next.
bool ks_try_format(const std::string& path, uint32_t pin, bool looped, uint32_t rate, uint32_t bits, bool packed) {
  std::unique_ptr<Filter> f;
  if (!open_filter(path, f)) return false;
  WaveFormat w;
  out_fill_format(w, rate, bits, packed);
  std::unique_ptr<platform::ks::Pin> p;
  return f->create_pin(pin, looped ? PinInterface::Looped : PinInterface::Streaming, to_pcm_format(w), p) == kKsOk;
}

// Looks at every pin before deciding, so a looped pin wins even over a lower-numbered streaming
// one: with pin 1 streaming and pin 3 looped the result is 3. The outputs are set only on true.
bool find_render_pin(const std::string& path, const std::string& name, uint32_t& pin_out, bool& looped) {
  std::unique_ptr<Filter> f;
  uint32_t st = platform::ks::ks_system().open_filter(path, f);
  if (st != kKsOk || !f) {
    BUF_LOG_WARN("could not open KS filter \"%s\": %lu", name.c_str(), static_cast<unsigned long>(st));
    return false;
  }
  uint32_t count = 0;
  st = f->pin_count(count);
  if (st != kKsOk) {
    BUF_LOG_WARN("KSPROPERTY_PIN_CTYPES failed: %lu", static_cast<unsigned long>(st));
    return false;
  }
  int rt = -1, cyclic = -1;
  for (uint32_t pin = 0; pin < count; ++pin) {
    std::vector<PinInterface> ifs;
    if (!is_render_pin(*f, pin) || f->pin_interfaces(pin, ifs) != kKsOk) continue;
    bool has_rt = std::find(ifs.begin(), ifs.end(), PinInterface::Looped) != ifs.end();
    bool has_cyclic = std::find(ifs.begin(), ifs.end(), PinInterface::Streaming) != ifs.end();
    if (has_rt && rt < 0) rt = static_cast<int>(pin);
    else if (has_cyclic && cyclic < 0) cyclic = static_cast<int>(pin);
  }
  if (rt >= 0) {
    pin_out = static_cast<uint32_t>(rt);
    looped = true;
    BUF_LOG_INFO("selected pin %lu (WaveRT) on \"%s\"", static_cast<unsigned long>(rt), name.c_str());
    return true;
  }
  if (cyclic >= 0) {
    pin_out = static_cast<uint32_t>(cyclic);
    looped = false;
    BUF_LOG_INFO("no WaveRT-capable pin - using WaveCyclic pin %lu on \"%s\" (expected for most USB Audio Class "
                 "drivers)",
                 static_cast<unsigned long>(cyclic), name.c_str());
    return true;
  }
  BUF_LOG_WARN("no WaveRT- or WaveCyclic-capable render pin found on \"%s\"", name.c_str());
  return false;
}

// Containment is tried both ways because either name may carry extra words: "DAC X" matches the
// endpoint "Speakers (DAC X)", and the reverse holds too.
bool match_endpoint_name(const std::string& device_name, std::string& out) {
  for (const std::string& n : dac_endpoint_names()) {
    if (contains_nocase(n, device_name) || contains_nocase(device_name, n)) {
      out = n;
      return true;
    }
  }
  return false;
}

// Applies the same test as match_endpoint_name but returns the endpoint itself. Null means a
// failed enumeration or no match.
EndpointPtr find_endpoint_by_name(const std::string& name) {
  std::vector<EndpointPtr> list;
  if (platform::audio::audio_system().enumerate_active(list) != platform::audio::kAudioOk) return nullptr;
  for (const EndpointPtr& ep : list) {
    std::string n;
    if (endpoint_is_dac(ep) && endpoint_friendly_name(ep, n) && (contains_nocase(n, name) || contains_nocase(name, n)))
      return ep;
  }
  return nullptr;
}

// Both modes run the same loop, so a number printed by a listing selects the same device as long
// as the set of devices has not changed. With listing set, sel is reset but not filled.
bool wdmks_list_devices(int index, const char* wanted_in, bool listing, bool full, KsSelection* sel) {
  const std::vector<std::string> dacs = dac_endpoint_names();
  const int n = static_cast<int>(dacs.size());
  const std::string wanted = wanted_in ? wanted_in : "";
  // Reset before the enumeration can fail, so a selection left from an earlier call is not taken
  // for a result.
  if (sel) *sel = KsSelection{};
  std::vector<platform::ks::FilterInterface> interfaces;
  if (platform::ks::ks_system().enumerate(interfaces) != kKsOk) return listing;
  std::vector<std::string> seen_paths, names;
  int position = 0;
  for (const platform::ks::FilterInterface& fi : interfaces) {
    if (std::find(seen_paths.begin(), seen_paths.end(), fi.path) != seen_paths.end()) continue;
    if (seen_paths.size() < kKsMaxSeen) seen_paths.push_back(fi.path);
    std::string friendly = fi.friendly_name.empty() ? fi.description : fi.friendly_name;
    if (friendly.size() > kDeviceNameMax) friendly.resize(kDeviceNameMax);
    // Without any DAC endpoint there is nothing to compare with, so no filter is dropped here.
    if (n > 0 && std::none_of(dacs.begin(), dacs.end(), [&](const std::string& d) {
          return contains_nocase(d, friendly) || contains_nocase(friendly, d);
        }))
      continue;

    std::vector<KsEntry> entries;
    bool looped = false, streaming = false;
    ks_probe_ranges(fi.path, entries, kKsProbeEntries, &looped, &streaming);
    const uint32_t highest = highest_rate(entries);
    std::string name = friendly;
    std::string category;
    const int channel = ks_path_channel(fi.path);
    // The category makes a name such as "Speakers (DAC X)". When the friendly name already
    // contains it, or no listed category is found, the other branch looks for a distinguishing
    // name.
    if (ks_pin_category_name(fi.path, category) && name.find(category) == std::string::npos) {
      name = category + " (" + friendly + ")";
    } else {
      bool named = false;
      // An endpoint's name is borrowed only if its highest accepted rate equals the highest the
      // filter claims, since containment alone could fit several endpoints.
      if (!entries.empty() && highest && n > 0) {
        for (const std::string& d : dacs) {
          std::vector<KsEntry> ep;
          if (contains_nocase(d, friendly) && ks_probe_via_endpoint(d, ep, kKsProbeEntries) > 0 &&
              highest_rate(ep) == highest) {
            name = d;
            named = true;
            break;
          }
        }
      }
      if (!named && channel >= 0) name = friendly + " (ch" + std::to_string(channel) + ")";
    }
    if (name.size() > kDeviceNameMax) name.resize(kDeviceNameMax);

    if (std::any_of(names.begin(), names.end(), [&](const std::string& s) { return equal_nocase(s, name); })) {
      // The same device on another interface: the lower channel number is the one used.
      if (sel && sel->found && equal_nocase(sel->name, name) && channel >= 0 &&
          (sel->channel < 0 || channel < sel->channel)) {
        // With channel 3 selected, a duplicate on channel 1 replaces the path, while one without a
        // channel is ignored.
        sel->path = fi.path;
        sel->channel = channel;
      }
      // Skips the increment of position, so merged duplicates leave no gaps in the numbering.
      continue;
    }
    if (names.size() < kKsMaxSeen) names.push_back(name);
    // Numbers continue after the DAC endpoints: with two of them, the first device here is 3.
    // choose_output_backend relies on this order.
    const int number = n + 1 + position;
    if (listing) {
      const char* backend = looped && streaming ? "waveRT,waveCyclic" : looped ? "waveRT" : streaming ? "waveCyclic" : "";
      std::printf("  %d - %s [WDM-KS] {bits:%s}{rates:%s}{backend:%s}\n", number, name.c_str(),
                  joined_depths(entries).c_str(), joined_rates(entries).c_str(), backend);
      if (full) print_formats(fi.path, name, looped, entries);
    } else if (sel && !sel->found) {
      // Up to two characters starting with a digit are a listing number, so "12" means number 12
      // while "123" is matched as the start of a name. With nothing wanted, the index counts
      // positions from 0.
      bool pick;
      if (!wanted.empty() && wanted.size() <= 2 && std::isdigit(static_cast<unsigned char>(wanted[0])))
        pick = number == std::atoi(wanted.c_str());
      else if (!wanted.empty())
        pick = name.compare(0, wanted.size(), wanted) == 0;
      else
        pick = position == (index < 0 ? 0 : index);
      if (pick) {
        // The loop runs on after a pick, so that a later duplicate with a lower channel can still
        // replace the path.
        sel->found = true;
        sel->path = fi.path;
        sel->name = name;
        sel->channel = channel;
      }
    }
    ++position;
  }
  return listing ? true : (sel && sel->found);
}

void wdmks_print_devices(bool full) {
  std::printf("WDM-KS output devices:\n");
  wdmks_list_devices(0, nullptr, true, full, nullptr);
  std::printf("\n");
  std::fflush(stdout);
}
