/*
 * Renders the state of the enrichment page as one JSON object: offers from the local library, the
 * untagged albums with their lookup results, and the queue. The albums come from a snapshot of the
 * library index, and each untagged one is joined by its key with the lookup record that the jobs
 * keep. Once a preview exists, the album's files are listed too, with current and new values side
 * by side. Nothing is changed here; the enrichment mutex is held while the text is built, because
 * the records are read by reference.
 */
#include "server/enrich/untagged_list.h"

#include "server/enrich/cover_names.h"
#include "server/enrich/covers.h"
#include "server/enrich/tag_writing.h"
#include "server/library/album_labels.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"
#include "shared/setup/setup_http.h"

namespace enrich {
namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "; ";
    out += items[i];
  }
  return out;
}

// Zero means that no number is known and is shown as blank.
std::string number_text(uint32_t n) { return n ? std::to_string(n) : std::string(); }

// Relies on json_escape to add the quotes around each item; an empty list gives "[]".
std::string string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += json_escape(items[i]);
  }
  return out + "]";
}

// Adds one entry such as "Year":{"cur":"","guess":false,"new":"1973"}. The guess flag marks a
// current value that was filled in by the server, not read from the file. The first entry must
// pass first = true, or the object would open with a comma.
void field(std::string& out, const char* name, const std::string& cur, bool guess, const std::string& now,
           bool first = false) {
  if (!first) out += ',';
  out += json_escape(name) + ":{\"cur\":" + json_escape(cur) + ",\"guess\":" + bool_text(guess) +
         ",\"new\":" + json_escape(now) + "}";
}

// Shows what use_filled_tags would do with this file: the write flag combines the same two
// conditions, matching lengths and can_write_tags, so the two places must be changed together.
std::string file_object(const library::LibraryEntry& t, const AlbumLookup& a) {
  const PathMap::const_iterator p = a.preview.find(to_lower_wide(t.path));
  const FilledTags none;
  // Refers to an empty set of tags when the file has no preview, as happens when the release has
  // fewer tracks than the album. The new values are then blank, apart from the genre.
  const FilledTags& n = p == a.preview.end() ? none : p->second;
  bool write = false;
  std::string why;
  if (a.lengthsOk) {
    write = can_write_tags(t, why);
    if (write) why.clear();
  } else {
    // Differing lengths block the whole album, so this reason is given before any that concerns
    // the single file.
    why = "track lengths differ";
  }
  const auto slash = t.path.rfind('/');
  const uint16_t f = t.filled_fields;
  std::string out = "{\"folder\":" + json_escape(slash == std::string::npos ? std::string() : t.path.substr(0, slash)) +
                    ",\"file\":" + json_escape(t.name + "." + t.extension) + ",\"write\":" + bool_text(write) +
                    ",\"why\":" + json_escape(why) + ",\"fields\":{";
  field(out, "Title", t.tags.title, f & kFilledTitle, n.title, true);
  field(out, "Album", t.tags.album, f & kFilledAlbum, n.album);
  field(out, "Artist", joined(t.tags.artists), f & kFilledArtists, joined(n.artists));
  field(out, "Album Artist", joined(t.tags.album_artists), f & kFilledAlbumArtists, joined(n.albumArtists));
  field(out, "Track", number_text(t.tags.track_number), f & kFilledTrack, number_text(n.track));
  field(out, "Disc", number_text(t.tags.disc_number), f & kFilledDisc, number_text(n.disc));
  field(out, "Year", t.tags.date, f & kFilledDate, n.date);
  // With no genre in the preview the current one is repeated as the new value, so the page does
  // not suggest that it will be lost.
  field(out, "Genre", joined(t.tags.genres), f & kFilledGenres,
        joined(n.genres.empty() ? t.tags.genres : n.genres));
  field(out, "Composer", joined(t.tags.composers), f & kFilledComposers, joined(n.composers));
  return out + "}}";
}

// One track with tags of its own is enough to leave the album out, and so is an album without
// tracks.
bool untagged(const UntaggedAlbum& a) {
  for (const auto& t : a.tracks)
    if (!tags_all_filled(t)) return false;
  return !a.tracks.empty();
}

// The first track speaks for the whole album, so a folder of mixed formats shows just one.
std::string first_format(const UntaggedAlbum& a) {
  return a.tracks.empty() ? std::string() : library::audio_format_label(a.tracks.front());
}

}  // namespace

bool file_in_album_folder(const library::Album& album, const std::string& name) {
  return folder_has_file_any_case(album.folder_path, name);
}

