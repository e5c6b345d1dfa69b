#pragma once
#include <cstdint>
#include <string>
#include <vector>

// orvaneupdate: installs a downloaded, checked installer of the suite, brings back the
// services that ran, rolls back to the previous installer when the install failed, and
// leaves update-result.json in the Updates folder.

// The services of the suite, in the order they are noted and brought back.
inline constexpr const char* kSuiteServices[] = {"Quenrick", "Vestamar"};

struct InstallOutcome {
  bool ok = false;
  std::string message;  // empty when ok
};

// The program's entry; args[0] is the program. The exit code: 0 installed, 1 not,
// 2 bad arguments, 3 another updater runs or the lock cannot be had, 4 (kUpdaterNoFolder)
// the Updates folder cannot be made or is not private to us.
inline constexpr int kUpdaterNoFolder = 4;
int updater_main(const std::vector<std::string>& args);

InstallOutcome run_installer(const std::string& installer, const std::string& sha256, uint64_t size,
                             const std::vector<std::string>& services, const std::string& updates_folder);
// SHA-256 (lower-case hex) and size of the file behind an open descriptor.
bool file_sha256_and_size(int fd, std::string& hex, uint64_t& size);
// The text as a quoted JSON string.
std::string updater_json_escape(const std::string& text);
// "YYYY-MM-DD HH:MM UTC" now.
std::string utc_time_text();
