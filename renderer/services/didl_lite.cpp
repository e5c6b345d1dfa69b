/*
 * Translates between control point metadata and the player's track fields. Incoming DIDL-Lite is
 * searched as text for a few elements, with the res element of the played URI giving duration and
 * MIME type; the way out rebuilds a small item from the same fields. The helpers for durations,
 * file extensions and protocolInfo strings keep both directions consistent. Nothing here holds
 * state that changes between calls.
 */
#include "renderer/services/didl_lite.h"

#include <cstdio>
#include <cstdint>
#include <map>

#include "shared/log/process_log.h"
#include "shared/text/ascii.h"
#include "shared/xml/xml_text.h"

namespace {

constexpr const char* kDlnaFlags = "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
// Ends in a semicolon because the flags are appended straight after it.
constexpr const char* kDlnaMp3Profile = "DLNA.ORG_PN=MP3;";

constexpr const char* kSinkCompatible =
    "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,http-get:*:audio/mpeg:*";
constexpr const char* kSinkFull =
    "http-get:*:audio/flac:*,http-get:*:audio/x-flac:*,http-get:*:audio/wav:*,"
    "http-get:*:audio/x-wav:*,http-get:*:audio/mpeg:*,http-get:*:audio/x-aiff:*,"
    "http-get:*:audio/aiff:*,http-get:*:audio/L16:*,http-get:*:audio/L24:*,"
    "http-get:*:audio/mp4:*,http-get:*:audio/x-m4a:*,http-get:*:audio/aac:*,"
    "http-get:*:audio/ogg:*,http-get:*:audio/x-ogg:*,http-get:*:audio/dsf:*,"
    "http-get:*:audio/x-dsf:*,http-get:*:audio/dff:*,http-get:*:audio/x-dff:*,"
    "http-get:*:audio/x-dsd:*";

const std::map<std::string, std::string>& extension_mime_types() {
  // The keys are lower case because protocol_info_for lowers the extension before the lookup.
  static const std::map<std::string, std::string> types = {
      {"flac", "audio/flac"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
      {"aif", "audio/x-aiff"}, {"aiff", "audio/x-aiff"}, {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},   {"ogg", "audio/ogg"},   {"dsf", "audio/x-dsd"},
      {"dff", "audio/x-dsd"},
  };
  return types;
}

// The character after "<res" must end the name, or an element such as "<resource>" would pass for
// a res element.
bool ends_res_name(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/' || c == '>';
}

// The third colon-separated field of a protocolInfo; empty when it is missing or "*".
std::string protocol_info_mime(const std::string& info) {
  size_t first = info.find(':');
  if (first == std::string::npos) return {};
  size_t second = info.find(':', first + 1);
  if (second == std::string::npos) return {};
  size_t third = info.find(':', second + 1);
  // In "http-get:*:audio/flac:*" the second colon is at 10 and the third at 21, so ten characters
  // from 11 on are taken. Without a third colon the field runs to the end.
  std::string field = info.substr(second + 1, third == std::string::npos ? std::string::npos
                                                                        : third - second - 1);
  return field == "*" ? std::string() : field;
}

}  // namespace

// Without a "?" find returns npos and substr keeps the whole string.
std::string split_uri_query(const std::string& uri) { return uri.substr(0, uri.find('?')); }

uint32_t metadata_duration_ms(const TrackMetadata& md) {
  if (!md.hasDuration || md.duration <= 0) return 0;
  double ms = md.duration * 1000.0;
  // Converting a double beyond the uint32_t range would be undefined, so longer durations stop at
  // the maximum, about 49.7 days. Fractions of a millisecond are dropped.
  return ms >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(ms);
}

bool uri_is_acceptable(const std::string& uri) {
  // A control byte would split the engine's request line or an HTTP request it makes.
  for (unsigned char c : uri) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (uri.size() < 7) return true;
  if (!ascii_iequals(std::string_view(uri).substr(0, 7), "file://")) return true;
  // A file: URI for another host would have the renderer open a network share with its own
  // rights on behalf of whoever sent it; only local files are read.
  size_t end = uri.find('/', 7);
  const std::string host = uri.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  return host.empty() || ascii_iequals(host, "localhost");
}

// Walks the res elements in order and stops at the first whose text equals the URI, remembering
// the first one as a fallback. The output is left untouched when false is returned.
bool res_element(const std::string& metadata, const std::string& uri, std::string& attributes) {
  bool found_any = false;
  std::string first;
  size_t pos = 0;
  while (true) {
    size_t start = metadata.find("<res", pos);
    if (start == std::string::npos) break;
    size_t after = start + 4;
    if (after >= metadata.size() || !ends_res_name(metadata[after])) {
      pos = after;
      continue;
    }
    size_t gt = metadata.find('>', after);
    // A tag or element that is cut off ends the search, but a complete res element found earlier
    // still serves as the fallback.
    if (gt == std::string::npos) break;
    std::string attrs = metadata.substr(after, gt - after);
    std::string text;
    // A self-closing element has no text, so it can match only an empty URI, yet it may still
    // become the fallback.
    if (metadata[gt - 1] == '/') {
      pos = gt + 1;
    } else {
      size_t close = metadata.find("</res>", gt + 1);
      if (close == std::string::npos) break;
      // The text is unescaped before the comparison because an ampersand in a URI is written as an
      // entity in XML, while the URI passed in is plain.
      text = xml_unescape(metadata.substr(gt + 1, close - gt - 1));
      pos = close + 6;
    }
    if (!found_any) {
      found_any = true;
      first = attrs;
    }
    if (text == uri) {
      attributes = attrs;
      return true;
    }
  }
  if (!found_any) return false;
  attributes = first;
  return true;
}

TrackMetadata parse_didl_metadata(const std::string& metadata, const std::string& uri) {
  TrackMetadata md;
  md.uri = uri;
  if (!metadata.empty()) {
    md.title = xml_unescape(xml_element_text(metadata, "dc:title"));
    md.artist = xml_unescape(xml_element_text(metadata, "upnp:artist"));
    if (md.artist.empty()) md.artist = xml_unescape(xml_element_text(metadata, "dc:creator"));
    md.album = xml_unescape(xml_element_text(metadata, "upnp:album"));
    md.albumArtURI = xml_unescape(xml_element_text(metadata, "upnp:albumArtURI"));
    std::string attrs;
    if (res_element(metadata, uri, attrs)) {
      const std::string duration = xml_attribute(attrs, "duration");
      if (!duration.empty()) {
        // Any non-empty attribute counts as a duration. Fields that sscanf cannot read stay 0, and
        // it stops at a fraction: "0:03:25.500" gives 205 seconds.
        md.hasDuration = true;
        int h = 0, m = 0, s = 0;
        std::sscanf(duration.c_str(), "%d:%d:%d", &h, &m, &s);
        // Wide enough that an absurd duration cannot overflow.
        int64_t total = int64_t{h} * 3600 + int64_t{m} * 60 + s;
        md.duration = static_cast<double>(total);
      }
      md.contentType = protocol_info_mime(xml_unescape(xml_attribute(attrs, "protocolInfo")));
    }
  }
  if (md.title.empty()) {
    if (log_enabled()) {
      log_line(kLogInfo, "didl",
               "no/minimal metadata for " + uri_for_log(uri) +
                   " -- using filename-derived title (expected with compact metadata)");
    }
    const std::string path = split_uri_query(uri);
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    md.title = name.empty() ? uri : name;
  }
  return md;
}

std::string protocol_info_for(const std::string& uri, const std::string& content_type) {
  std::string mime = content_type;
  if (mime.empty()) {
    const std::string path = split_uri_query(uri);
    size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto it = extension_mime_types().find(ext);
    mime = (dot != std::string::npos && it != extension_mime_types().end()) ? it->second : "audio/*";
  }
  std::string fourth = mime == "audio/mpeg" ? kDlnaMp3Profile : "";
  fourth += kDlnaFlags;
  return "http-get:*:" + mime + ":" + fourth;
}

std::string format_hms(double seconds) {
  // Adding a half makes the later truncation round to the nearest second: 3725.6 becomes 3726 and
  // prints as 1:02:06.
  double rounded = seconds + 0.5;
  // Clamp before converting: a double beyond int32 would be undefined to convert.
  int32_t n = 0;
  if (rounded >= 2147483647.0) {
    n = 2147483647;
  } else if (rounded > 0) {
    // Negative values and NaN fail both tests and leave n at 0.
    n = static_cast<int32_t>(rounded);
  }
  long h = n / 3600;
  long m = (n - h * 3600) / 60;
  long s = n % 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", h, m, s);
  return buf;
}

std::string didl_item_xml(const std::optional<TrackMetadata>& metadata) {
  if (!metadata || metadata->title.empty()) return {};
  const TrackMetadata& md = *metadata;
  std::string x =
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\">";
  x += "<item id=\"1\" parentID=\"0\" restricted=\"1\">";
  x += "<dc:title>" + xml_escape(md.title) + "</dc:title>";
  if (!md.artist.empty()) {
    // The artist goes into both elements that parse_didl_metadata reads it from.
    x += "<upnp:artist>" + xml_escape(md.artist) + "</upnp:artist><dc:creator>" +
         xml_escape(md.artist) + "</dc:creator>";
  }
  if (!md.album.empty()) x += "<upnp:album>" + xml_escape(md.album) + "</upnp:album>";
  if (!md.albumArtURI.empty()) {
    x += "<upnp:albumArtURI>" + xml_escape(md.albumArtURI) + "</upnp:albumArtURI>";
  }
  if (!md.uri.empty()) {
    // An empty content type is worked out here from the URI's extension.
    x += "<res protocolInfo=\"" + xml_escape(protocol_info_for(md.uri, md.contentType)) + "\"";
    if (md.hasDuration) x += " duration=\"" + format_hms(md.duration) + "\"";
    x += ">" + xml_escape(md.uri) + "</res>";
  }
  x += "<upnp:class>object.item.audioItem.musicTrack</upnp:class>";
  x += "</item></DIDL-Lite>";
  return x;
}

std::string sink_protocol_info(const Config& cfg) {
  return cfg.compatibleProtocolInfo ? kSinkCompatible : kSinkFull;
}