std::string untagged_albums_json() {
  // Holding the snapshot keeps the index alive during the call, even if a scan publishes a new
  // one. Before there is any index, an empty one is used and the lists come out empty.
  auto snapshot = library::library_snapshot();
  const library::Index empty_index;
  const library::Index& index = snapshot ? *snapshot : empty_index;
  const std::vector<UntaggedAlbum> list = untagged_album_list(index);
  // Held until the text is complete, because the lookup records are used by reference. The
  // functions called from here on, such as local_offers and enrich_queue_state, must not lock this
  // mutex themselves.
  std::lock_guard<std::mutex> lk(enrich_mutex());
  const EnrichState& s = enrich_state();
  std::string out = "{\"local\":[";
  bool first = true;
  for (const auto& o : local_offers(index, list)) {
    if (!first) out += ',';
    first = false;
    // An offer counts as a genre offer as soon as it carries a genre, and otherwise as a cover
    // offer.
    out += "{\"id\":" + json_escape(o.id) + ",\"kind\":" + json_escape(o.genre.empty() ? "cover" : "genre") +
           ",\"album\":" + json_escape(o.album) + ",\"folder\":" + json_escape(o.folder) +
           ",\"targets\":" + string_array(o.targets) + ",\"genre\":" + json_escape(o.genre) +
           ",\"from\":" + json_escape(o.from) + ",\"coverNow\":" + json_escape(o.coverNow) +
           ",\"genreNow\":" + json_escape(o.genreNow) + "}";
  }
  out += "],\"albums\":[";
  first = true;
  // Declared outside the loop so that albums never looked up can refer to one record with default
  // values.
  const AlbumLookup no_record;
  for (const auto& a : list) {
    if (!untagged(a)) continue;
    auto found = s.albumLookups.find(a.key);
    const AlbumLookup& r = found == s.albumLookups.end() ? no_record : found->second;
    if (!first) out += ',';
    first = false;
    const bool folder_img = file_in_album_folder(a.album, "folder.jpg") ||
                            file_in_album_folder(a.album, "folder.png") ||
                            file_in_album_folder(a.album, "folder.jpeg");
    out += "{\"key\":" + json_escape(a.key) + ",\"folder\":" + json_escape(a.album.folder_path) +
           ",\"hasCover\":" + bool_text(file_in_album_folder(a.album, kCoverFileName)) +
           ",\"hasFolderImg\":" + bool_text(folder_img) + ",\"title\":" + json_escape(a.album.title) +
           ",\"artist\":" + json_escape(a.album.artist) + ",\"tracks\":" + std::to_string(a.tracks.size()) +
           ",\"format\":" + json_escape(first_format(a)) + ",\"status\":" + json_escape(album_status_name(r.status)) +
           ",\"note\":" + json_escape(r.note) + ",\"chosen\":" + json_escape(r.chosen) +
           ",\"lengthsOk\":" + bool_text(r.lengthsOk) + ",\"copies\":[";
    bool first_copy = true;
    // Gets the full list, not just the untagged albums, since the copies to borrow tags from are
    // the ones that have them.
    for (const auto& c : tagged_copies(a, list)) {
      if (!first_copy) out += ',';
      first_copy = false;
      // The "lib:" prefix marks the id as an album key of the library, unlike the candidates
      // below, whose ids are MusicBrainz release ids.
      out += "{\"id\":" + json_escape("lib:" + c.key) + ",\"folder\":" + json_escape(c.album.folder_path) +
             ",\"title\":" + json_escape(c.album.title) + ",\"artist\":" + json_escape(c.album.artist) +
             ",\"format\":" + json_escape(first_format(c)) + "}";
    }
    out += "],\"cands\":[";
    for (size_t i = 0; i < r.candidates.size(); ++i) {
      const auto& c = r.candidates[i];
      if (i) out += ',';
      out += "{\"id\":" + json_escape(c.id) + ",\"title\":" + json_escape(c.title) + ",\"artist\":" +
             json_escape(c.artist) + ",\"year\":" + json_escape(c.year) + ",\"country\":" + json_escape(c.country) +
             ",\"label\":" + json_escape(c.label) + ",\"tracks\":" + std::to_string(c.tracks) +
             ",\"how\":" + json_escape(c.how) + ",\"barcode\":" + json_escape(c.barcode) + "}";
    }
    out += "],\"files\":[";
    // Without a preview the array stays empty, which is also the case again after use_filled_tags
    // has applied it.
    if (!r.preview.empty()) {
      for (size_t i = 0; i < a.tracks.size(); ++i) {
        if (i) out += ',';
        out += file_object(a.tracks[i], r);
      }
    }
    out += "]}";
  }
  size_t waiting = 0;
  bool running = false;
  enrich_queue_state(waiting, running);
  out += "],\"queue\":" + std::to_string(waiting) + ",\"busy\":" + bool_text(running) + "}";
  return out;
}

}  // namespace enrich
