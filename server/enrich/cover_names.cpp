/*
 * Finds the files of a folder whose names match a given one without regard to case, through one
 * shared listing helper. Hidden files and directories are left out, and a folder that can't be
 * listed counts as having no match, so nothing is removed from it.
 */
#include "server/enrich/cover_names.h"

#include <cstdio>
#include <vector>

#include "platform/fs/directory_listing.h"
#include "server/library/natural_order.h"
#include "server/library/text_convert.h"

namespace enrich {
namespace {

// The files of `folder` whose names equal `name` by the library's rule, the exact one too.
std::vector<std::string> same_names(const std::string& folder, const std::string& name) {
  std::vector<std::string> found;
  std::vector<platform::DirectoryItem> items;
  if (!platform::list_directory(folder, items)) return found;
  const std::u16string wanted = utf8_to_wide(name);
  for (const auto& item : items)
    if (!item.is_directory && !item.hidden && library::wide_iequal(utf8_to_wide(item.name), wanted))
      found.push_back(item.name);
  return found;
}

}  // namespace

bool folder_has_file_any_case(const std::string& folder, const std::string& name) {
  return !same_names(folder, name).empty();
}

void remove_other_case_variants(const std::string& folder, const std::string& name) {
  // With name "cover.jpg", "Cover.JPG" is removed and "cover.jpg" stays; the byte-exact comparison
  // is what spares the file just written.
  for (const auto& other : same_names(folder, name))
    if (other != name) std::remove(platform::join_path(folder, other).c_str());
}

}  // namespace enrich
