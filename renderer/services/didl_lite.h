#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "renderer/base/config.h"
#include "renderer/services/player_state.h"

// Reads the few fields the renderer needs from a control point's DIDL-Lite metadata.
TrackMetadata parse_didl_metadata(const std::string& metadata, const std::string& uri);
// The attribute text of the res element for `uri`, else of the first res element; false
// when there is none.
bool res_element(const std::string& metadata, const std::string& uri, std::string& attributes);
// A minimal DIDL-Lite item rebuilt from the fields; empty without metadata or title.
std::string didl_item_xml(const std::optional<TrackMetadata>& metadata);
// "http-get:*:<mime>:<DLNA flags>", the MIME type from `content_type` or the extension.
std::string protocol_info_for(const std::string& uri, const std::string& content_type);
// H:MM:SS, rounded to whole seconds, hours unpadded.
std::string format_hms(double seconds);
// The sink formats the renderer advertises.
std::string sink_protocol_info(const Config& cfg);
// The URI up to its first "?".
std::string split_uri_query(const std::string& uri);
// The duration the engine is told: whole milliseconds, 0 when the metadata has none.
uint32_t metadata_duration_ms(const TrackMetadata& metadata);
// False for a URI a control point may not hand the renderer: control characters (they
// would end up in the engine's request line) or a file: URI naming another host (the
// renderer would reach out to it with its own rights).
bool uri_is_acceptable(const std::string& uri);
