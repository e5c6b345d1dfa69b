/*
 * Fetches the installer named by a manifest, checks its size and SHA-256, and starts a copy of the
 * updater with it. start_update drives the sequence: claim the process-wide flag, check names,
 * make folders, download, ask whether it may still start, copy the updater, launch it. A failed
 * step returns a text for the page and releases the flag; once the installer is downloaded, it is
 * also deleted. The updater's result is read back from a file in the updates folder and joined
 * with the offer in the status JSON.
 */
#include "shared/update/update_download.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <system_error>

#include "platform/crypto/crypto.h"
#include "platform/fs/files.h"
#include "platform/fs/private_files.h"
#include "platform/https/https_client.h"
#include "platform/paths/program_paths.h"
#include "platform/services/command.h"
#include "platform/services/service_manager.h"
#include "platform/time/clock.h"
#include "shared/host/program_folder.h"
#include "shared/json/json_value.h"
#include "shared/update/update_files.h"
#include "shared/update/web_client.h"

namespace {

// The system's own words for an error number, so that the page says why, not a number.
std::string failed_because(const std::string& what, int e) {
  std::string why = std::generic_category().message(e);
  // "Permission denied" becomes "(permission denied)" after the text. The cast is needed because
  // tolower is undefined for a negative char.
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return what + " (" + why + ")";
}

// Shared by the whole process, so an automatic install and one from the page cannot prepare the
// same files together.
std::atomic<bool> update_preparing{false};

constexpr size_t kDownloadPiece = 65536;

}  // namespace

std::string maker_data_folder() {
  std::string root = platform::program_data_root();
  if (root.empty()) root = "/var/lib";
  return platform::path_join(root, "Orvane Audio");
}

std::string updates_folder() { return maker_data_folder() + "/Updates"; }

