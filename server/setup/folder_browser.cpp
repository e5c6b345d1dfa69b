/*
 * Answers the folder picker with JSON: the list of volumes for an empty path, otherwise the
 * subfolders of one folder. api_folders chooses between the two; folder_list_json first brings the
 * path into a normal form, then lists the folder, filters and sorts the names and writes them out.
 * The helpers keep no state, so each request reads the disk afresh.
 */
#include "server/setup/folder_browser.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>

#include "platform/fs/directory_listing.h"
#include "server/library/natural_order.h"
#include "server/library/text_convert.h"
#include "server/setup/setup_site.h"
#include "shared/setup/setup_http.h"

namespace {

// Decimal gigabytes with six places: 500107862016 bytes become 500.107862. The largest uint64_t
// gives 18 characters, well inside the buffer. The caller puts the text into the JSON as a bare
// number, without quotes.
std::string gigabytes(uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(bytes) / 1000000000.0);
  return buf;
}

const char* kind_text(platform::VolumeKind kind) {
  switch (kind) {
    case platform::VolumeKind::kRemovable: return "Removable drive";
    case platform::VolumeKind::kOptical: return "Optical drive";
    default: return "Local disk";
  }
}

// "/a/b" from "/a//b/"; false for relative paths, control bytes, "." and "..".
bool normalise_folder(const std::string& path, std::string& out) {
  if (path.empty() || path[0] != '/') return false;
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  out.clear();
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // Refused rather than resolved, so the result holds no step upwards and parent_of can work on
    // the text alone.
    if (part == "." || part == "..") return false;
    out += "/" + part;
  }
  // A path made of slashes alone has no parts and means the root.
  if (out.empty()) out = "/";
  return true;
}

// Needs a path from normalise_folder, with a leading slash and no trailing one: "/music/cd" gives
// "/music", and "/music" gives "/", because its last slash is at position 0.
std::string parent_of(const std::string& folder) {
  if (folder == "/") return "";
  size_t slash = folder.rfind('/');
  return slash == 0 ? "/" : folder.substr(0, slash);
}

}  // namespace

std::string drive_list_json_of(const std::vector<platform::Volume>& volumes) {
  std::string j = "{\"path\":\"\",\"parent\":null,\"drives\":[";
  for (size_t i = 0; i < volumes.size(); ++i) {
    const platform::Volume& v = volumes[i];
    if (i) j += ',';
    j += "{\"path\":" + quote_json(v.path) + ",\"name\":" + quote_json(v.path) + ",\"label\":" + quote_json(v.label) +
         ",\"kind\":" + quote_json(kind_text(v.kind)) + ",\"totalGb\":" + gigabytes(v.total_bytes) +
         ",\"freeGb\":" + gigabytes(v.free_bytes) + "}";
  }
  return j + "]}";
}

std::string drive_list_json() { return drive_list_json_of(platform::list_local_volumes()); }

bool folder_list_json(const std::string& path, std::string& out) {
  std::string folder;
  // The path is checked before it reaches the file system, and the calls below use the normalised
  // form. On failure out is left as it was.
  if (!normalise_folder(path, folder) || !platform::can_list_directory(folder)) return false;
  std::vector<platform::DirectoryItem> items;
  if (!platform::list_directory(folder, items)) return false;
  // Plain folders only: no links, no dot-folders, none this process may not open.
  std::vector<std::pair<std::u16string, std::string>> names;
  for (const auto& item : items) {
    if (!item.is_directory || item.is_link || item.hidden) continue;
    if (!platform::can_list_directory(platform::join_path(folder, item.name))) continue;
    // The wide form is made once per name for the comparisons; the UTF-8 form goes into the reply.
    // Names that compare equal keep the order of the listing.
    names.emplace_back(utf8_to_wide(item.name), item.name);
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return library::natural_less(a.first, b.first); });
  out = "{\"path\":" + quote_json(folder) + ",\"parent\":" + quote_json(parent_of(folder)) + ",\"dirs\":[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + quote_json(names[i].second);
  out += "]}";
  return true;
}

void api_folders(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard(req, res)) return;
  const std::string path = form_value(req, "path");
  if (path.empty()) {
    send_json(res, drive_list_json(), 200);
    return;
  }
  // A path that is refused and a folder that cannot be opened get the same 404, with the path as
  // it was sent.
  std::string out;
  if (folder_list_json(path, out))
    send_json(res, out, 200);
  else
    send_json(res, "{\"ok\":false,\"error\":" + quote_json("can't open " + path) + "}", 404);
}
