#include "server/upnp/didl_writer.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "server/library/folder_walk.h"
#include "server/library/album_labels.h"
#include "server/upnp/browse_tree.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/dlna_types.h"
#include "server/upnp/object_ids.h"
#include "shared/xml/xml_text.h"

const char* const kDidlPrologue =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
    "xmlns:orvane=\"urn:orvane-audio:metadata-1-0/\">";
const char* const kDidlEpilogue = "</DIDL-Lite>";

namespace {

std::string container_head(const std::string& id, const std::string& parent_id, uint64_t child_count) {
  return "<container id=\"" + xml_escape(id) + "\" parentID=\"" + xml_escape(parent_id) +
         "\" restricted=\"1\" searchable=\"0\" childCount=\"" + std::to_string(child_count) + "\">";
}

// Every piece is appended to the one text of the object: a page of a hundred tracks
// made thousands of short-lived strings before.
void append_element(std::string& out, std::string_view name, const std::string& value,
                    std::string_view attributes = {}) {
  if (!value.empty()) xml_element_append(out, name, value, attributes);
}

void append_number(std::string& out, uint64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

void add_each(std::string& out, const char* name, const std::vector<std::string>& values,
              const char* attributes = "") {
  for (const std::string& v : values) append_element(out, name, v, attributes);
}

std::string joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& v : values) {
    if (!text.empty()) text += "; ";
    text += v;
  }
  return text;
}

void add_optional_tags(std::string& out, const library::TrackTags& t) {
  const library::MoreTags& m = t.more.get();
  if (optional_tag_on("composer")) add_each(out, "upnp:author", t.composers, " role=\"Composer\"");
  if (optional_tag_on("composerArtist")) add_each(out, "upnp:artist", t.composers, " role=\"Composer\"");
  if (optional_tag_on("conductor")) add_each(out, "upnp:artist", m.conductors, " role=\"Conductor\"");
  if (optional_tag_on("orchestra")) add_each(out, "upnp:artist", m.orchestras, " role=\"Orchestra\"");
  if (optional_tag_on("soloists")) add_each(out, "upnp:artist", m.soloists, " role=\"Soloists\"");
  if (optional_tag_on("ensemble")) add_each(out, "upnp:artist", m.ensembles, " role=\"Ensemble\"");
  if (optional_tag_on("choir")) add_each(out, "upnp:artist", m.choirs, " role=\"Choir\"");
  if (optional_tag_on("producer")) add_each(out, "upnp:producer", m.producers);
  if (optional_tag_on("publisher")) {
    append_element(out, "dc:publisher", m.publisher);
    if (m.record_label != m.publisher) append_element(out, "dc:publisher", m.record_label);
  }
  if (optional_tag_on("engineer")) add_each(out, "dc:contributor", m.engineers, " role=\"Engineer\"");
  if (optional_tag_on("involvedPeople")) add_each(out, "dc:contributor", m.involved_people);
  if (optional_tag_on("work")) append_element(out, "orvane:Work", m.work);
  if (optional_tag_on("movement")) append_element(out, "orvane:Movement", m.movement);
  if (optional_tag_on("movementName")) append_element(out, "orvane:MovementName", m.movement_name);
  if (optional_tag_on("discSubtitle")) append_element(out, "orvane:DiscSubtitle", m.disc_subtitle);
  if (optional_tag_on("style")) append_element(out, "orvane:Style", m.style);
  if (optional_tag_on("period")) append_element(out, "orvane:Period", m.period);
  if (optional_tag_on("instrument")) add_each(out, "orvane:Instrument", m.instruments);
  if (optional_tag_on("recordingDate")) append_element(out, "orvane:RecordingDate", m.recording_date);
  if (optional_tag_on("recordingLocation"))
    append_element(out, "orvane:RecordingLocation", m.recording_location);
}

void append_tag_elements(std::string& out, const library::LibraryEntry& entry) {
  const library::TrackTags& t = entry.tags;
  append_element(out, "dc:creator", joined(t.artists.empty() ? t.album_artists : t.artists));
  add_each(out, "upnp:artist", t.artists);
  add_each(out, "upnp:artist", t.album_artists, " role=\"AlbumArtist\"");
  append_element(out, "upnp:album", t.album);
  if (t.track_number != 0) append_element(out, "upnp:originalTrackNumber", std::to_string(t.track_number));
  add_each(out, "upnp:genre", t.genres);
  append_element(out, "dc:date", dc_date_value(t.date));
  add_optional_tags(out, t);
}

}  // namespace

std::string didl_element(const std::string& name, const std::string& value, const char* attributes) {
  std::string out;
  append_element(out, name, value, attributes);
  return out;
}

std::string didl_folder_container(const std::string& id, const std::string& parent_id,
                                  const std::string& title, uint64_t child_count, const std::string& extra) {
  return container_head(id, parent_id, child_count) + "<dc:title>" + xml_escape(title) +
         "</dc:title><upnp:class>object.container.storageFolder</upnp:class>" + extra + "</container>";
}

