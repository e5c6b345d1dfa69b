/*
 * Keeps the configured output device and the renderer's displayed name in step with the DACs that
 * are plugged in. Endpoint notifications wake a watch thread, which lets a burst settle, then may
 * switch the settings to another DAC and restart the engine, and finally refreshes the shared
 * state. That state gives the name suffix and the status texts, and a change of it is announced to
 * control points. Devices are matched by name, first exactly and then without the instance number
 * that the system may put in front. Settings are changed under the ini lock, and the engine
 * restarts after its release.
 */
#include "renderer/host/dac_watch.h"

#include <memory>
#include <mutex>
#include <thread>

#include "platform/audio_endpoints/audio_endpoints.h"
#include "platform/audio_endpoints/audio_event.h"
#include "renderer/engine/engine_client.h"
#include "renderer/services/player_events.h"
#include "renderer/setup/setup_site.h"
#include "renderer/upnp/gena_subscriptions.h"
#include "renderer/upnp/ssdp_responder.h"
#include "shared/ini/ini_lock.h"
#include "shared/log/process_log.h"

namespace {

constexpr const char* kCategory = "dac-watch";
constexpr int kQuietMs = 1500;
constexpr const char* kDefault = "default";

std::atomic<int32_t> g_state{kDacConnected};
std::mutex g_update_mutex;  // serialises update_renderer_name
std::mutex g_name_mutex;    // guards g_name
std::string g_name;
std::shared_ptr<platform::AudioEvent> g_event;
// Tells the watch thread that a burst held at least one arrival; removals wake it without setting
// this.
std::atomic<bool> g_arrival{false};
DacWatchClock g_clock = default_dac_watch_clock();  // set before the watch starts

const char* suffix(int32_t state) {
  return state == kDacMissing ? " [No DAC]" : state == kDacNeedsSetup ? " [Setup DAC]" : "";
}

std::string displayed() {
  std::lock_guard<std::mutex> g(g_name_mutex);
  return g_name + suffix(g_state.load());
}

void info(const std::string& text) {
  if (log_enabled()) log_line(kLogInfo, kCategory, text);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The flag is set before the event, so the woken thread finds it. The local shared pointer keeps
// the event alive during set().
void dac_watch_notify_cb(platform::audio::EndpointChange change) {
  if (change == platform::audio::EndpointChange::Arrival) g_arrival = true;
  if (auto e = g_event) e->set();
}

// The configured DAC wins when present. Failing that, a scanned device that is also active means
// setup is needed. "default" is not a chosen DAC, so it never counts as connected: with no
// endpoints it is missing, with some it needs setup.
DacState dac_check(const std::vector<std::string>& names) {
  const std::string d = normalize_dac_key(engine_device_name());
  if (d != kDefault && !match_device_name(names, d).empty()) return kDacConnected;
  for (const std::string& s : scanned_device_names())
    if (!match_device_name(names, normalize_dac_key(s)).empty()) return kDacNeedsSetup;
  if (d == kDefault) return names.empty() ? kDacMissing : kDacNeedsSetup;
  return kDacMissing;
}

bool enumerate(std::vector<std::string>& names) {
  names.clear();
  std::vector<platform::audio::EndpointPtr> list;
  if (platform::audio::audio_system().enumerate_active(list) != platform::audio::kAudioOk) return false;
  for (const auto& ep : list) {
    std::string name;
    // An endpoint whose name cannot be read is left out, without failing the whole listing.
    if (ep && ep->friendly_name(name)) names.push_back(name);
  }
  return true;
}

// Writes the changed settings; the caller holds the ini lock.
bool write_settings(const Config& cfg) { return write_ini(cfg, cfg.iniPath); }

void dac_watch(Config cfg, DacWatchClock clock) {
  // Registered before the first switch_dac, so a DAC plugged in during that call still sets the
  // event and is handled on the next pass.
  const int registration = platform::audio::audio_system().register_notify(dac_watch_notify_cb);
  if (registration == 0) {
    if (log_enabled()) log_line(kLogWarn, kCategory, "could not watch for DACs being plugged in");
    return;
  }
  for (bool at_startup = true;; at_startup = false) {
    switch_dac(cfg, at_startup);
    // An arrival leaves this inner loop and runs switch_dac again. A burst of removals alone stays
    // inside, refreshing the device list and the name but leaving the settings untouched.
    for (bool removal = false;; removal = true) {
      // After a removal the setup page's device list must not offer the gone DAC as there.
      if (removal) rescan_devices();
      update_renderer_name();
      g_event->wait(-1);
      // Restarts the quiet period with each further notification: signals at 0, 1000 and 2000 ms
      // end the wait at about 3500 ms. One plug-in can raise several notifications, and this
      // handles them as one.
      while (clock.wait(*g_event, kQuietMs)) {
      }
      // Reading and clearing in one step keeps an arrival that comes later for the next round. A
      // burst with both kinds of change counts as an arrival.
      if (g_arrival.exchange(false)) break;
    }
  }
}

}  // namespace

// Drops an instance number right after the first bracket: "Speakers (2- USB DAC)" becomes
// "Speakers (USB DAC)". Without digits followed by "- " the name comes back unchanged, so
// "Speakers (2 USB)" keeps its 2.
std::string normalize_device_name(const std::string& name) {
  size_t open = name.find('(');
  if (open == std::string::npos) return name;
  size_t p = open + 1, digits = p;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == p || name.compare(digits, 2, "- ") != 0) return name;
  return name.substr(0, p) + name.substr(digits + 2);
}

