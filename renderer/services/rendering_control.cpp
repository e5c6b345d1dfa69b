/*
 * Carries out a control point's volume and mute requests on the engine and reads both values back
 * from it, so no copy is kept here. A request body becomes an argument map, the action name picks
 * a handler from a table, and the handler returns the reply's arguments or throws a fault. The two
 * setters post a change event after the engine call, and the snapshot supplies the values that
 * such an event reports.
 */
#include "renderer/services/rendering_control.h"

#include <functional>

#include "renderer/engine/engine_client.h"
#include "renderer/services/player_events.h"
#include "shared/xml/xml_text.h"

namespace {

using Handler = std::function<SoapArgs(const Config&, const SoapArgs&)>;

// Decimal with leading blanks and a sign; stops at the first non-digit; no digits gives 0.
// The engine client holds the result within 0..100, so large inputs saturate.
int32_t lenient_volume(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Clamping inside the loop keeps v * 10 far from overflow however many digits arrive, and
    // makes the final cast to 32 bits exact: "99999999999" ends as 1000000, " -12dB" as -12.
    if (v > 1000000) v = 1000000;
  }
  return static_cast<int32_t>(negative ? -v : v);
}

// The match is exact, so any other spelling, such as "on" or "tRUE", counts as not muted.
bool mute_on(const std::string& value) {
  static const char* kOn[] = {"1", "true", "True", "TRUE", "yes", "Yes", "YES"};
  for (const char* on : kOn)
    if (value == on) return true;
  return false;
}

EngineStatus current_status() {
  EngineStatus status;
  engine_status(status);
  return status;
}

SoapArgs rcs_set_volume(const Config&, const SoapArgs& args) {
  auto it = args.find("DesiredVolume");
  if (it == args.end()) throw SoapFault("Missing DesiredVolume", 402);
  // The engine is set before the event is posted; the other way round, the event could be built
  // from the old volume.
  engine_set_volume(lenient_volume(it->second));
  post_player_event(kChangeAction);
  return {};
}

SoapArgs rcs_get_volume(const Config&, const SoapArgs&) {
  return {{"CurrentVolume", std::to_string(current_status().volume)}};
}

SoapArgs rcs_set_mute(const Config&, const SoapArgs& args) {
  auto it = args.find("DesiredMute");
  // A missing DesiredMute is taken as "0" and unmutes, whereas a missing DesiredVolume is a fault.
  engine_set_mute(mute_on(it == args.end() ? "0" : it->second) ? 1 : 0);
  post_player_event(kChangeAction);
  return {};
}

SoapArgs rcs_get_mute(const Config&, const SoapArgs&) {
  return {{"CurrentMute", current_status().mute ? "1" : "0"}};
}

SoapArgs rcs_list_presets(const Config&, const SoapArgs&) {
  return {{"CurrentPresetNameList", "FactoryDefaults"}};
}

SoapArgs rcs_select_preset(const Config&, const SoapArgs&) { return {}; }

const std::map<std::string, Handler>& action_table() {
  static const std::map<std::string, Handler> table = {
      {"SetVolume", rcs_set_volume},     {"GetVolume", rcs_get_volume},
      {"SetMute", rcs_set_mute},         {"GetMute", rcs_get_mute},
      {"ListPresets", rcs_list_presets}, {"SelectPreset", rcs_select_preset},
  };
  return table;
}

}  // namespace

SoapArgs rendering_control_dispatch(const Config& cfg, const std::string& action,
                                    const std::string& body) {
  const SoapArgs args = parse_soap_args(body);
  auto it = action_table().find(action);
  if (it == action_table().end()) throw SoapFault("Invalid Action", 401);
  return it->second(cfg, args);
}

std::map<std::string, std::string> rcs_state_snapshot() {
  // One status read serves both values, so they belong to the same moment.
  const EngineStatus status = current_status();
  return {{"Mute", status.mute ? "1" : "0"}, {"Volume", std::to_string(status.volume)}};
}
