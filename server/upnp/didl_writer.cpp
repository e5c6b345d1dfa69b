/*
 * Builds the DIDL-Lite markup for folders, albums, tag views and tracks. Containers are put
 * together as plain strings, while a track goes piece by piece into a DidlText, which picks the
 * plain or the escaped form of each fragment. write_library_entry is the entry point for a page:
 * it sends folders to the container builder and tracks to add_track_item, and its caller keeps one
 * EntryFolderMemo across the page. The string-returning functions for single items, tags and art
 * run the same helpers over a plain DidlText, so both routes give the same text.
 */
#include "server/upnp/didl_writer.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "server/library/folder_walk.h"
#include "server/library/album_labels.h"
#include "server/upnp/browse_tree.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/didl_text.h"
#include "server/upnp/dlna_types.h"
#include "server/upnp/object_ids.h"
#include "shared/xml/xml_text.h"

// Prefixes used by the element constants below have to be declared here, or a namespace-aware
// parser rejects the whole document.
const char* const kDidlPrologue =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
    "xmlns:orvane=\"urn:orvane-audio:metadata-1-0/\">";
const char* const kDidlEpilogue = "</DIDL-Lite>";

namespace {

// Leaves the container element open: the caller adds title, class and further elements, then the
// closing tag. Both ids are escaped here, so they must come in unescaped.
std::string container_head(const std::string& id, const std::string& parent_id, uint64_t child_count) {
  return "<container id=\"" + xml_escape(id) + "\" parentID=\"" + xml_escape(parent_id) +
         "\" restricted=\"1\" searchable=\"0\" childCount=\"" + std::to_string(child_count) + "\">";
}

constexpr ElementText kCreator("dc:creator");
constexpr ElementText kArtist("upnp:artist");
// ElementText joins name and attributes with nothing between them, so an attribute string has to
// bring its own leading space.
constexpr ElementText kAlbumArtist("upnp:artist", " role=\"AlbumArtist\"");
constexpr ElementText kAlbum("upnp:album");
constexpr ElementText kTrackNumber("upnp:originalTrackNumber");
constexpr ElementText kGenre("upnp:genre");
constexpr ElementText kDate("dc:date");
constexpr ElementText kComposerAuthor("upnp:author", " role=\"Composer\"");
constexpr ElementText kComposerArtist("upnp:artist", " role=\"Composer\"");
constexpr ElementText kConductor("upnp:artist", " role=\"Conductor\"");
constexpr ElementText kOrchestra("upnp:artist", " role=\"Orchestra\"");
constexpr ElementText kSoloists("upnp:artist", " role=\"Soloists\"");
constexpr ElementText kEnsemble("upnp:artist", " role=\"Ensemble\"");
constexpr ElementText kChoir("upnp:artist", " role=\"Choir\"");
constexpr ElementText kProducer("upnp:producer");
constexpr ElementText kPublisher("dc:publisher");
constexpr ElementText kEngineer("dc:contributor", " role=\"Engineer\"");
constexpr ElementText kContributor("dc:contributor");
constexpr ElementText kWork("orvane:Work");
constexpr ElementText kMovement("orvane:Movement");
constexpr ElementText kMovementName("orvane:MovementName");
constexpr ElementText kDiscSubtitle("orvane:DiscSubtitle");
constexpr ElementText kStyle("orvane:Style");
constexpr ElementText kPeriod("orvane:Period");
constexpr ElementText kInstrument("orvane:Instrument");
constexpr ElementText kRecordingDate("orvane:RecordingDate");
constexpr ElementText kRecordingLocation("orvane:RecordingLocation");
constexpr ElementText kAlbumArt("upnp:albumArtURI");

// The fixed pieces of a track item, written in this order with values in between. A piece that
// follows an attribute value starts by closing its quote: id 0x2a gives <item
// id="F000000000000002a and then " parentID=" comes next.
constexpr MarkupText kItemHead("<item id=\"F");
constexpr MarkupText kParentAttribute("\" parentID=\"");
constexpr MarkupText kTitleOpen("\" restricted=\"1\"><dc:title>");
constexpr MarkupText kTitleCloseClass("</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>");
constexpr MarkupText kResHead("<res protocolInfo=\"");
// Each attribute closes the quote of the one before it.
constexpr MarkupText kSizeAttribute("\" size=\"");
constexpr MarkupText kDurationAttribute("\" duration=\"");
constexpr MarkupText kBitrateAttribute("\" bitrate=\"");
constexpr MarkupText kSampleFrequencyAttribute("\" sampleFrequency=\"");
constexpr MarkupText kBitsPerSampleAttribute("\" bitsPerSample=\"");
constexpr MarkupText kChannelsAttribute("\" nrAudioChannels=\"");
// Closes the quote of whichever attribute came last, so the optional ones before it can be left
// out freely.
constexpr MarkupText kQuoteEnd("\">");
constexpr MarkupText kResItemClose("</res></item>");

// The title a track is shown by, before its suffix: its tag, or its file name.
const std::string& track_title_base(const library::LibraryEntry& entry) {
  // Returns a reference into the entry, so the entry must outlive its use.
  return entry.tags.title.empty() ? entry.name : entry.tags.title;
}

// One element per value, in list order. DidlText::element drops empty values, but repeated ones
// are all written.
void add_each(DidlText& out, const ElementMarkup& e, const std::vector<std::string>& values) {
  for (const std::string& v : values) out.element(e, v);
}

// The values joined by "; " as one element; none when that text is empty.
void add_joined(DidlText& out, const ElementMarkup& e, const std::vector<std::string>& values) {
  // Looks for a non-empty value before writing, because an opening tag cannot be taken back once
  // it is in the output.
  bool any = false;
  for (const std::string& v : values) any = any || !v.empty();
  if (!any) return;
  out.markup(e.open);
  bool begun = false;
  for (const std::string& v : values) {
    // The separator waits until some text has been written, so empty values at the front leave no
    // stray "; ": the list "", "A", "B" gives "A; B".
    if (begun) out.raw("; ");
    out.text(v);
    begun = begun || !v.empty();
  }
  out.markup(e.close);
}

// dc_date_value as the part of the tag it keeps and whether "-01-01" follows.
std::string_view date_head(const std::string& date, bool& year_only) {
  // The result is a view into date and is valid only as long as that string. An empty result means
  // no usable date.
  year_only = false;
  // A full date is recognised by its length and its two dashes, and anything after ten characters
  // is cut: "2004-05-17T10:00" gives "2004-05-17".
  if (date.size() >= 10 && date[4] == '-' && date[7] == '-') return std::string_view(date).substr(0, 10);
  if (date.size() < 4) return {};
  for (size_t i = 0; i < 4; ++i)
    if (date[i] < '0' || date[i] > '9') return {};
  // Reached by a bare year and by a shorter date alike: "2004-05" keeps "2004" and becomes
  // "2004-01-01".
  year_only = true;
  return std::string_view(date).substr(0, 4);
}

void add_date(DidlText& out, const std::string& date) {
  bool year_only = false;
  const std::string_view head = date_head(date, year_only);
  if (head.empty()) return;
  out.markup(kDate.open);
  // Escaped, because the ten-character form is checked for its dashes only and its other
  // characters may be anything.
  out.text(head);
  if (year_only) out.raw("-01-01");
  out.markup(kDate.close);
}

// Resolves each option name to its bit once. The names must match those optional_tag_bit knows.
struct OptionalBits {
  uint32_t composer = optional_tag_bit("composer"), composerArtist = optional_tag_bit("composerArtist"),
           conductor = optional_tag_bit("conductor"), orchestra = optional_tag_bit("orchestra"),
           soloists = optional_tag_bit("soloists"), ensemble = optional_tag_bit("ensemble"),
           choir = optional_tag_bit("choir"), producer = optional_tag_bit("producer"),
           publisher = optional_tag_bit("publisher"), engineer = optional_tag_bit("engineer"),
           involvedPeople = optional_tag_bit("involvedPeople"), work = optional_tag_bit("work"),
           movement = optional_tag_bit("movement"), movementName = optional_tag_bit("movementName"),
           discSubtitle = optional_tag_bit("discSubtitle"), style = optional_tag_bit("style"),
           period = optional_tag_bit("period"), instrument = optional_tag_bit("instrument"),
           recordingDate = optional_tag_bit("recordingDate"),
           recordingLocation = optional_tag_bit("recordingLocation");
};

void add_optional_tags(DidlText& out, const library::TrackTags& t) {
  // Built on the first call and kept, so the lookups by name are not repeated for each track. The
  // set of enabled options is read afresh on every call.
  static const OptionalBits b;
  const uint32_t on = optional_tag_bits();
  if (on == 0) return;
  if (on & b.composer) add_each(out, kComposerAuthor, t.composers);
  // The same composers can appear twice, as upnp:author and as upnp:artist, since the two options
  // are independent.
  if (on & b.composerArtist) add_each(out, kComposerArtist, t.composers);
  if (!t.more.held()) return;  // every other tag lives there
  const library::MoreTags& m = t.more.get();
  if (on & b.conductor) add_each(out, kConductor, m.conductors);
  if (on & b.orchestra) add_each(out, kOrchestra, m.orchestras);
  if (on & b.soloists) add_each(out, kSoloists, m.soloists);
  if (on & b.ensemble) add_each(out, kEnsemble, m.ensembles);
  if (on & b.choir) add_each(out, kChoir, m.choirs);
  if (on & b.producer) add_each(out, kProducer, m.producers);
  if (on & b.publisher) {
    out.element(kPublisher, m.publisher);
    // The label shares the dc:publisher element, so it is written only when it differs from the
    // publisher: "Decca" in both fields gives one element, not two.
    if (m.record_label != m.publisher) out.element(kPublisher, m.record_label);
  }
  if (on & b.engineer) add_each(out, kEngineer, m.engineers);
  if (on & b.involvedPeople) add_each(out, kContributor, m.involved_people);
  if (on & b.work) out.element(kWork, m.work);
  if (on & b.movement) out.element(kMovement, m.movement);
  if (on & b.movementName) out.element(kMovementName, m.movement_name);
  if (on & b.discSubtitle) out.element(kDiscSubtitle, m.disc_subtitle);
  if (on & b.style) out.element(kStyle, m.style);
  if (on & b.period) out.element(kPeriod, m.period);
  if (on & b.instrument) add_each(out, kInstrument, m.instruments);
  if (on & b.recordingDate) out.element(kRecordingDate, m.recording_date);
  if (on & b.recordingLocation) out.element(kRecordingLocation, m.recording_location);
}

// Writes the tag part of an item, used both inside a full track and alone by didl_tag_elements.
// Missing tags leave no empty elements behind.
void add_tag_elements(DidlText& out, const library::LibraryEntry& entry) {
  const library::TrackTags& t = entry.tags;
  // The creator falls back to the album artists when the track has no artist list, while the
  // upnp:artist elements below keep the two apart by role.
  add_joined(out, kCreator, t.artists.empty() ? t.album_artists : t.artists);
  add_each(out, kArtist, t.artists);
  add_each(out, kAlbumArtist, t.album_artists);
  out.element(kAlbum, t.album);
  // Zero stands for no track number.
  if (t.track_number != 0) {
    out.markup(kTrackNumber.open);
    out.number(t.track_number);
    out.markup(kTrackNumber.close);
  }
  add_each(out, kGenre, t.genres);
  add_date(out, t.date);
  add_optional_tags(out, t);
}

// The address is built from the id of the entry that holds the picture, not of the entry shown, so
// tracks sharing one holder point at the same picture. Without a holder nothing is written.
void add_album_art(DidlText& out, const library::CoverArt& art, const SoapContext& ctx) {
  if (!art.holder) return;
  out.markup(kAlbumArt.open);
  out.text(ctx.baseUrl);
  out.raw("/art/");
  out.hex16(art.holder->id);
  out.raw(".");
  out.text(art.extension);
  out.markup(kAlbumArt.close);
}

// "H:MM:SS.mmm" into text; its length.
size_t duration_text(double seconds, char (&text)[64]) {
  // Adding 0.5 before the cut rounds to the nearest millisecond: 225.0427 seconds becomes 225043,
  // shown as "0:03:45.043".
  const long long ms = static_cast<long long>(seconds * 1000.0 + 0.5);
  // Negative remainders would turn into non-digit characters in the hand-written path below, so
  // they are left to snprintf.
  if (ms < 0)
    return static_cast<size_t>(std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", ms / 3600000,
                                             ms / 60000 % 60, ms / 1000 % 60, ms % 1000));
  // Hours are neither padded nor capped. A 64-bit millisecond count has at most 13 digits of
  // hours, and the ten characters after them still fit in the buffer.
  char* p = std::to_chars(text, text + 24, ms / 3600000).ptr;
  const auto two = [&p](long long v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  *p++ = ':';
  two(ms / 60000 % 60);
  *p++ = ':';
  two(ms / 1000 % 60);
  *p++ = '.';
  // The hundreds digit is written alone and the other two by the helper, which keeps the zeros: 43
  // gives "0" and "43".
  const long long frac = ms % 1000;
  *p++ = static_cast<char>('0' + frac / 100);
  two(frac % 100);
  // No terminating zero is written on this path, so callers must use the returned length.
  return static_cast<size_t>(p - text);
}

// The table is filled once and indexed by the code itself, which is why it starts at 0. A code
// past its end is worked out on the spot.
void add_protocol_info(DidlText& out, uint32_t audio_type) {
  static const std::vector<std::string> known = [] {
    std::vector<std::string> infos;
    for (uint32_t code = 0; code <= library::kAudioMp4; ++code) infos.push_back(audio_protocol_info(code));
    return infos;
  }();
  if (audio_type < known.size())
    out.text(known[audio_type]);
  else
    out.text(audio_protocol_info(audio_type));
}

// Repeats the two folder lookups only when the parent differs from the last entry's, so entries
// grouped by folder gain most. The memo compares the parent id and not the index, and it keeps a
// pointer from find_track, so it must not be carried over to another index.
const EntryFolderMemo& folder_of(const library::Index& index, const library::LibraryEntry& entry,
                                 EntryFolderMemo& memo) {
  // The known flag makes the first call do the lookup even if the entry's parent id is 0, the
  // memo's starting value.
  if (!memo.known || memo.parentId != entry.parent_id) {
    memo.known = true;
    memo.parentId = entry.parent_id;
    memo.objectId = parent_object_id(index, entry);
    memo.entry = find_track(index, entry.parent_id);
  }
  return memo;
}

// Writes one complete item. The order of the calls is the order of the markup, and several
// fragments close what the one before opened, so steps cannot be swapped on their own.
void add_track_item(DidlText& out, const library::Index& index, const library::LibraryEntry& entry,
                    const SoapContext& ctx, const std::string& parent_id, EntryFolderMemo& memo) {
  // Needed even when the caller gives a parent id, because the cover lookup below uses the folder
  // entry.
  const EntryFolderMemo& folder = folder_of(index, entry, memo);
  const library::AudioFacts& f = entry.facts;
  out.markup(kItemHead);
  out.hex16(entry.id);
  out.markup(kParentAttribute);
  out.text(parent_id.empty() ? folder.objectId : parent_id);
  out.markup(kTitleOpen);
  out.text(track_title_base(entry));
  // Written straight after the base, inside the same dc:title, so the suffix must bring any space
  // it wants.
  out.text(entry.extras.get().title_suffix);
  out.markup(kTitleCloseClass);
  add_tag_elements(out, entry);
  add_album_art(out, library::find_track_cover_art(entry, folder.entry), ctx);
  out.markup(kResHead);
  add_protocol_info(out, entry.audio_type);
  out.markup(kSizeAttribute);
  out.number(entry.file_size);
  // An unknown duration leaves the attribute out instead of claiming a length of zero.
  if (f.duration_seconds > 0) {
    char text[64];
    out.markup(kDurationAttribute);
    out.raw(std::string_view(text, duration_text(f.duration_seconds, text)));
  }
  // Zero means the value is not known, so the attribute is skipped. The size above is written in
  // any case.
  const auto attribute = [&out](const Markup& name, uint64_t v) {
    if (v == 0) return;
    out.markup(name);
    out.number(v);
  };
  // UPnP defines the res bitrate in bytes per second, so the value goes in without multiplying by
  // 8.
  attribute(kBitrateAttribute, f.bytes_per_second);
  attribute(kSampleFrequencyAttribute, f.sample_rate);
  attribute(kBitsPerSampleAttribute, f.bits_per_sample);
  attribute(kChannelsAttribute, f.channels);
  out.markup(kQuoteEnd);
  CdsThreadState& state = cds_thread_state();
  // The resource is either a file URL of the track's path or an address on this server, such as
  // /media/000000000000002a.flac for id 0x2a. Each branch raises its own per-thread counter.
  if (local_files_on()) {
    out.text(file_url(entry.path));
    ++state.fileUrlCount;
  } else {
    out.text(ctx.baseUrl);
    out.raw("/media/");
    out.hex16(entry.id);
    out.raw(".");
    out.text(entry.extension);
    ++state.mediaUrlCount;
  }
  out.markup(kResItemClose);
}

}  // namespace