// "/a/b" gives "/a"; a path without a slash, or with just the leading one, gives an empty text.
std::string parent_folder(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool create_private_folder(const std::string& path) {
  int error = 0;
  return platform::make_private_directory(path, error);
}

// True leaves a file at path with exactly the given size and hash. On failure nothing partial is
// kept, and error, if given, receives the first cause found.
bool download_file(const std::string& url, const std::string& path, uint64_t size, const std::string& sha256,
                   std::string* error, const std::string& ca_file) {
  std::string failure;
  // Stays -1 until the server has answered 200, so an error page is not written to disk and the
  // close below is skipped.
  int fd = -1;
  uint64_t total = 0;
  platform::Sha256* hash = platform::sha256_new();
  platform::HttpsRequest req;
  req.url = url;
  req.user_agent = kUpdateUserAgent;
  req.ca_file = ca_file;
  platform::HttpsResult r;
  platform::HttpsUrl parts;
  if (!crack_https_url(url, parts)) {
    failure = "invalid or non-https URL";
  } else {
    // The first callback sees the status and opens the file, the second receives the body.
    // Returning false ends the exchange, with the reason already in failure.
    r = platform::https_exchange(
        req,
        [&](int status) {
          if (status != 200) {
            failure = "download: HTTP " + std::to_string(status);
            return false;
          }
          int e = 0;
          fd = platform::create_private_file(path, e);
          if (fd < 0) {
            failure = failed_because("could not create the installer file", e);
            return false;
          }
          return true;
        },
        [&](const char* data, size_t n) {
          while (n > 0) {
            size_t piece = n < kDownloadPiece ? n : kDownloadPiece;
            total += piece;
            // Tested before the write, so no more than size bytes reach the disk. With a size of
            // 100000, pieces of 65536 and 34464 bytes pass and one further byte stops the
            // download.
            if (total > size) {
              failure = "download larger than the manifest says";
              return false;
            }
            int e = 0;
            if (!platform::write_all(fd, data, piece, e)) {
              failure = failed_because("could not write the installer file", e);
              return false;
            }
            // Hashes the bytes as they are written, so the file need not be read again.
            platform::sha256_update(hash, data, piece);
            data += piece;
            n -= piece;
          }
          return true;
        });
    // A callback's own reason comes first; the transfer error is used when none was set.
    if (failure.empty() && r.failed != platform::HttpsStep::kNone)
      failure = platform::https_error_text(r, "the download server");
  }
  if (fd >= 0) {
    int e = 0;
    // A write error may show up only at closing, so a failed close also fails the download.
    if (!platform::close_written_file(fd, e) && failure.empty())
      failure = failed_because("could not write the installer file", e);
  }
  // Catches a body that ended early; one that is too long was stopped above.
  if (failure.empty() && total != size) failure = "download size does not match the manifest";
  if (failure.empty()) {
    uint8_t digest[32];
    // Compared as text, so the manifest's hash must match in letter case too.
    if (!platform::sha256_finish(hash, digest) || hex_lower(digest, sizeof digest) != sha256)
      failure = "download SHA-256 does not match the manifest";
  }
  platform::sha256_free(hash);
  if (failure.empty()) return true;
  // Also runs when this call created no file, so a leftover at the same path goes as well.
  platform::delete_file(path);
  if (error) *error = failure;
  return false;
}

namespace {

// The same tests on URL, hash length and size that a manifest's main installer must pass.
bool previous_usable(const InstallerEntry& p) { return !p.url.empty() && p.sha256.size() == 64 && p.size != 0; }

}  // namespace

std::vector<std::string> updater_arguments(const UpdateManifest& m, const std::string& installer_path) {
  std::vector<std::string> args = {"--installer", installer_path, "--sha256", m.installer.sha256,
                                   "--size", std::to_string(m.installer.size), "--suite", m.suite};
  // The previous installer is passed complete or not at all. Its suite may be empty and is then an
  // empty argument, which keeps flags and values paired.
  if (previous_usable(m.previous)) {
    args.insert(args.end(), {"--prev-url", m.previous.url, "--prev-sha256", m.previous.sha256, "--prev-size",
                             std::to_string(m.previous.size), "--prev-suite", m.previous.suite});
  }
  return args;
}

bool start_update(const ProductInfo& info, const UpdateManifest& manifest, std::string* error,
                  const std::function<bool()>& may_start) {
  // exchange reads and sets the flag in one step, so of two callers one gets through. The loser
  // returns without fail, which would release the winner's claim.
  if (update_preparing.exchange(true)) {
    if (error) *error = "an update is already being prepared";
    return false;
  }
  // Exits after the claim go through here on failure; a plain return false would block later
  // updates until the process ends.
  auto fail = [&](const std::string& text) {
    if (error) *error = text;
    update_preparing = false;
    return false;
  };
  if (!manifest.valid) return fail("no valid update manifest");
  // Suite names become a file name and updater arguments: plain names only.
  const std::string& file_suite = manifest.installer.suite.empty() ? manifest.suite : manifest.installer.suite;
  // The file name takes the installer's suite, or the manifest's when that is empty: "2.4" gives
  // "setup-2.4". A previous suite may be empty but, if given, must be plain too.
  if (!is_plain_name(manifest.suite) || !is_plain_name(file_suite) ||
      (previous_usable(manifest.previous) && !manifest.previous.suite.empty() &&
       !is_plain_name(manifest.previous.suite)))
    return fail("update manifest refused: a suite name that is not a plain name");
  platform::create_directory(maker_data_folder());
  const std::string updates = updates_folder();
  if (!create_private_folder(updates))
    return fail("cannot create the updates folder (the product must run as the system service)");
  const std::string run = updates + "/run";
  if (!create_private_folder(run)) return fail("cannot create the updates folder");
  const std::string installer = updates + "/setup-" + file_suite;
  std::string download_error;
  if (!download_file(manifest.installer.url, installer, manifest.installer.size, manifest.installer.sha256,
                     &download_error, info.ca_file))
    return fail(download_error);
  // Asked after the download, the long step, so the answer is fresh when the updater starts.
  // Without a function the start goes ahead.
  if (may_start && !may_start()) {
    platform::delete_file(installer);
    return fail(kPlayingRefusal);
  }
  const std::string updater = run + "/orvaneupdate";
  int copy_error = 0;
  // The copy in the run folder is started, so the installed updater file is not the one running.
  if (!platform::copy_private_file(info.updater_path, updater, copy_error)) {
    platform::delete_file(installer);
    return fail("cannot copy orvaneupdate (error " + std::to_string(copy_error) + ")");
  }
  // The program's own path is the first argument, followed by the updater's options.
  std::vector<std::string> argv = {updater};
  auto args = updater_arguments(manifest, installer);
  argv.insert(argv.end(), args.begin(), args.end());
  // Its own unit first, so that the service's stop does not end it; a plain detached start
  // when there is no service manager to ask.
  int start_error = 0;
  // A name of its own each time: a unit left from an earlier run must not keep this one
  // inside the service, where the service's stop would end it.
  const std::string unit = "orvaneupdate-" + std::to_string(platform::monotonic_ms());
  // The unit starts with the manager's environment: hand on what names the folders.
  std::vector<std::string> environment;
  // A variable that is not set is left out rather than passed empty.
  for (const char* name : {"ProgramData", "ORVANE_UPDATE_TEST_CA"})
    if (auto value = platform::env_value(name)) environment.push_back(std::string(name) + "=" + *value);
  // If both ways fail, the error reported is that of the detached start, since it overwrites the
  // first.
  if (!platform::start_transient_unit(unit, argv, environment, start_error)) {
    start_error = platform::start_detached(argv);
    if (start_error != 0) {
      platform::delete_file(installer);
      return fail("cannot start orvaneupdate (error " + std::to_string(start_error) + ")");
    }
  }
  // Released once the updater has started, not when it finishes. The installer stays on disk
  // because its path was handed to the updater.
  update_preparing = false;
  return true;
}

// A file that cannot be read or is not a JSON object gives a result with present unset. Missing
// members take defaults, so a result without "ok" counts as failed.
UpdateResult read_update_result() {
  UpdateResult result;
  std::string text;
  if (!read_whole_file(updates_folder() + "/update-result.json", text, kMaxResultBytes)) return result;
  JsonValue root;
  if (!json_parse(text, root) || !root.is_object()) return result;
  result.present = true;
  result.ok = json_get_bool(root, "ok", false);
  result.rolled_back = json_get_bool(root, "rolled_back", false);
  result.suite = json_get_string(root, "suite");
  result.message = json_get_string(root, "message");
  result.when = json_get_string(root, "when");
  return result;
}

// The update object keeps the same members without an offer: empty texts and an empty list, so a
// hidden offer shows no version or notes.
std::string update_client_status_json(const ProductInfo& info, const UpdateOffer& offer) {
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string out = "{\"product\":" + json_write_string(info.product) + ",\"version\":" + json_write_string(info.version);
  out += ",\"update\":{\"available\":" + b(offer.available);
  out += ",\"version\":" + json_write_string(offer.available ? offer.version : "");
  out += ",\"date\":" + json_write_string(offer.available ? offer.date : "");
  out += ",\"notes\":" + json_write_string(offer.available ? offer.notes : "");
  out += ",\"notes_url\":" + json_write_string(offer.available ? offer.notes_url : "");
  out += ",\"changed\":[";
  if (offer.available)
    for (size_t i = 0; i < offer.changed.size(); ++i) out += (i ? "," : "") + json_write_string(offer.changed[i]);
  out += "]}";
  // Read from the file on each call, so a result written while the program was stopped appears
  // after it starts again. Without a result the "last_update" member is left out.
  UpdateResult last = read_update_result();
  if (last.present) {
    out += ",\"last_update\":{\"ok\":" + b(last.ok) + ",\"rolled_back\":" + b(last.rolled_back);
    out += ",\"suite\":" + json_write_string(last.suite) + ",\"message\":" + json_write_string(last.message);
    out += ",\"when\":" + json_write_string(last.when) + "}";
  }
  out += "}";
  return out;
}
