#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "server/library/library_index.h"

namespace library {

// Folder entries made for the paths of an album-test dump.
struct FolderChain {
  std::map<std::u16string, uint64_t> folders;
  uint64_t next_id = 1;
  Index* index = nullptr;
};

// The id of the folder entry of a path, creating the entries of its folders as needed.
// Folders are separated by '\' or '/'.
uint64_t build_folder_chain(FolderChain& chain, const std::string& folder_path);

// Groups a tab-separated dump of track tags into albums and writes the report;
// 2 when the dump cannot be read.
int album_test(const std::string& dump_path, const std::string& report_path, std::FILE* out,
               std::FILE* err);

}  // namespace library
