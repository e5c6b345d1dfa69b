#pragma once
#include <string>

#include "server/library/library_index.h"

// A plain-text account of how the library grouped its tracks into albums: titles shown
// more than once, and folders whose tracks carry several album tags.
std::string album_report_text();
std::string album_report_of(const library::Index& index);
