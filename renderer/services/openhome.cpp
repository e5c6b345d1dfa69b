/*
 * Builds the UPnP service descriptions of the five OpenHome services from tables written out in
 * code. openhome_service_table picks a builder by service name; each builder lists its actions and
 * state variables through the small helpers and hands both lists to openhome_scpd_xml, which
 * passes them to the renderer's shared XML writer. The tables describe what the action handlers
 * and ohm_evented_values accept and return, so a name changed here has to change there too. Apart
 * from the fixed list of names, nothing is kept between calls.
 */
#include "renderer/services/openhome.h"

#include <algorithm>

// The list is built once, on the first call, and C++ guards that build against concurrent callers.
// The returned reference stays valid until the program ends. A name added here also needs a branch
// in openhome_service_table, or its description comes out empty.
const std::vector<std::string>& openhome_service_names() {
  static const std::vector<std::string> names = {"Product", "Playlist", "Info", "Time", "Volume"};
  return names;
}

// The name goes in unchecked: "Volume" gives "urn:av-openhome-org:service:Volume:1", and an
// unknown name gives a well-formed type for a service that does not exist. is_openhome_service is
// the check for that.
std::string openhome_service_type(const std::string& name) {
  return "urn:av-openhome-org:service:" + name + ":1";
}

bool is_openhome_service(const std::string& name) {
  const auto& names = openhome_service_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

using Args = std::vector<ScpdArgument>;

// The allowed list can be moved because the parameter is this function's own copy. It stays empty
// for variables without a fixed set of values; TransportState is the one that passes a list.
ScpdStateVariable variable(const std::string& name, const std::string& type, bool events,
                           std::vector<std::string> allowed = {}) {
  ScpdStateVariable v;
  v.name = name;
  v.dataType = type;
  v.sendEvents = events;
  v.allowedValues = std::move(allowed);
  return v;
}

// A variable declared through here needs a value under the same name in ohm_evented_values.
ScpdStateVariable evented(const std::string& name, const std::string& type) { return variable(name, type, true); }
// UPnP ties every action argument to a state variable. These variables exist for that alone: they
// carry a type and send no events.
ScpdStateVariable argument_type(const std::string& name, const std::string& type) {
  return variable(name, type, false);
}

// An action whose arguments are all out, each named with its variable.
ScpdAction query(const std::string& name, const std::vector<std::pair<std::string, std::string>>& outs) {
  // Each pair is the argument name, then the variable name. The arguments come out in the order
  // given, which is part of the action's description.
  Args args;
  for (const auto& [arg, related] : outs) args.push_back(scpd_out_arg(arg, related));
  return scpd_action(name, args);
}

ScpdAction none(const std::string& name) { return scpd_action(name, {}); }
// The argument is called "Value" whatever the action, and the handlers look it up by that name.
// The related variable supplies the type, so SetSourceIndexByName can borrow A_ARG_SourceName.
ScpdAction setter(const std::string& name, const std::string& related) {
  return scpd_action(name, {scpd_in_arg("Value", related)});
}
// The variable may have another name than the action: SourceXmlChangeCount answers with
// A_ARG_SourceXmlChangeCount.
ScpdAction getter(const std::string& name, const std::string& related) {
  return scpd_action(name, {scpd_out_arg("Value", related)});
}

// Every related name in the first list must be declared in the second, or a client cannot find the
// argument's type. A_ARG_SourceName serves three places: the argument of SetSourceIndexByName and
// both names returned by Source. The change count of the source XML can be asked for but is not
// evented.
std::string product_scpd() {
  return openhome_scpd_xml(
      {query("Manufacturer", {{"Name", "ManufacturerName"}, {"Info", "ManufacturerInfo"}, {"Url", "ManufacturerUrl"},
                              {"ImageUri", "ManufacturerImageUri"}}),
       query("Model", {{"Name", "ModelName"}, {"Info", "ModelInfo"}, {"Url", "ModelUrl"}, {"ImageUri", "ModelImageUri"}}),
       query("Product", {{"Room", "ProductRoom"}, {"Name", "ProductName"}, {"Info", "ProductInfo"},
                         {"Url", "ProductUrl"}, {"ImageUri", "ProductImageUri"}}),
       getter("Standby", "Standby"), setter("SetStandby", "Standby"), getter("SourceCount", "SourceCount"),
       getter("SourceXml", "SourceXml"), getter("SourceIndex", "SourceIndex"),
       setter("SetSourceIndex", "SourceIndex"), setter("SetSourceIndexByName", "A_ARG_SourceName"),
       scpd_action("Source", {scpd_in_arg("Index", "SourceIndex"), scpd_out_arg("SystemName", "A_ARG_SourceName"),
                              scpd_out_arg("Type", "A_ARG_SourceType"), scpd_out_arg("Name", "A_ARG_SourceName"),
                              scpd_out_arg("Visible", "A_ARG_SourceVisible")}),
       getter("Attributes", "Attributes"), getter("SourceXmlChangeCount", "A_ARG_SourceXmlChangeCount")},
      {evented("ManufacturerName", "string"), evented("ManufacturerInfo", "string"),
       evented("ManufacturerUrl", "string"), evented("ManufacturerImageUri", "string"),
       evented("ModelName", "string"), evented("ModelInfo", "string"), evented("ModelUrl", "string"),
       evented("ModelImageUri", "string"), evented("ProductRoom", "string"), evented("ProductName", "string"),
       evented("ProductInfo", "string"), evented("ProductUrl", "string"), evented("ProductImageUri", "string"),
       evented("Standby", "boolean"), evented("SourceIndex", "ui4"), evented("SourceCount", "ui4"),
       evented("SourceXml", "string"), evented("Attributes", "string"), argument_type("A_ARG_SourceName", "string"),
       argument_type("A_ARG_SourceType", "string"), argument_type("A_ARG_SourceVisible", "boolean"),
       argument_type("A_ARG_SourceXmlChangeCount", "ui4")});
}

// Relative seconds are i4 because such a seek may go backwards, while absolute seconds and indexes
// are ui4. The four TransportState values have to match the strings of ohm_transport_state_name,
// and IdArray is bin.base64 because ohm_id_array packs the ids into bytes and encodes them. The
// action names are the keys of the handler table in playlist_actions.
std::string playlist_scpd() {
  return openhome_scpd_xml(
      {none("Play"), none("Pause"), none("Stop"), none("Next"), none("Previous"), setter("SetRepeat", "Repeat"),
       getter("Repeat", "Repeat"), setter("SetShuffle", "Shuffle"), getter("Shuffle", "Shuffle"),
       setter("SeekSecondAbsolute", "A_ARG_Seconds"), setter("SeekSecondRelative", "A_ARG_RelativeSeconds"),
       setter("SeekId", "Id"), setter("SeekIndex", "A_ARG_Index"), getter("TransportState", "TransportState"),
       getter("Id", "Id"),
       scpd_action("Read", {scpd_in_arg("Id", "Id"), scpd_out_arg("Uri", "A_ARG_Uri"),
                            scpd_out_arg("Metadata", "A_ARG_Metadata")}),
       scpd_action("ReadList", {scpd_in_arg("IdList", "A_ARG_IdList"), scpd_out_arg("TrackList", "A_ARG_TrackList")}),
       scpd_action("Insert", {scpd_in_arg("AfterId", "Id"), scpd_in_arg("Uri", "A_ARG_Uri"),
                              scpd_in_arg("Metadata", "A_ARG_Metadata"), scpd_out_arg("NewId", "Id")}),
       setter("DeleteId", "Id"), none("DeleteAll"), getter("TracksMax", "TracksMax"),
       query("IdArray", {{"Token", "A_ARG_Token"}, {"Array", "IdArray"}}),
       scpd_action("IdArrayChanged", {scpd_in_arg("Token", "A_ARG_Token"), scpd_out_arg("Value", "A_ARG_Changed")}),
       getter("ProtocolInfo", "ProtocolInfo")},
      {variable("TransportState", "string", true, {"Playing", "Paused", "Stopped", "Buffering"}),
       evented("Repeat", "boolean"), evented("Shuffle", "boolean"), evented("Id", "ui4"),
       evented("IdArray", "bin.base64"), evented("TracksMax", "ui4"), evented("ProtocolInfo", "string"),
       argument_type("A_ARG_Seconds", "ui4"), argument_type("A_ARG_RelativeSeconds", "i4"),
       argument_type("A_ARG_Index", "ui4"), argument_type("A_ARG_Uri", "string"),
       argument_type("A_ARG_Metadata", "string"), argument_type("A_ARG_IdList", "string"),
       argument_type("A_ARG_TrackList", "string"), argument_type("A_ARG_Token", "ui4"),
       argument_type("A_ARG_Changed", "boolean")});
}

// In the three queries arguments and variables share their names, and ohm_info_action depends on
// it: it looks each argument up in the evented values under the argument's own name. Renaming one
// side alone would return empty strings.
std::string info_scpd() {
  return openhome_scpd_xml(
      {query("Counters",
             {{"TrackCount", "TrackCount"}, {"DetailsCount", "DetailsCount"}, {"MetatextCount", "MetatextCount"}}),
       query("Track", {{"Uri", "Uri"}, {"Metadata", "Metadata"}}),
       query("Details", {{"Duration", "Duration"}, {"BitRate", "BitRate"}, {"BitDepth", "BitDepth"},
                         {"SampleRate", "SampleRate"}, {"Lossless", "Lossless"}, {"CodecName", "CodecName"}}),
       getter("Metatext", "Metatext")},
      {evented("TrackCount", "ui4"), evented("DetailsCount", "ui4"), evented("MetatextCount", "ui4"),
       evented("Uri", "string"), evented("Metadata", "string"), evented("Duration", "ui4"),
       evented("BitRate", "ui4"), evented("BitDepth", "ui4"), evented("SampleRate", "ui4"),
       evented("Lossless", "boolean"), evented("CodecName", "string"), evented("Metatext", "string")});
}

// One query returns the whole state of the service; openhome_dispatch answers it from the evented
// values of the same names.
std::string time_scpd() {
  return openhome_scpd_xml(
      {query("Time", {{"TrackCount", "TrackCount"}, {"Duration", "Duration"}, {"Seconds", "Seconds"}})},
      {evented("TrackCount", "ui4"), evented("Duration", "ui4"), evented("Seconds", "ui4")});
}

// Balance and Fade are signed, their limits unsigned. Their actions stay listed although the
// handler accepts them without effect and reports 0 for the values and for both limits.
std::string volume_scpd() {
  return openhome_scpd_xml(
      {query("Characteristics", {{"VolumeMax", "VolumeMax"}, {"VolumeUnity", "VolumeUnity"},
                                 {"VolumeSteps", "VolumeSteps"}, {"VolumeMilliDbPerStep", "VolumeMilliDbPerStep"},
                                 {"BalanceMax", "BalanceMax"}, {"FadeMax", "FadeMax"}}),
       setter("SetVolume", "Volume"), none("VolumeInc"), none("VolumeDec"), getter("Volume", "Volume"),
       setter("SetBalance", "Balance"), none("BalanceInc"), none("BalanceDec"), getter("Balance", "Balance"),
       setter("SetFade", "Fade"), none("FadeInc"), none("FadeDec"), getter("Fade", "Fade"),
       setter("SetMute", "Mute"), getter("Mute", "Mute"), getter("VolumeLimit", "VolumeLimit")},
      {evented("Volume", "ui4"), evented("Mute", "boolean"), evented("Balance", "i4"), evented("Fade", "i4"),
       evented("VolumeLimit", "ui4"), evented("VolumeMax", "ui4"), evented("VolumeUnity", "ui4"),
       evented("VolumeSteps", "ui4"), evented("VolumeMilliDbPerStep", "ui4"), evented("BalanceMax", "ui4"),
       evented("FadeMax", "ui4")});
}

}  // namespace

std::string openhome_scpd_xml(const std::vector<ScpdAction>& actions,
                              const std::vector<ScpdStateVariable>& variables) {
  // The same document form as the UPnP services' descriptions.
  return renderer_scpd_xml(actions, variables);
}

std::string openhome_service_table(const std::string& name) {
  // Names are compared exactly, so "volume" falls through to the empty string at the end.
  if (name == "Product") return product_scpd();
  if (name == "Playlist") return playlist_scpd();
  if (name == "Info") return info_scpd();
  if (name == "Time") return time_scpd();
  if (name == "Volume") return volume_scpd();
  return {};
}