std::string didl_element(const std::string& name, const std::string& value, const char* attributes) {
  std::string out;
  if (!value.empty()) xml_element_append(out, name, value, attributes);
  return out;
}

// The id, parent id and title are escaped here, but extra is inserted as it is and must already be
// finished XML.
std::string didl_folder_container(const std::string& id, const std::string& parent_id,
                                  const std::string& title, uint64_t child_count, const std::string& extra) {
  return container_head(id, parent_id, child_count) + "<dc:title>" + xml_escape(title) +
         "</dc:title><upnp:class>object.container.storageFolder</upnp:class>" + extra + "</container>";
}

std::string didl_album_container(const library::Index& index, const std::string& id,
                                 const std::string& parent_id, const library::Album& album,
                                 uint64_t child_count, uint64_t first_track_id, const SoapContext& ctx) {
  // didl_element gives nothing for an empty value, so a missing artist or a year that
  // dc_date_value cannot read simply drops its element.
  std::string elements = didl_element("upnp:artist", album.artist) + didl_element("dc:creator", album.artist) +
                         didl_element("dc:date", dc_date_value(album.year));
  // The first track serves only to find a cover. If its id is not in the index, the album is
  // written without art.
  if (const library::LibraryEntry* first = find_track(index, first_track_id))
    elements += album_art_uri(index, *first, ctx);
  return container_head(id, parent_id, child_count) + "<dc:title>" +
         xml_escape(library::album_display_title(album)) +
         "</dc:title><upnp:class>object.container.album.musicAlbum</upnp:class>" + elements + "</container>";
}

