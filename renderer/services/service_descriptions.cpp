/*
 * Builds the XML descriptions that tell control points which actions three UPnP services offer.
 * Each of the three service functions fills a list of actions and a list of state variables
 * through the small builders, then hands both to one shared writer that turns them into text. The
 * link between the lists is by name only: an argument names a state variable, and the table of the
 * same service has to declare it. Nothing is cached, so each call builds its document anew.
 */
#include "renderer/services/service_descriptions.h"

namespace {

using Values = std::vector<std::string>;

// The base of the other two variable builders. The result has no allowed values and no range, so
// the writer gives it just a name, a type and the event flag.
ScpdStateVariable plain(const std::string& name, const std::string& type, bool events = false) {
  ScpdStateVariable v;
  v.name = name;
  v.dataType = type;
  v.sendEvents = events;
  return v;
}

// The type is fixed to "string", the only type for which UPnP permits a list of allowed values.
ScpdStateVariable listed(const std::string& name, Values values) {
  ScpdStateVariable v = plain(name, "string");
  v.allowedValues = std::move(values);
  return v;
}

// The step is stored as 1 in either case; with_step decides whether the writer mentions it.
// NumberOfTracks uses this to publish 0 to 65535 without a step.
ScpdStateVariable ranged(const std::string& name, const std::string& type, int32_t min,
                         int32_t max, bool with_step) {
  ScpdStateVariable v = plain(name, type);
  v.hasRange = true;
  v.minimum = min;
  v.maximum = max;
  v.hasStep = with_step;
  v.step = 1;
  return v;
}

// Shared by the current and the possible playback media, so the two lists cannot drift apart. Both
// constants are built during static initialisation, so no other file's static initialiser may ask
// for a description.
const Values kStorageMedia = {"NONE", "UNKNOWN", "CD-DA", "HDD", "NETWORK"};
const Values kNotImplemented = {"NOT_IMPLEMENTED"};

}  // namespace

ScpdAction scpd_action(const std::string& name, std::vector<ScpdArgument> arguments) {
  return ScpdAction{name, std::move(arguments)};
}

// `related` must be spelt exactly like a variable in the table of the same service. Nothing checks
// this here, and a mismatch would publish an argument without a type.
ScpdArgument scpd_in_arg(const std::string& name, const std::string& related) {
  return ScpdArgument{name, "in", related};
}

ScpdArgument scpd_out_arg(const std::string& name, const std::string& related) {
  return ScpdArgument{name, "out", related};
}

// A service that uses this argument also has to declare A_ARG_TYPE_InstanceID in its variables, as
// AVTransport and RenderingControl do.
ScpdArgument scpd_instance_id_arg() { return scpd_in_arg("InstanceID", "A_ARG_TYPE_InstanceID"); }

// Elements are appended in the order given, so the caller's lists decide the order in the
// document. Names and values go in as they are, without XML escaping, and therefore must not
// contain characters such as & or <.
std::string renderer_scpd_xml(const std::vector<ScpdAction>& actions,
                              const std::vector<ScpdStateVariable>& variables) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
  for (const auto& action : actions) {
    xml += "<action><name>" + action.name + "</name><argumentList>";
    // Arguments keep their list order because SOAP callers send and expect them in the order of
    // the description. An action without arguments still gets an empty argumentList.
    for (const auto& arg : action.arguments)
      xml += "<argument><name>" + arg.name + "</name><direction>" + arg.direction +
             "</direction><relatedStateVariable>" + arg.relatedStateVariable +
             "</relatedStateVariable></argument>";
    xml += "</argumentList></action>";
  }
  xml += "</actionList>";
  // With no variables the whole table is left out instead of being written empty.
  if (!variables.empty()) {
    xml += "<serviceStateTable>";
    for (const auto& v : variables) {
      // The explicit std::string makes the first operand a string object; without it the + would
      // try to add two character pointers and not compile.
      xml += std::string("<stateVariable sendEvents=\"") + (v.sendEvents ? "yes" : "no") +
             "\"><name>" + v.name + "</name><dataType>" + v.dataType + "</dataType>";
      // An empty list means free text, so no allowedValueList is written; an empty one would read
      // as if no value were permitted. It has to follow dataType, as the description format fixes
      // the order of these elements.
      if (!v.allowedValues.empty()) {
        xml += "<allowedValueList>";
        for (const auto& value : v.allowedValues) xml += "<allowedValue>" + value + "</allowedValue>";
        xml += "</allowedValueList>";
      }
      // hasRange decides, not the numbers, since a minimum of 0 is a real limit. Volume, for
      // example, comes out as minimum 0, maximum 100, step 1.
      if (v.hasRange) {
        xml += "<allowedValueRange><minimum>" + std::to_string(v.minimum) + "</minimum><maximum>" +
               std::to_string(v.maximum) + "</maximum>";
        // The step lies inside the range element, so hasStep has no effect on a variable whose
        // hasRange is false.
        if (v.hasStep) xml += "<step>" + std::to_string(v.step) + "</step>";
        xml += "</allowedValueRange>";
      }
      xml += "</stateVariable>";
    }
    xml += "</serviceStateTable>";
  }
  xml += "</scpd>";
  return xml;
}