std::string didl_album_container(const library::Index& index, const std::string& id,
                                 const std::string& parent_id, const library::Album& album,
                                 uint64_t child_count, uint64_t first_track_id, const SoapContext& ctx) {
  std::string elements = didl_element("upnp:artist", album.artist) + didl_element("dc:creator", album.artist) +
                         didl_element("dc:date", dc_date_value(album.year));
  if (const library::LibraryEntry* first = find_track(index, first_track_id))
    elements += album_art_uri(index, *first, ctx);
  return container_head(id, parent_id, child_count) + "<dc:title>" +
         xml_escape(library::album_display_title(album)) +
         "</dc:title><upnp:class>object.container.album.musicAlbum</upnp:class>" + elements + "</container>";
}

std::string didl_tag_container(const TagView& view, uint64_t name_id, const library::ViewEntry& entry) {
  const char* cls = "object.container.person.musicArtist";
  if (view.bucket == library::kViewGenres)
    cls = "object.container.genre.musicGenre";
  else if (view.bucket == library::kViewYears || view.bucket == library::kViewWorks)
    cls = "object.container.storageFolder";
  const std::string letter(1, view.letter);
  return "<container id=\"" + letter + ":" + hex_id(name_id) + "\" parentID=\"" + letter +
         "\" restricted=\"1\" searchable=\"0\" childCount=\"" + std::to_string(entry.album_ids.size()) +
         "\"><dc:title>" + xml_escape(entry.name) + "</dc:title><upnp:class>" + cls +
         "</upnp:class></container>";
}

std::string didl_duration(double seconds) {
  const long long ms = static_cast<long long>(seconds * 1000.0 + 0.5);
  char text[64];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return text;
}

std::string didl_track_item(const library::Index& index, const library::LibraryEntry& entry,
                            const SoapContext& ctx, const std::string& parent_id) {
  if (entry.is_folder)
    return didl_folder_container(folder_object_id(index, entry.id), parent_object_id(index, entry), entry.name,
                                 entry.children.size(), album_art_uri(index, entry, ctx));
  const library::AudioFacts& f = entry.facts;
  std::string out;
  out.reserve(1024);
  out += "<item id=\"F";
  out += hex_id(entry.id);
  out += "\" parentID=\"";
  xml_escape_append(out, parent_id.empty() ? parent_object_id(index, entry) : parent_id);
  out += "\" restricted=\"1\"><dc:title>";
  xml_escape_append(out, track_display_title(entry));
  out += "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>";
  append_tag_elements(out, entry);
  out += album_art_uri(index, entry, ctx);
  out += "<res protocolInfo=\"";
  xml_escape_append(out, audio_protocol_info(entry.audio_type));
  out += "\" size=\"";
  append_number(out, entry.file_size);
  out += '"';
  const auto attribute = [&out](const char* name, uint64_t v) {
    if (v == 0) return;
    out += name;
    append_number(out, v);
    out += '"';
  };
  if (f.duration_seconds > 0) {
    out += " duration=\"";
    out += didl_duration(f.duration_seconds);
    out += '"';
  }
  attribute(" bitrate=\"", f.bytes_per_second);
  attribute(" sampleFrequency=\"", f.sample_rate);
  attribute(" bitsPerSample=\"", f.bits_per_sample);
  attribute(" nrAudioChannels=\"", f.channels);
  out += '>';
  CdsThreadState& state = cds_thread_state();
  if (local_files_on()) {
    xml_escape_append(out, file_url(entry.path));
    ++state.fileUrlCount;
  } else {
    xml_escape_append(out, ctx.baseUrl);
    out += "/media/";
    out += hex_id(entry.id);
    out += '.';
    xml_escape_append(out, entry.extension);
    ++state.mediaUrlCount;
  }
  out += "</res></item>";
  return out;
}

std::string didl_tag_elements(const library::LibraryEntry& entry) {
  std::string out;
  append_tag_elements(out, entry);
  return out;
}

std::string album_art_uri(const library::Index& index, const library::LibraryEntry& entry, const SoapContext& ctx) {
  const library::CoverArt art = library::find_cover_art(index, entry);
  if (!art.holder) return {};
  return "<upnp:albumArtURI>" + xml_escape(ctx.baseUrl + "/art/" + hex_id(art.holder->id) + "." + art.extension) +
         "</upnp:albumArtURI>";
}

std::string dc_date_value(const std::string& date) {
  if (date.size() >= 10 && date[4] == '-' && date[7] == '-') return date.substr(0, 10);
  if (date.size() < 4) return {};
  for (size_t i = 0; i < 4; ++i)
    if (date[i] < '0' || date[i] > '9') return {};
  return date.substr(0, 4) + "-01-01";
}

std::string file_url(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string url = "file:///";
  // A native absolute path already brings its own first "/".
  size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
  for (size_t i = start; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '\\')
      url += '/';
    else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~')
      url += static_cast<char>(c);
    else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string track_display_title(const library::LibraryEntry& entry) {
  return (entry.tags.title.empty() ? entry.name : entry.tags.title) + entry.extras.get().title_suffix;
}
