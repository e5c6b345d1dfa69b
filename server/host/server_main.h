#pragma once
#include <string>

#include "server/library/name_parsing.h"

// The media server's process entry: a developer check, a service role, or the run
// sequence in the console or under the service manager.

int server_main(int argc, const char* const* argv);
// One block of the name check's output.
std::string name_test_block(const std::string& argument, const library::TrackNameParts& parts);