// When an action is added or an argument is renamed, the variable table below has to be changed
// with it. Each relatedStateVariable used in the action list has its entry there.
std::string avtransport_scpd() {
  // Every AVTransport action takes the instance first, so one argument is built and copied into
  // each list.
  const ScpdArgument id = scpd_instance_id_arg();
  std::vector<ScpdAction> actions = {
      scpd_action("SetAVTransportURI", {id, scpd_in_arg("CurrentURI", "AVTransportURI"),
                                        scpd_in_arg("CurrentURIMetaData", "AVTransportURIMetaData")}),
      scpd_action("SetNextAVTransportURI",
                  {id, scpd_in_arg("NextURI", "NextAVTransportURI"),
                   scpd_in_arg("NextURIMetaData", "NextAVTransportURIMetaData")}),
      scpd_action("Play", {id, scpd_in_arg("Speed", "TransportPlaySpeed")}),
      scpd_action("Pause", {id}),
      scpd_action("Stop", {id}),
      scpd_action("Seek", {id, scpd_in_arg("Unit", "A_ARG_TYPE_SeekMode"),
                           scpd_in_arg("Target", "A_ARG_TYPE_SeekTarget")}),
      scpd_action("Next", {id}),
      scpd_action("Previous", {id}),
      scpd_action("SetPlayMode", {id, scpd_in_arg("NewPlayMode", "CurrentPlayMode")}),
      scpd_action("GetTransportInfo",
                  {id, scpd_out_arg("CurrentTransportState", "TransportState"),
                   scpd_out_arg("CurrentTransportStatus", "TransportStatus"),
                   scpd_out_arg("CurrentSpeed", "TransportPlaySpeed")}),
      scpd_action("GetPositionInfo",
                  {id, scpd_out_arg("Track", "CurrentTrack"),
                   scpd_out_arg("TrackDuration", "CurrentTrackDuration"),
                   scpd_out_arg("TrackMetaData", "CurrentTrackMetaData"),
                   scpd_out_arg("TrackURI", "CurrentTrackURI"),
                   scpd_out_arg("RelTime", "RelativeTimePosition"),
                   scpd_out_arg("AbsTime", "AbsoluteTimePosition"),
                   scpd_out_arg("RelCount", "RelativeCounterPosition"),
                   scpd_out_arg("AbsCount", "AbsoluteCounterPosition")}),
      scpd_action("GetMediaInfo",
                  {id, scpd_out_arg("NrTracks", "NumberOfTracks"),
                   scpd_out_arg("MediaDuration", "CurrentMediaDuration"),
                   scpd_out_arg("CurrentURI", "AVTransportURI"),
                   scpd_out_arg("CurrentURIMetaData", "AVTransportURIMetaData"),
                   scpd_out_arg("NextURI", "NextAVTransportURI"),
                   scpd_out_arg("NextURIMetaData", "NextAVTransportURIMetaData"),
                   scpd_out_arg("PlayMedium", "PlaybackStorageMedium"),
                   scpd_out_arg("RecordMedium", "RecordStorageMedium"),
                   scpd_out_arg("WriteStatus", "RecordMediumWriteStatus")}),
      scpd_action("GetDeviceCapabilities",
                  {id, scpd_out_arg("PlayMedia", "PossiblePlaybackStorageMedia"),
                   scpd_out_arg("RecMedia", "PossibleRecordStorageMedia"),
                   scpd_out_arg("RecQualityModes", "PossibleRecordQualityModes")}),
      scpd_action("GetTransportSettings",
                  {id, scpd_out_arg("PlayMode", "CurrentPlayMode"),
                   scpd_out_arg("RecQualityMode", "CurrentRecordQualityMode")}),
      scpd_action("GetCurrentTransportActions",
                  {id, scpd_out_arg("Actions", "CurrentTransportActions")}),
  };
  // LastChange is the only variable here with events on. Changes of the others, such as
  // TransportState, reach subscribers inside its value, so switching on sendEvents for one of them
  // would promise an event of its own. The recording variables allow just NOT_IMPLEMENTED, and the
  // play speed just "1"; they are still declared because the actions above refer to them.
  std::vector<ScpdStateVariable> variables = {
      listed("CurrentPlayMode", {"NORMAL", "REPEAT_ONE", "REPEAT_ALL", "SHUFFLE", "SHUFFLE_NOREPEAT"}),
      listed("RecordStorageMedium", kNotImplemented),
      plain("LastChange", "string", true),
      plain("RelativeTimePosition", "string"),
      plain("CurrentTrackURI", "string"),
      plain("CurrentTrackDuration", "string"),
      listed("CurrentRecordQualityMode", kNotImplemented),
      plain("CurrentMediaDuration", "string"),
      plain("AbsoluteCounterPosition", "i4"),
      plain("RelativeCounterPosition", "i4"),
      plain("A_ARG_TYPE_InstanceID", "ui4"),
      plain("AVTransportURI", "string"),
      listed("TransportState",
             {"STOPPED", "PAUSED_PLAYBACK", "PLAYING", "TRANSITIONING", "NO_MEDIA_PRESENT"}),
      plain("CurrentTrackMetaData", "string"),
      plain("NextAVTransportURI", "string"),
      listed("PossibleRecordQualityModes", kNotImplemented),
      ranged("CurrentTrack", "ui4", 0, 65535, true),
      plain("AbsoluteTimePosition", "string"),
      plain("NextAVTransportURIMetaData", "string"),
      listed("PlaybackStorageMedium", kStorageMedia),
      plain("CurrentTransportActions", "string"),
      listed("RecordMediumWriteStatus", kNotImplemented),
      listed("PossiblePlaybackStorageMedia", kStorageMedia),
      plain("AVTransportURIMetaData", "string"),
      ranged("NumberOfTracks", "ui4", 0, 65535, false),
      listed("A_ARG_TYPE_SeekMode", {"REL_TIME", "ABS_TIME", "TRACK_NR"}),
      plain("A_ARG_TYPE_SeekTarget", "string"),
      listed("PossibleRecordStorageMedia", kNotImplemented),
      listed("TransportStatus", {"OK", "ERROR_OCCURRED"}),
      listed("TransportPlaySpeed", {"1"}),
  };
  return renderer_scpd_xml(actions, variables);
}

