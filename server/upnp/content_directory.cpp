/*
 * Routes ContentDirectory actions by name and carries out Browse. Browse renews the thread's
 * request state, checks its arguments, takes one library snapshot and then chooses by the form of
 * the object ID: the root, an ID the resolver knows, the Folders view, or a track or folder ID in
 * hex. The branches all fill one BrowsePage between page_begin and page_end, which page_answer
 * turns into the reply. Bad arguments and unknown objects leave as a SoapFault.
 */
#include "server/upnp/content_directory.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "server/base/server_log.h"
#include "server/library/library_state.h"
#include "server/upnp/browse_stats.h"
#include "server/upnp/browse_tree.h"
#include "server/upnp/content_directory_switches.h"
#include "server/upnp/didl_writer.h"
#include "server/upnp/object_ids.h"
#include "server/upnp/search_action.h"
#include "shared/log/process_log.h"
#include "shared/soap/soap_fault.h"

namespace {

constexpr size_t kTrackObjectIdLength = 17;  // "F" + 16 hex digits

// Marked noreturn because callers carry on as though the object exists, as where entry is
// dereferenced after its null test.
[[noreturn]] void no_such_object(const std::string& id) { throw SoapFault("no such object: " + id, 701); }

}  // namespace

std::string soap_arg(const SoapArgMap& args, const std::string& name) {
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

uint32_t soap_uint_arg(const SoapArgMap& args, const std::string& name) {
  const std::string text = soap_arg(args, name);
  if (text.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The first test catches text with no digits, such as "abc"; the second catches leftovers, as in
  // "12x".
  if (end == text.c_str() || *end != '\0') throw SoapFault("invalid " + name, 402);
  // Like a 32-bit unsigned long: beyond the range saturates, a minus wraps.
  if (errno == ERANGE) return UINT32_MAX;
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  const bool negative = first != std::string::npos && text[first] == '-';
  if (!negative) return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
  // strtoull returns a negative number already wrapped to 64 bits, so this recovers its size. "-1"
  // has magnitude 1 and gives 4294967295; "-5000000000" is beyond 32 bits and saturates.
  const unsigned long long magnitude = 0ULL - value;
  if (magnitude > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(0U - static_cast<uint32_t>(magnitude));
}

SoapOutArgs content_directory_dispatch(const std::string& action, const SoapArgMap& args, const SoapContext& ctx) {
  if (action == "Browse") {
    // Counted before the work, so a request that ends in a fault counts too.
    count_cds_request(ctx.clientAddress, CdsRequestKind::kBrowse);
    return content_directory_browse(args, ctx);
  }
  if (action == "Search") {
    count_cds_request(ctx.clientAddress, CdsRequestKind::kSearch);
    return content_directory_search(args, ctx);
  }
  if (action == "GetSystemUpdateID") return {{"Id", std::to_string(library::system_update_id())}};
  if (action == "GetSearchCapabilities") return {{"SearchCaps", kSearchCapabilities}};
  if (action == "GetSortCapabilities") return {{"SortCaps", ""}};
  throw SoapFault("Invalid Action", 401);
}

SoapOutArgs content_directory_browse(const SoapArgMap& args, const SoapContext& ctx) {
  // Comes before any object is written, so the whole page uses one copy of the optional tags even
  // if the setting changes meanwhile.
  begin_cds_request();
  const std::string object_id = soap_arg(args, "ObjectID");
  const std::string flag = soap_arg(args, "BrowseFlag");
  BrowsePage page;
  page.startingIndex = soap_uint_arg(args, "StartingIndex");
  page.requestedCount = soap_uint_arg(args, "RequestedCount");
  if (flag != "BrowseMetadata" && flag != "BrowseDirectChildren") throw SoapFault("invalid BrowseFlag", 402);
  const bool metadata = flag == "BrowseMetadata";
  page.index = library::library_snapshot();
  page_begin(page, ctx);
  const library::Index& index = *page.index;

  if (object_id == "0") {
    // One for the Folders container plus the visible tag views: three views make 4.
    uint64_t count = 1;
    if (tag_views_on()) count += visible_tag_views(index).size();
    if (metadata)
      page_single(page, didl_folder_container("0", "-1", "root", count));
    else
      page_children(page, count, [&](uint64_t i) { return root_child(page, i); });
  } else if (resolve_object_id(page, object_id, metadata)) {
  } else if (object_id.size() == 1) {
    // The empty branch above means resolve_object_id has dealt with the ID and nothing is left to
    // do here.
    if (object_id != "F") no_such_object(object_id);
    const std::vector<uint64_t>& children = folders_view_children(index);
    if (metadata)
      page_single(page, didl_folder_container("F", "0", "Folders", children.size()));
    else
      page_entries(page, children);
  } else if (object_id.size() == kTrackObjectIdLength && object_id[0] == 'F') {
    uint64_t id = 0;
    if (!parse_hex_id(std::string_view(object_id).substr(1), id)) no_such_object(object_id);
    const library::LibraryEntry* entry = find_track(index, id);
    if (!entry) no_such_object(object_id);
    if (metadata) {
      page_single(page, didl_track_item(index, *entry, ctx, {}));
    } else {
      // Folders and tracks share this ID form, so a track can be asked for its metadata but not
      // for children.
      if (!entry->is_folder) throw SoapFault("not a container: " + object_id, 710);
      page_entries(page, entry->children);
    }
  } else {
    no_such_object(object_id);
  }
  page_end(page);

  if (log_enabled() && ((metadata && log_info_on()) || log_debug_on())) {
    log_line(metadata ? kLogInfo : kLogDebug, "cds",
             "Browse " + object_id + " " + flag + " " + std::to_string(page.startingIndex) + "+" +
                 std::to_string(page.requestedCount) + " sort=[" + soap_arg(args, "SortCriteria") + "] filter=[" +
                 soap_arg(args, "Filter") + "] -> " + std::to_string(page.numberReturned) + " of " +
                 std::to_string(page.totalMatches) + " (from " + ctx.clientAddress + ")" + res_url_summary());
  }
  // Reads page.result, so it must come before page is moved into the answer.
  log_didl_objects(page.result, page.escaped);
  return page_answer(std::move(page));
}
