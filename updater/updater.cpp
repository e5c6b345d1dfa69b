/*
 * Runs a given setup file and, if that fails and a previous version was named, downloads and runs
 * that one. updater_main checks the arguments, prepares the private Updates folder, takes the lock
 * and notes which services run; run_installer then checks the file, runs it and has bring_back
 * restore the noted services. Services must be noted before the installer can stop them, and the
 * lock is held until the result file is written. The exit code is 0 for an update that went in, 1
 * for a failed one even if rolled back, 2 for bad arguments, 3 for a lock not acquired and
 * kUpdaterNoFolder for a refused folder.
 */
#include "updater/updater.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/fs/files.h"
#include "platform/fs/local_file.h"
#include "platform/fs/private_files.h"
#include "platform/lock/interprocess_lock.h"
#include "platform/paths/program_paths.h"
#include "platform/process/process_group.h"
#include "platform/process/spawn.h"
#include "platform/services/service_manager.h"
#include "shared/json/json_value.h"
#include "shared/update/update_download.h"
#include "shared/update/update_files.h"

namespace {

// In milliseconds, so an installer has 15 minutes.
constexpr int kInstallerTimeoutMs = 900000;
// How long to wait for an installer to be gone after its process group was ended.
constexpr int kInstallerEndWaitMs = 10000;
constexpr int kServiceWaitMs = 60000;
constexpr int kServicePollMs = 250;
// After a start request the manager may still report the service stopped for a moment.
constexpr int kStartSettleMs = 5000;
constexpr size_t kHashPiece = 65536;

// Test builds may shorten the two long waits through the environment.
int wait_ms(const char* variable, int fallback) {
#ifdef ORVANE_UPDATE_TEST_OVERRIDE
  // Zero, negative numbers and text without a leading number leave the built-in time in force.
  if (auto v = platform::env_value(variable)) {
    int ms = std::atoi(v->c_str());
    if (ms > 0) return ms;
  }
#endif
  return fallback;
}

// Reads digits up to the first other character: "12x" gives 12, while "x12" and an empty text give
// 0, which updater_main treats as missing.
uint64_t leading_decimal(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The steady clock keeps the waits right when the system time is changed during an install.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits for a noted service to run again; starts it once when it is found stopped.
bool bring_back(const std::string& name) {
  const uint64_t deadline = now_ms() + static_cast<uint64_t>(wait_ms("ORVANE_UPDATE_TEST_SERVICE_WAIT_MS", kServiceWaitMs));
  bool start_tried = false;
  // Tells an old stopped report from a failed start. Once a state such as starting was seen after
  // the request, a later stopped means the service fell over, and the settle time need not pass.
  bool seen_since_start = false;
  uint64_t started_at = 0;
  for (;;) {
    platform::ServiceState state;
    // A failed query decides nothing: the loop asks again until the deadline.
    if (platform::query_service_state(name, state)) {
      if (state == platform::ServiceState::kRunning) return true;
      if (state == platform::ServiceState::kStopped) {
        if (!start_tried) {
          start_tried = true;
          started_at = now_ms();
          if (!platform::request_service_start(name)) return false;
        } else if (seen_since_start || now_ms() - started_at >= kStartSettleMs) {
          return false;
        }
      } else if (start_tried) {
        seen_since_start = true;
      }
    }
    uint64_t now = now_ms();
    if (now >= deadline) return false;
    // The last sleep is cut to the time left: with 100 ms to go it sleeps 100, not 250. The state
    // is queried before the deadline is tested, so there is at least one look.
    sleep_ms(static_cast<int>(std::min<uint64_t>(kServicePollMs, deadline - now)));
  }
}

// Makes up to five tries with a second after each failure, then gives up silently, since a
// leftover file should not change the outcome.
void delete_with_retries(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (platform::delete_file(path)) return;
    sleep_ms(1000);
  }
}

}  // namespace