// The names of actions and arguments have to agree with the handlers in rendering_control.cpp: the
// dispatch table is searched by the same action names, and the handlers read DesiredVolume and
// DesiredMute and answer with the out arguments listed here.
std::string rendering_control_scpd() {
  const ScpdArgument id = scpd_instance_id_arg();
  // The volume and mute actions take a channel, the preset actions do not. Its variable allows
  // Master alone, which fits handlers that never look at the channel.
  const ScpdArgument channel = scpd_in_arg("Channel", "A_ARG_TYPE_Channel");
  std::vector<ScpdAction> actions = {
      scpd_action("SetVolume", {id, channel, scpd_in_arg("DesiredVolume", "Volume")}),
      scpd_action("GetVolume", {id, channel, scpd_out_arg("CurrentVolume", "Volume")}),
      scpd_action("SetMute", {id, channel, scpd_in_arg("DesiredMute", "Mute")}),
      scpd_action("GetMute", {id, channel, scpd_out_arg("CurrentMute", "Mute")}),
      scpd_action("ListPresets", {id, scpd_out_arg("CurrentPresetNameList", "PresetNameList")}),
      scpd_action("SelectPreset", {id, scpd_in_arg("PresetName", "A_ARG_TYPE_PresetName")}),
  };
  // Volume and Mute are not evented themselves; their changes travel in LastChange. The range of 0
  // to 100 is the one the engine client keeps the volume in, and the single preset name is the one
  // the ListPresets handler returns, so a change on either side needs the other.
  std::vector<ScpdStateVariable> variables = {
      plain("LastChange", "string", true),
      listed("A_ARG_TYPE_Channel", {"Master"}),
      plain("A_ARG_TYPE_InstanceID", "ui4"),
      ranged("Volume", "ui2", 0, 100, true),
      plain("Mute", "boolean"),
      listed("PresetNameList", {"FactoryDefaults"}),
      listed("A_ARG_TYPE_PresetName", {"FactoryDefaults"}),
  };
  return renderer_scpd_xml(actions, variables);
}

