#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The media server's process entry: a developer check, a service role, or the run
// sequence in the console or under the service manager.

struct NameTestParts {
  std::string artist, album, title;
  uint32_t disc = 0, track = 0;
};

// The library's two developer checks; unset ones are reported as not available.
struct ServerDeveloperChecks {
  std::function<int(const std::string& folder, const std::string& expected)> album_test;
  std::function<NameTestParts(const std::string& file_name)> parse_name;
};
ServerDeveloperChecks& server_developer_checks();

int server_main(int argc, const char* const* argv);
// One block of the name check's output.
std::string name_test_block(const std::string& argument, const NameTestParts& parts);