// The container's id is the view letter, a colon and the name's hex id, and its parent is the
// letter alone. The child count is the number of albums under the name.
std::string didl_tag_container(const TagView& view, uint64_t name_id, const library::ViewEntry& entry) {
  // The person class is the default: a bucket not named below is shown as an artist.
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
  char text[64];
  return std::string(text, duration_text(seconds, text));
}

std::string didl_track_item(const library::Index& index, const library::LibraryEntry& entry,
                            const SoapContext& ctx, const std::string& parent_id) {
  std::string text;
  DidlText out(text, false);
  // A fresh memo means one folder lookup per call. Pages should call write_library_entry with a
  // shared memo instead.
  EntryFolderMemo memo;
  write_library_entry(out, index, entry, ctx, parent_id, memo);
  return text;
}

void write_library_entry(DidlText& out, const library::Index& index, const library::LibraryEntry& entry,
                         const SoapContext& ctx, const std::string& parent_id, EntryFolderMemo& memo) {
  if (entry.is_folder) {
    // The container is built in plain form, and didl escapes it as a whole when the output wants
    // that. Folders use neither the caller's parent id nor the memo: their parent is always looked
    // up.
    out.didl(didl_folder_container(folder_object_id(index, entry.id), parent_object_id(index, entry), entry.name,
                                   entry.children.size(), album_art_uri(index, entry, ctx)));
    return;
  }
  add_track_item(out, index, entry, ctx, parent_id, memo);
}