// Reads from the start whatever the descriptor's position was, and leaves it moved. hex is set on
// success alone, while size may hold a partial count after a failure.
bool file_sha256_and_size(int fd, std::string& hex, uint64_t& size) {
  platform::Sha256* hash = platform::sha256_new();
  if (!hash) return false;
  size = 0;
  bool ok = platform::local_file_seek(fd, 0) == 0;
  std::string buf(kHashPiece, '\0');
  while (ok) {
    long n = platform::local_file_read(fd, buf.data(), buf.size());
    // A negative count is an error and clears ok; zero is the end of the file and keeps it. Both
    // leave the loop.
    if (n < 0) ok = false;
    if (n <= 0) break;
    platform::sha256_update(hash, buf.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  uint8_t digest[32];
  // The digest is finished only after a full read, but the hash object is freed either way.
  ok = ok && platform::sha256_finish(hash, digest);
  platform::sha256_free(hash);
  if (ok) hex = hex_lower(digest, sizeof digest);
  return ok;
}

std::string updater_json_escape(const std::string& text) { return json_write_string(text); }

std::string utc_time_text() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // The system clock counts in UTC, so no time zone is applied. Seconds are cut off, not rounded:
  // 09:05:59 is written as 09:05.
  auto day = floor<days>(now);
  year_month_day ymd{day};
  hh_mm_ss hms{floor<minutes>(now - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u UTC", static_cast<unsigned>(static_cast<int>(ymd.year())),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()));
  return buf;
}

// Succeeds only when the installer exits with 0 and all the listed services run again. The setup
// file is used up: each way out, good or bad, tries to delete it first.
InstallOutcome run_installer(const std::string& installer, const std::string& sha256, uint64_t size,
                             const std::vector<std::string>& services, const std::string& updates) {
  InstallOutcome out;
  // The descriptor that is hashed is the one that is started: nothing can swap the file
  // between the check and the run.
  platform::LocalOpenFailure why;
  int error = 0;
  int fd = platform::open_regular_file(installer, why, error);
  std::string hex;
  uint64_t actual = 0;
  // The descriptor is tested first so that a failed open is never read. The hashes are compared as
  // text, so sha256 must be in lower case.
  if (fd < 0 || !file_sha256_and_size(fd, hex, actual) || hex != sha256 || actual != size) {
    if (fd >= 0) platform::local_file_close(fd);
    platform::delete_file(installer);
    out.message = "installer check failed";
    return out;
  }
  std::vector<std::string> argv = {installer, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-",
                                   "/LOG=" + updates + "/install.log"};
  int start_error = 0;
  int pid = platform::spawn_open_file(fd, argv, updates, start_error);
  platform::local_file_close(fd);
  if (pid < 0) {
    platform::delete_file(installer);
    out.message = "cannot start the installer (error " + std::to_string(start_error) + ")";
    return out;
  }
  int code = 0;
  platform::ChildWait w = platform::wait_child(pid, wait_ms("ORVANE_UPDATE_TEST_INSTALL_TIMEOUT_MS", kInstallerTimeoutMs), &code);
  // A wait that fails for another reason is treated like one that ran out of time.
  if (w != platform::ChildWait::kExited) {
    // Ended, with all it started (it leads a session of its own), before anything else
    // runs: a rollback beside it would install over a half-done install.
    platform::end_process_group(pid);
    // Collects the ended installer before its file is deleted; the outcome is a failure whatever
    // this wait returns.
    platform::wait_child(pid, kInstallerEndWaitMs);
    delete_with_retries(installer);
    out.message = "installer did not finish in time";
    return out;
  }
  delete_with_retries(installer);
  if (code != 0) {
    // The code is shown without a sign, so -1 would read 4294967295.
    out.message = "installer failed (exit code " + std::to_string(static_cast<unsigned>(code)) + ")";
    return out;
  }
  // Needed even with no services to restore, so a missing manager fails a run whose installer
  // succeeded.
  if (platform::open_service_manager(false) != 0) {
    out.message = "cannot open the service manager";
    return out;
  }
  for (const auto& name : services) {
    // The first service that stays down ends the run; those after it in the list are not tried.
    if (!bring_back(name)) {
      out.message = name + " did not start after the update";
      return out;
    }
  }
  out.ok = true;
  return out;
}

int updater_main(const std::vector<std::string>& args) {
  if (args.size() < 3) return 2;
  std::map<std::string, std::string> opt;
  // Options are read in pairs after the program's name. A last name without a value is dropped,
  // and a repeated option keeps its last value.
  for (size_t i = 1; i + 1 < args.size(); i += 2) opt[args[i]] = args[i + 1];
  const std::string installer = opt["--installer"];
  const std::string sha256 = opt["--sha256"];
  const uint64_t size = leading_decimal(opt["--size"]);
  const std::string suite = opt["--suite"];
  if (installer.empty() || sha256.size() != 64 || size == 0) return 2;

  // The lock lives in the Updates folder, which only root can enter: nobody else can hold
  // it to keep updates away.
  // The maker's folder is made first, as the programs do: on a fresh machine it is missing.
  // A folder still refused gets no result file: the only place for one is that folder.
  platform::create_directory(maker_data_folder());
  const std::string updates = updates_folder();
  int folder_error = 0;
  if (!platform::make_private_directory(updates, folder_error)) {
    std::fprintf(stderr, "orvaneupdate: could not create the Updates folder %s (error %d)\n", updates.c_str(),
                 folder_error);
    return kUpdaterNoFolder;
  }
  platform::InterProcessLock lock(updates + "/updater.lock");
  // Does not wait for the lock: a second updater leaves at once, before it touches the installer
  // or the result file.
  if (lock.lock(0) != platform::InterProcessLock::kAcquired) return 3;

  // A service that is stopped, or whose state cannot be read, is left out and so is never started
  // later.
  std::vector<std::string> noted;
  if (platform::open_service_manager(false) == 0) {
    for (const char* name : kSuiteServices) {
      platform::ServiceState state;
      if (platform::query_service_state(name, state) && state == platform::ServiceState::kRunning)
        noted.push_back(name);
    }
  }

  InstallOutcome first = run_installer(installer, sha256, size, noted, updates);
  std::string message = first.ok ? "updated" : first.message;
  bool rolled_back = false;
  const std::string prev_url = opt["--prev-url"], prev_sha = opt["--prev-sha256"];
  const uint64_t prev_size = leading_decimal(opt["--prev-size"]);
  // A rollback needs the address, a hash of full length and a size; if one is missing, the first
  // failure stands alone.
  if (!first.ok && !prev_url.empty() && prev_sha.size() == 64 && prev_size != 0) {
    const std::string previous = updates + "/setup-previous";
    std::string error;
    if (!download_file(prev_url, previous, prev_size, prev_sha, &error, update_test_ca_file())) {
      message += "; rollback download failed: " + error;
    } else {
      // Uses the same list of services, so those the failed installer stopped are brought back by
      // the rollback. The downloaded file also passes the full check again before it runs.
      InstallOutcome back = run_installer(previous, prev_sha, prev_size, noted, updates);
      if (back.ok) {
        rolled_back = true;
        message += "; previous version " + opt["--prev-suite"] + " restored";
      } else {
        message += "; rollback failed: " + back.message;
      }
    }
  }
  // ok speaks of the requested update alone: after a good rollback it is false and rolled_back is
  // true.
  std::string json = std::string("{\"ok\":") + (first.ok ? "true" : "false") +
                     ",\"rolled_back\":" + (rolled_back ? "true" : "false") + ",\"suite\":" + updater_json_escape(suite) +
                     ",\"message\":" + updater_json_escape(message) + ",\"when\":" + updater_json_escape(utc_time_text()) +
                     "}";
  // Written while the lock is still held, so two updaters cannot mix their results.
  platform::write_file_whole(updates + "/update-result.json", json);
  lock.unlock();
  return first.ok ? 0 : 1;
}
