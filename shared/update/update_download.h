#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/update/signed_manifest.h"

// From a valid manifest to a running updater, and back from the updater's result file.

// The maker's data folder ("Orvane Audio" under the program data root) and its private
// "Updates" folder. Neither is created here.
std::string maker_data_folder();
std::string updates_folder();
// The text before the last "/", empty when there is none.
std::string parent_folder(const std::string& path);
// The folder exists, owned by this user, mode 0700 (see make_private_directory).
bool create_private_folder(const std::string& path);

// HTTPS GET of the URL into the file (created or replaced), checked while it is written:
// never more than `size` bytes on disk, then the size and the lower-case SHA-256. On any
// failure the file is deleted and the error (when asked for) says why.
bool download_file(const std::string& url, const std::string& path, uint64_t size, const std::string& sha256,
                   std::string* error, const std::string& ca_file = "");

// The updater's arguments after its program path, from a manifest whose names were checked.
std::vector<std::string> updater_arguments(const UpdateManifest& manifest, const std::string& installer_path);
// Downloads and checks the installer, copies the installed updater into the run folder and
// starts it detached; true once it runs. One preparation at a time per process. may_start,
// when given, is asked again after the download: false keeps the updater from starting.
bool start_update(const ProductInfo& info, const UpdateManifest& manifest, std::string* error,
                  const std::function<bool()>& may_start = nullptr);
inline constexpr const char* kPlayingRefusal = "stop playback first - updates are not installed while music plays";

struct UpdateResult {
  bool present = false;
  bool ok = false;
  bool rolled_back = false;
  std::string suite, message, when;
};
inline constexpr size_t kMaxResultBytes = 65536;
UpdateResult read_update_result();
// {"product":..,"version":..,"update":{..},"last_update":{..}}, the last only when the
// updater's result file was read.
std::string update_client_status_json(const ProductInfo& info, const UpdateOffer& offer);

// Fills the identity parts every program shares: the updater beside the program, the
// update service's origin and key, and (in builds made with ORVANE_UPDATE_TEST_OVERRIDE)
// the test stand-in's origin, key and CA from the environment.
void fill_update_identity(ProductInfo& info);
// The trusted CA file of the test stand-in (test builds only); empty otherwise.
std::string update_test_ca_file();
