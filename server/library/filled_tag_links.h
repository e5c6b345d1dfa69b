#pragma once
#include <cstdint>
#include <functional>

#include "server/library/library_index.h"

// What the library asks of album enrichment, which stands above it: the filled-in tags of
// untagged albums, laid over the scanned tags of each new index. The program's entry sets
// both before the library starts; unset, nothing is filled in and the generation stays 0.

namespace library {

struct FilledTagLinks {
  // Copies the non-empty values of each track's record into its empty tag fields and
  // marks them in filled_fields.
  std::function<void(Index& index)> apply;
  // Changes whenever the filled-in tags change.
  std::function<uint64_t()> generation;
};
FilledTagLinks& filled_tag_links();

}  // namespace library