// The exact pass runs over the whole list first, so two DACs of one model that differ by instance
// number are told apart while both are present. The result is the spelling from the list, or empty
// when nothing matches.
std::string match_device_name(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return n;
  const std::string wanted = normalize_device_name(name);
  for (const std::string& n : names)
    if (normalize_device_name(n) == wanted) return n;
  return {};
}

// A failed enumeration gives an empty list here, just like no devices; dac_check_now tells the two
// apart.
std::vector<std::string> list_audio_endpoints() {
  std::vector<std::string> names;
  enumerate(names);
  return names;
}

// Returns the key as stored in the map, which callers need to find the entry, and not the name
// asked for. Empty means no saved settings.
std::string find_dac_profile(const Config& cfg, const std::string& name) {
  const std::string key = normalize_dac_key(name);
  if (cfg.dacProfiles.count(key)) return key;
  const std::string wanted = normalize_device_name(key);
  for (const auto& [k, settings] : cfg.dacProfiles)
    if (normalize_device_name(k) == wanted) return k;
  return {};
}

// Changing the device keeps the "wdmks:" prefix if there was one, so the output mode survives the
// change of name.
void set_output_device_name(Config& cfg, const std::string& name) {
  const bool ks = cfg.outputDevice.rfind("wdmks:", 0) == 0;
  cfg.outputDevice = (ks ? "wdmks:" : "") + normalize_dac_key(name);
}

void rename_dac_profile(Config& cfg, const std::string& key, const std::string& name) {
  const std::string n = normalize_dac_key(name);
  if (n != key) {
    auto it = cfg.dacProfiles.find(key);
    if (it != cfg.dacProfiles.end()) {
      // Copied out before the erase, which destroys the element. A profile already stored under
      // the new name is overwritten.
      DacSettings moved = it->second;
      cfg.dacProfiles.erase(it);
      cfg.dacProfiles[n] = moved;
    }
  }
  dac_settings_for(cfg, n);
}

DacState dac_check_now() {
  std::vector<std::string> names;
  if (!enumerate(names)) return kDacConnected;  // nothing is blocked when devices cannot be read
  return dac_check(names);
}

DacState dac_state() { return static_cast<DacState>(g_state.load()); }

std::string renderer_display_name(const std::string& name) { return name + suffix(g_state.load()); }

bool dac_problem() { return g_state.load() != kDacConnected; }

std::string dac_state_text() {
  const DacState s = dac_state();
  if (s == kDacConnected) return {};
  // With "default" configured no particular DAC can be absent, so even the missing state asks for
  // setup.
  if (s == kDacMissing && normalize_dac_key(engine_device_name()) != kDefault) return "DAC not connected";
  return "Need to setup DAC";
}

// Looks at the endpoints and the engine afresh instead of using the stored state, so it can also
// report a connected DAC that the engine is not ready to use. Empty means no error.
std::string dac_error_text() {
  const std::string d = normalize_dac_key(engine_device_name());
  if (d == kDefault) return "Need to setup DAC";
  if (match_device_name(list_audio_endpoints(), d).empty()) return "DAC not connected";
  if (engine_device_ready()) return {};
  return "Need to setup DAC";
}

void update_renderer_name() {
  // Held across both check and store, so a slower caller cannot replace a newer state with an
  // older one.
  std::lock_guard<std::mutex> one(g_update_mutex);
  const DacState state = dac_check_now();
  // Stores and compares in one step; an unchanged state sends nothing. The new value is in place
  // before the announcements, because the displayed name is built from it.
  if (g_state.exchange(state) == state) return;
  info("renderer name now " + quoted(displayed()));
  post_player_event(kChangeOpenHome);
  renderer_ssdp_reannounce(!renderer_gena_has_openhome_subscriber());
}

