#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/library/library_index.h"
#include "server/upnp/soap_dispatch.h"

// The ContentDirectory tree over one library snapshot: the page an answer is built in,
// the tag views, object id resolution and the children of every kind of object.

struct BrowsePage {
  std::shared_ptr<const library::Index> index;
  SoapContext context;
  uint32_t startingIndex = 0;
  uint32_t requestedCount = 0;  // 0: no limit
  uint64_t totalMatches = 0;
  uint64_t numberReturned = 0;
  // The DIDL text, escaped already for the envelope when the context says it goes there.
  std::string result;
  bool escaped = false;
};

// The page's context and form, and the opening of its DIDL-Lite document; its end.
void page_begin(BrowsePage& page, const SoapContext& ctx);
void page_end(BrowsePage& page);

// The out-arguments of a Browse or Search answer; the page's DIDL text is moved into
// them, not copied.
SoapOutArgs page_answer(BrowsePage&& page);

// DIDL-Lite text of the child at a position; empty when nothing is shown there.
using ChildGenerator = std::function<std::string(uint64_t position)>;

inline constexpr int kAlbumsBucket = -1;

struct TagView {
  char letter;
  const char* title;
  int bucket;               // kAlbumsBucket or a library view bucket
  const char* optionalKey;  // must be switched on for the root to list it; null: always
};

// The twelve tag views in root order.
const std::vector<TagView>& tag_view_table();
const TagView* find_tag_view(char letter);

// Generates the window [startingIndex, +requestedCount) of count positions.
void page_children(BrowsePage& page, uint64_t count, const ChildGenerator& generator);
// The same over library entries written in place, each with `parent` as parent id, or
// its own folder when that is empty.
void page_entries(BrowsePage& page, const std::vector<uint64_t>& ids, const std::string& parent = {});
void page_single(BrowsePage& page, const std::string& text);

// The views the root lists (tagViews aside), in table order.
std::vector<TagView> visible_tag_views(const library::Index& index);
uint64_t view_child_count(const library::Index& index, const TagView& view);
std::string root_child(const BrowsePage& page, uint64_t position);
// What "F" lists: the only library folder's children, else the library folders.
const std::vector<uint64_t>& folders_view_children(const library::Index& index);
std::vector<uint64_t> album_tracks_with_name(const library::Index& index, const library::Album& album,
                                             int bucket, uint64_t name_id);
// The album's first track id; 0 for an album without tracks.
uint64_t first_track_id(const library::Album& album);
// Fills the page for a view or album id; false when the id is not one of those.
bool resolve_object_id(BrowsePage& page, const std::string& object_id, bool metadata);
