/*
 * Builds the DIDL-Lite page for view, tag name and album ids from one library snapshot. The caller
 * sets the index and window in a BrowsePage, then calls page_begin, one filling step, page_end and
 * page_answer, in that order. resolve_object_id chooses the filling step from the id: a letter is
 * a view, "G:x" a name in it and "G:x:y" an album under that name, while albums themselves are
 * "A:x". The list fillers share page_window, which applies the window and keeps the counts.
 */
#include "server/upnp/browse_tree.h"

#include <string_view>

#include "server/library/album_labels.h"
#include "server/library/library_state.h"
#include "server/library/tag_views.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/didl_text.h"
#include "server/upnp/didl_writer.h"
#include "server/upnp/object_ids.h"
#include "shared/xml/xml_text.h"

namespace {

const library::Album& album_at(const library::Index& index, uint64_t album_id) {
  return index.albums.at(album_id);  // a miss is a broken snapshot
}

// "G:1f:2" gives three parts and "A" gives one. There is at least one part even for empty text, so
// parts[0] exists. The views point into `id`.
std::vector<std::string_view> split_parts(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t colon = id.find(':', start);
    parts.push_back(id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return parts;
}

std::string album_id_text(uint64_t album_id) { return "A:" + hex_id(album_id); }

std::string album_list_child(const BrowsePage& page, uint64_t i) {
  const library::Index& index = *page.index;
  const uint64_t album_id = index.album_order[i];
  const library::Album& album = album_at(index, album_id);
  return didl_album_container(index, album_id_text(album_id), "A", album, album.track_ids.size(),
                              first_track_id(album), page.context);
}

// Children from `writer(position, out)`, which says whether it wrote one.
template <typename Writer>
void page_window(BrowsePage& page, uint64_t count, const Writer& writer) {
  // The total covers every position, including those outside the window and those the writer
  // skips.
  page.totalMatches = count;
  DidlText out(page.result, page.escaped);
  // A start at or beyond count writes nothing, and the answer still carries the total.
  for (uint64_t i = page.startingIndex; i < count; ++i) {
    // The limit counts children written, not positions visited, so a skipped position does not use
    // it up.
    if (page.requestedCount != 0 && page.numberReturned >= page.requestedCount) break;
    if (!writer(i, out)) continue;
    ++page.numberReturned;
  }
}

}  // namespace

uint64_t first_track_id(const library::Album& album) {
  return album.track_ids.empty() ? 0 : album.track_ids.front();
}

const std::vector<TagView>& tag_view_table() {
  // Built once on the first call and unchanged afterwards, so pointers from find_tag_view stay
  // valid. The order is the one the root shows. Rows with a key depend on a switch and on having
  // content; see visible_tag_views.
  static const std::vector<TagView> table = {
      {'A', "Albums", kAlbumsBucket, nullptr},
      {'R', "Artists", library::kViewArtists, nullptr},
      {'P', "Album Artists", library::kViewAlbumArtists, nullptr},
      {'G', "Genres", library::kViewGenres, nullptr},
      {'C', "Composers", library::kViewComposers, nullptr},
      {'Y', "Years", library::kViewYears, nullptr},
      {'D', "Conductors", library::kViewConductors, "conductor"},
      {'O', "Orchestras", library::kViewOrchestras, "orchestra"},
      {'S', "Soloists", library::kViewSoloists, "soloists"},
      {'E', "Ensembles", library::kViewEnsembles, "ensemble"},
      {'H', "Choirs", library::kViewChoirs, "choir"},
      {'W', "Works", library::kViewWorks, "work"},
  };
  return table;
}

// Returns null for a letter outside the table, such as the "F" of the folders view, which
// resolve_object_id then leaves to its caller.
const TagView* find_tag_view(char letter) {
  for (const TagView& v : tag_view_table())
    if (v.letter == letter) return &v;
  return nullptr;
}

SoapOutArgs page_answer(BrowsePage&& page) {
  SoapOutArgs out;
  out.reserve(4);
  // The text is moved out, so the page is used up after this. The flag goes along to tell in which
  // form the text is.
  out.push_back({"Result", std::move(page.result), page.escaped});
  out.push_back({"NumberReturned", std::to_string(page.numberReturned)});
  out.push_back({"TotalMatches", std::to_string(page.totalMatches)});
  // Read from the library state at this moment, not from the page's snapshot.
  out.push_back({"UpdateID", std::to_string(library::system_update_id())});
  return out;
}

void page_begin(BrowsePage& page, const SoapContext& ctx) {
  // The prologue is the same for every answer, so its escaped form is computed once and kept.
  static const std::string escaped_prologue = xml_escape(kDidlPrologue);
  page.context = ctx;
  page.escaped = ctx.forEnvelope;
  // Assigns instead of appending, so anything written earlier would be lost. The fillers read
  // page.escaped, which is another reason to call this first.
  page.result = page.escaped ? escaped_prologue : std::string(kDidlPrologue);
}

void page_end(BrowsePage& page) {
  static const std::string escaped_epilogue = xml_escape(kDidlEpilogue);
  page.result += page.escaped ? escaped_epilogue : std::string(kDidlEpilogue);
}

void page_children(BrowsePage& page, uint64_t count, const ChildGenerator& generator) {
  page_window(page, count, [&](uint64_t i, DidlText& out) {
    const std::string text = generator(i);
    // An empty text means nothing is shown at this position; it is left out and not counted as
    // returned.
    if (text.empty()) return false;
    out.didl(text);
    return true;
  });
}

void page_entries(BrowsePage& page, const std::vector<uint64_t>& ids, const std::string& parent) {
  // A track's item is about 750 bytes, a thousand once escaped: one allocation for the page.
  const uint64_t left = ids.size() > page.startingIndex ? ids.size() - page.startingIndex : 0;
  // With 1000 ids, start 950 and 200 requested, 50 are left and 50 are reserved for. The sizes are
  // estimates; a low one costs only another allocation.
  const uint64_t shown = page.requestedCount != 0 && page.requestedCount < left ? page.requestedCount : left;
  page.result.reserve(page.result.size() + shown * (page.escaped ? 1100 : 800) + 64);
  // One memo serves the whole page, so it has to live outside the writer.
  EntryFolderMemo memo;
  page_window(page, ids.size(), [&](uint64_t i, DidlText& out) {
    const library::LibraryEntry* entry = find_track(*page.index, ids[i]);
    // An id that the index does not hold is skipped, yet stays in the total.
    if (!entry) return false;
    write_library_entry(out, *page.index, *entry, page.context, parent, memo);
    return true;
  });
}

// Used for metadata answers, which describe one object; the window in the page is ignored.
void page_single(BrowsePage& page, const std::string& text) {
  DidlText(page.result, page.escaped).didl(text);
  page.numberReturned = 1;
  page.totalMatches = 1;
}

std::vector<TagView> visible_tag_views(const library::Index& index) {
  std::vector<TagView> views;
  for (const TagView& v : tag_view_table()) {
    // Relies on the bucket numbers: albums at -1 and the views up to kViewYears are listed
    // unconditionally, even when empty. The views above that need their switch and at least one
    // name.
    if (v.bucket <= static_cast<int>(library::kViewYears)) {
      views.push_back(v);
    } else if (optional_tag_on(v.optionalKey) && !index.views[v.bucket].order.empty()) {
      views.push_back(v);
    }
  }
  return views;
}

uint64_t view_child_count(const library::Index& index, const TagView& view) {
  // The albums bucket is -1 and no index into views, so it must be handled before the lookup
  // below.
  if (view.bucket == kAlbumsBucket) return index.album_order.size();
  return index.views[view.bucket].order.size();
}

std::string root_child(const BrowsePage& page, uint64_t position) {
  const library::Index& index = *page.index;
  if (position == 0) return didl_folder_container("F", "0", "Folders", folders_view_children(index).size());
  const std::vector<TagView> views = visible_tag_views(index);
  // Position 0 is the folders view, so position 1 is views[0]. Beyond the last view the text is
  // empty, which page_children takes as nothing to show.
  if (position - 1 >= views.size()) return {};
  const TagView& v = views[position - 1];
  return didl_folder_container(std::string(1, v.letter), "0", v.title, view_child_count(index, v));
}

const std::vector<uint64_t>& folders_view_children(const library::Index& index) {
  // Both results are references into the index, so the snapshot must be held while they are used.
  // If the only folder is not found in the index, the list of roots is returned instead.
  if (index.root_folders.size() == 1)
    if (const library::LibraryEntry* only = find_track(index, index.root_folders.front())) return only->children;
  return index.root_folders;
}

std::vector<uint64_t> album_tracks_with_name(const library::Index& index, const library::Album& album, int bucket,
                                             uint64_t name_id) {
  if (bucket == kAlbumsBucket) return album.track_ids;
  std::vector<uint64_t> kept;
  for (uint64_t track_id : album.track_ids) {
    const library::LibraryEntry* entry = find_track(index, track_id);
    if (!entry) continue;
    // An object id carries only the id of a name, so the track's names are turned into ids for the
    // comparison. The break keeps a track from appearing twice when two of its names match. The
    // album's track order is preserved.
    for (const std::string& name : library::track_view_names(*entry, static_cast<size_t>(bucket))) {
      if (library::name_id(name) == name_id) {
        kept.push_back(track_id);
        break;
      }
    }
  }
  return kept;
}

bool resolve_object_id(BrowsePage& page, const std::string& object_id, bool metadata) {
  if (object_id.empty()) return false;
  const TagView* view = find_tag_view(object_id[0]);
  if (!view) return false;
  const std::vector<std::string_view> parts = split_parts(object_id);
  // The view was found by the first character alone; this rejects ids such as "Abc" that merely
  // begin with a view letter.
  if (parts[0].size() != 1) return false;
  const library::Index& index = *page.index;
  const std::string letter(1, view->letter);

  // Only the root listing consults the switches of optional views, so such a view can be opened by
  // its id even when it is not listed.
  if (parts.size() == 1) {
    if (metadata) {
      page_single(page, didl_folder_container(letter, "0", view->title, view_child_count(index, *view)));
    } else if (view->bucket == kAlbumsBucket) {
      page_children(page, index.album_order.size(), [&](uint64_t i) { return album_list_child(page, i); });
    } else {
      const library::ViewBucket& bucket = index.views[view->bucket];
      page_children(page, bucket.order.size(), [&](uint64_t i) {
        const uint64_t name = bucket.order[i];
        return didl_tag_container(*view, name, bucket.entries.at(name));
      });
    }
    return true;
  }

  // The second part is an album id in the albums view and a name id in the others.
  uint64_t x = 0;
  if (!parse_hex_id(parts[1], x)) return false;

  if (view->bucket == kAlbumsBucket) {
    // Tracks follow directly below an album here, so "A:x:y" is not a valid id.
    if (parts.size() != 2) return false;
    auto it = index.albums.find(x);
    if (it == index.albums.end()) return false;
    const library::Album& album = it->second;
    const std::string id = album_id_text(x);
    if (metadata) {
      page_single(page, didl_album_container(index, id, "A", album, album.track_ids.size(),
                                             first_track_id(album), page.context));
    } else {
      page_entries(page, album.track_ids, id);
    }
    return true;
  }

  const library::ViewBucket& bucket = index.views[view->bucket];
  auto name_it = bucket.entries.find(x);
  if (name_it == bucket.entries.end()) return false;
  const library::ViewEntry& name_entry = name_it->second;
  // Ids of children and parents are built from the parsed number and so have the form hex_id
  // gives, however the request spelled it.
  const std::string n = letter + ":" + hex_id(x);

  if (parts.size() == 2) {
    if (metadata) {
      page_single(page, didl_tag_container(*view, x, name_entry));
    } else {
      page_children(page, name_entry.album_ids.size(), [&](uint64_t i) {
        const uint64_t album_id = name_entry.album_ids[i];
        const library::Album& album = album_at(index, album_id);
        // The container shows the number and first track of those carrying this name, not of the
        // whole album. Under a genre that 3 of 12 tracks have, the album counts 3. This is worked
        // out only for the positions the window visits.
        const std::vector<uint64_t> tracks = album_tracks_with_name(index, album, view->bucket, x);
        return didl_album_container(index, n + ":" + hex_id(album_id), n, album, tracks.size(),
                                    tracks.empty() ? 0 : tracks.front(), page.context);
      });
    }
    return true;
  }

  uint64_t y = 0;
  // The size is tested first, so parts[2] is read only when it exists.
  if (parts.size() != 3 || !parse_hex_id(parts[2], y)) return false;
  auto album_it = index.albums.find(y);
  if (album_it == index.albums.end()) return false;
  const std::vector<uint64_t> tracks = album_tracks_with_name(index, album_it->second, view->bucket, x);
  // An album without a track of this name is no child of the name, so the id is refused. It also
  // makes tracks.front() below valid.
  if (tracks.empty()) return false;
  const std::string m = n + ":" + hex_id(y);
  if (metadata) {
    page_single(page, didl_album_container(index, m, n, album_it->second, tracks.size(), tracks.front(),
                                           page.context));
  } else {
    page_entries(page, tracks, m);
  }
  return true;
}
