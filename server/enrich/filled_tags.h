#pragma once
#include <cstdint>
#include <string>

#include "server/library/library_index.h"

// The filled-in tags of untagged albums, kept in enrich.dat in the data folder: loaded by
// the run sequence, and laid over the scanned tags of each new index by the library,
// which reaches them through library::FilledTagLinks.

// Loads enrich.dat from the data folder; once, before the library starts.
void load_enrich_file(const std::string& data_dir);
// Copies the non-empty values of each track's record into its empty tag fields and
// marks them in filled_fields. Folders are skipped.
void apply_filled_tags(library::Index& index);
// Changes whenever the filled-in tags change.
uint64_t enrich_generation();