void switch_dac(const Config& watch_cfg, bool at_startup) {
  if (!at_startup) rescan_devices();
  bool restart = false;
  {
    // Held from the reload to the write, so a change saved by another holder of the lock is not
    // lost in between. Only the path comes from watch_cfg; the settings are read anew.
    std::lock_guard<std::mutex> ini(ini_file_mutex());
    Config cfg = reload_config(watch_cfg.iniPath);
    const std::string d = normalize_dac_key(cfg.outputDevice);
    const std::vector<std::string> names = list_audio_endpoints();
    const std::string found = d == kDefault ? "" : match_device_name(names, d);
    if (!found.empty()) {
      // The configured DAC is there under its own name: nothing to write and no reason to restart.
      if (found == d) return;
      // The configured DAC shows under another name: follow it.
      const std::string key = find_dac_profile(cfg, d);
      if (!key.empty()) rename_dac_profile(cfg, key, found);
      else set_output_device_name(cfg, found);
      if (!write_settings(cfg)) return;
      info("\"" + d + "\" is now connected as \"" + normalize_dac_key(found) +
           "\" - following it with the same settings and restarting the audio engine");
      restart = true;
    } else {
      const std::string prefix = d == kDefault ? "no DAC set up" : quoted(d) + " is not connected";
      if (at_startup) {
        // At startup the candidates are the connected endpoints that have saved settings. Exactly
        // one is switched to; with two or more the choice is left to the user.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const std::string& n : names)
          if (std::string key = find_dac_profile(cfg, n); !key.empty()) pairs.emplace_back(key, n);
        if (pairs.size() == 1) {
          const std::string name = normalize_dac_key(pairs[0].second);
          rename_dac_profile(cfg, pairs[0].first, pairs[0].second);
          if (write_settings(cfg)) {
            info(prefix + "; \"" + name + "\" is, with saved settings - switching to it with its own settings and "
                 "restarting the audio engine");
            restart = true;
          } else if (log_enabled()) {
            log_line(kLogWarn, kCategory, quoted(name) + " is connected with saved settings, but the settings file "
                     "could not be written");
          }
        } else if (pairs.size() > 1 && log_enabled()) {
          std::string list;
          for (size_t i = 0; i < pairs.size(); ++i)
            list += (i ? ", " : "") + quoted(normalize_dac_key(pairs[i].second));
          info(prefix + "; more than one connected DAC has saved settings (" + list +
               ") - not switching: choose one on the setup page");
        }
      } else {
        // After an arrival the scanned devices decide, not the endpoint list. Only a single one is
        // considered, and without a saved profile it is merely logged, since it has to be set up
        // first.
        const std::vector<std::string> scanned = scanned_device_names();
        if (scanned.size() == 1) {
          const std::string name = normalize_dac_key(scanned[0]);
          const std::string key = find_dac_profile(cfg, scanned[0]);
          if (!key.empty()) {
            rename_dac_profile(cfg, key, scanned[0]);
            if (write_settings(cfg)) {
              info(prefix + "; \"" + name + "\" is, with saved settings - switching to it and restarting the audio "
                   "engine");
              restart = true;
            } else if (log_enabled()) {
              log_line(kLogWarn, kCategory, quoted(name) + " is connected with saved settings, but the settings "
                       "file could not be written");
            }
          } else {
            info(prefix + "; new DAC \"" + name + "\" connected - set it up once on the setup page");
          }
        } else {
          info(prefix + "; " + std::to_string(scanned.size()) + " DACs connected - not switching");
        }
      }
    }
  }
  // Reached after the ini lock is released and only when the changed settings were written, so the
  // restarted engine can read them.
  if (restart) restart_engine();
}

DacWatchClock default_dac_watch_clock() {
  return {[](platform::AudioEvent& notified, int ms) { return notified.wait(ms); }};
}

void dac_watch_set_clock(DacWatchClock clock) { g_clock = std::move(clock); }

void dac_watch_start(const Config& cfg) {
  {
    std::lock_guard<std::mutex> g(g_name_mutex);
    g_name = cfg.friendlyName;
  }
  // The starting state is stored without an announcement; run_renderer starts the SSDP thread
  // after this call.
  g_state = dac_check_now();
  if (g_state.load() != kDacConnected) info("renderer name " + quoted(displayed()));
  g_event = std::make_shared<platform::AudioEvent>(false);
  // Without a usable event there is no watch thread, and the state stays until
  // update_renderer_name is called from elsewhere. The event has to exist before the thread
  // starts, which waits on it unchecked.
  if (!g_event->valid()) return;
  std::thread(dac_watch, cfg, g_clock).detach();
}
