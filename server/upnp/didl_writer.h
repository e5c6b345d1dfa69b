#pragma once
#include <cstdint>
#include <string>

#include "server/library/library_index.h"
#include "server/upnp/soap_dispatch.h"

// DIDL-Lite text of ContentDirectory objects, every variable text escaped. A page of
// tracks is written straight into its answer, in the form the answer wants (DidlText).

struct TagView;
class DidlText;

// The document's opening tag with its namespaces, and its end.
extern const char* const kDidlPrologue;
extern const char* const kDidlEpilogue;

// "<name attrs>escaped value</name>", or nothing for an empty value.
std::string didl_element(const std::string& name, const std::string& value, const char* attributes = "");
std::string didl_folder_container(const std::string& id, const std::string& parent_id,
                                  const std::string& title, uint64_t child_count,
                                  const std::string& extra = {});
std::string didl_album_container(const library::Index& index, const std::string& id,
                                 const std::string& parent_id, const library::Album& album,
                                 uint64_t child_count, uint64_t first_track_id, const SoapContext& ctx);
std::string didl_tag_container(const TagView& view, uint64_t name_id, const library::ViewEntry& entry);
// A folder entry's storage-folder container or a track's item; an empty parent id means
// the entry's own folder.
std::string didl_track_item(const library::Index& index, const library::LibraryEntry& entry,
                            const SoapContext& ctx, const std::string& parent_id);
// The folder of the entries written last: a page of one folder's tracks looks it up once.
struct EntryFolderMemo {
  bool known = false;
  uint64_t parentId = 0;
  std::string objectId;                        // parent_object_id of its entries
  const library::LibraryEntry* entry = nullptr;  // null for a library folder's parent
};
// didl_track_item written into `out`.
void write_library_entry(DidlText& out, const library::Index& index, const library::LibraryEntry& entry,
                         const SoapContext& ctx, const std::string& parent_id, EntryFolderMemo& memo);
std::string didl_tag_elements(const library::LibraryEntry& entry);
std::string album_art_uri(const library::Index& index, const library::LibraryEntry& entry,
                          const SoapContext& ctx);
// "YYYY-MM-DD" from a date tag, "YYYY-01-01" from a year, else empty.
std::string dc_date_value(const std::string& date);
// "file:///" URL of a native or drive-letter path, percent-escaped.
std::string file_url(const std::string& path);
std::string track_display_title(const library::LibraryEntry& entry);
// "H:MM:SS.mmm" of a duration in seconds.
std::string didl_duration(double seconds);