std::string didl_tag_elements(const library::LibraryEntry& entry) {
  std::string text;
  DidlText out(text, false);
  add_tag_elements(out, entry);
  return text;
}

// Returns the whole upnp:albumArtURI element and not a bare address, or an empty string when no
// cover is found. This lookup takes the index, unlike the track path, which passes the folder from
// its memo.
std::string album_art_uri(const library::Index& index, const library::LibraryEntry& entry, const SoapContext& ctx) {
  std::string text;
  DidlText out(text, false);
  add_album_art(out, library::find_cover_art(index, entry), ctx);
  return text;
}

std::string dc_date_value(const std::string& date) {
  bool year_only = false;
  // Copies the view, so the result does not depend on the tag string staying alive.
  std::string value(date_head(date, year_only));
  if (year_only) value += "-01-01";
  return value;
}

std::string file_url(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string url = "file:///";
  // A native absolute path already brings its own first "/".
  size_t start = (!path.empty() && path[0] == '/') ? 1 : 0;
  for (size_t i = start; i < path.size(); ++i) {
    // The unsigned type matters: as a signed char, a byte above 127 would give a negative index
    // into kHex.
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '\\')
      url += '/';
    else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '~')
      url += static_cast<char>(c);
    else {
      // A percent sign in the path ends up here too and becomes "%25", so a name holding "%20" is
      // not read back as a space.
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// The same two parts as the dc:title of the track's item, but unescaped, so a caller putting it
// into XML must escape it.
std::string track_display_title(const library::LibraryEntry& entry) {
  return track_title_base(entry) + entry.extras.get().title_suffix;
}