// There is no InstanceID in this service; a connection is picked by its ConnectionID instead. That
// variable also types the outgoing PeerConnectionID, so one declaration serves both directions.
std::string connection_manager_scpd() {
  std::vector<ScpdAction> actions = {
      scpd_action("GetProtocolInfo", {scpd_out_arg("Source", "SourceProtocolInfo"),
                                      scpd_out_arg("Sink", "SinkProtocolInfo")}),
      scpd_action("GetCurrentConnectionIDs",
                  {scpd_out_arg("ConnectionIDs", "CurrentConnectionIDs")}),
      scpd_action("GetCurrentConnectionInfo",
                  {scpd_in_arg("ConnectionID", "A_ARG_TYPE_ConnectionID"),
                   scpd_out_arg("RcsID", "A_ARG_TYPE_RcsID"),
                   scpd_out_arg("AVTransportID", "A_ARG_TYPE_AVTransportID"),
                   scpd_out_arg("ProtocolInfo", "A_ARG_TYPE_ProtocolInfo"),
                   scpd_out_arg("PeerConnectionManager", "A_ARG_TYPE_ConnectionManager"),
                   scpd_out_arg("PeerConnectionID", "A_ARG_TYPE_ConnectionID"),
                   scpd_out_arg("Direction", "A_ARG_TYPE_Direction"),
                   scpd_out_arg("Status", "A_ARG_TYPE_ConnectionStatus")}),
  };
  // This service has no LastChange: the two protocol lists and the connection ids are evented
  // directly, each under its own name. The A_ARG_TYPE_ entries exist only to give arguments a type
  // and send no events.
  std::vector<ScpdStateVariable> variables = {
      plain("SourceProtocolInfo", "string", true),
      plain("SinkProtocolInfo", "string", true),
      plain("CurrentConnectionIDs", "string", true),
      listed("A_ARG_TYPE_ConnectionStatus",
             {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}),
      plain("A_ARG_TYPE_ConnectionManager", "string"),
      listed("A_ARG_TYPE_Direction", {"Input", "Output"}),
      plain("A_ARG_TYPE_ProtocolInfo", "string"),
      plain("A_ARG_TYPE_ConnectionID", "i4"),
      plain("A_ARG_TYPE_AVTransportID", "i4"),
      plain("A_ARG_TYPE_RcsID", "i4"),
  };
  return renderer_scpd_xml(actions, variables);
}
