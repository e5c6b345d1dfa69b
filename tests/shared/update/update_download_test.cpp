/*
 * Drives the update download and hand-over against a local HTTPS service, with a temporary folder
 * standing in for ProgramData and a stub in place of systemd-run. A fixture serves an installer
 * and supplies a matching manifest; the tests spoil one thing at a time and check the exact error
 * text and what is left on disk. In the good case control goes from start_update through the
 * download and the updater copy to the stub, which runs the copy in the background, so that test
 * has to wait for its output. The last test uses no network: it writes result files and reads them
 * back through the status JSON.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/crypto/crypto.h"
#include "shared/update/update_download.h"
#include "shared/update/update_files.h"
#include "tests/shared/service/service_host/host_test_support.h"
#include "tests/support/update_rig.h"
#include "tests/support/update_service.h"

namespace {

namespace fs = std::filesystem;
using testsupport::sha256_hex;
using testsupport::TestCertificates;
using testsupport::UpdateRig;
using testsupport::UpdateServiceStandIn;

// Polls every 20 ms until the file exists and has content, giving up after ms milliseconds. Needed
// because start_update returns before the background updater has written anything.
bool wait_for_file(const std::string& path, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path) && fs::file_size(path) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The certificates are made once for the suite and shared; the service, the folder and the
// environment settings belong to one test, so files and request counts start afresh.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs = new TestCertificates; }
  static void TearDownTestSuite() { delete certs; }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with the
    // service pointer still null.
    if (!certs->made) GTEST_FAIL() << "openssl is needed";
    service = std::make_unique<UpdateServiceStandIn>(*certs);
    data_root = std::make_unique<hosttest::ScopedEnv>("ProgramData", root.path.string());
    // The stub drops its own options up to and including "--", then runs the rest in the
    // background and exits 0 at once. Given "--setenv=X -- /p/orvaneupdate --installer", it runs
    // "/p/orvaneupdate --installer".
    tools.add("systemd-run", "while [ \"$1\" != -- ]; do shift; done; shift\n\"$@\" >/dev/null 2>&1 &\nexit 0\n");
    // 200003 bytes with a distinct tail, so a comparison of the contents also shows that the end
    // of the file arrived.
    installer_bytes = std::string(200000, 'i') + "end";
    service->file("setup.bin", installer_bytes);
    info.product = "renderer";
    info.version = "0.5.9";
    info.ca_file = certs->file("ca.pem");
    info.updater_path = root.file("installed-orvaneupdate");
    // The script writes its arguments one per line beside itself. It goes through a temporary name
    // and mv, so a waiting test cannot read a half-written list. As $0 is the path it was started
    // by, the output lands next to the copy in the run folder, which proves that the copy was run
    // and not this source file.
    testsupport::write_text(info.updater_path,
                            "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
    ::chmod(info.updater_path.c_str(), 0755);
  }
  // Gives a manifest that start_update accepts: size and hash come from the very bytes the service
  // holds. Tests change a single field afterwards to provoke one refusal.
  UpdateManifest manifest(const std::string& suite = "1.4.0") {
    UpdateManifest m;
    m.valid = true;
    m.suite = suite;
    m.date = "2026-12-01";
    m.installer = {"", service->file_url("setup.bin"), sha256_hex(installer_bytes), installer_bytes.size()};
    return m;
  }

  static TestCertificates* certs;
  std::unique_ptr<UpdateServiceStandIn> service;
  testsupport::TempDir root;
  std::unique_ptr<hosttest::ScopedEnv> data_root;
  hosttest::ScopedEnv no_proxy{"no_proxy", "127.0.0.1"};
  hosttest::StubTools tools;
  std::string installer_bytes;
  ProductInfo info;
};
TestCertificates* UpdateDownloadTest::certs = nullptr;

TEST_F(UpdateDownloadTest, DownloadChecksSizeAndHashAndKeepsNothingBad) {
  const std::string target = root.file("setup-x");
  const std::string h = sha256_hex(installer_bytes);
  std::string upper = h;
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const uint64_t n = installer_bytes.size();
  // With n = 200003, "short" promises 200004 bytes and "long" 200002, so both sides of the size
  // check are covered by one off. The upper-case row fixes that the hash comparison is
  // case-sensitive: a manifest must carry lower-case hex.
  struct Case {
    const char* name;
    std::string url;
    uint64_t size;
    std::string sha;
    std::string error;
  } cases[] = {
      {"short", service->file_url("setup.bin"), n + 1, h, "download size does not match the manifest"},
      {"long", service->file_url("setup.bin"), n - 1, h, "download larger than the manifest says"},
      {"wrong hash", service->file_url("setup.bin"), n, std::string(64, 'a'), "download SHA-256 does not match the manifest"},
      {"upper-case hash", service->file_url("setup.bin"), n, upper, "download SHA-256 does not match the manifest"},
      {"404", service->file_url("missing.bin"), n, h, "download: HTTP 404"},
      {"http", "http://127.0.0.1:1/files/setup.bin", n, h, "invalid or non-https URL"},
  };
  for (const auto& c : cases) {
    // The old file is put there before each case, so its absence afterwards is the work of
    // download_file. This holds even for the http row, where the URL itself is refused: a failed
    // call leaves no earlier installer that could be mistaken for the new one.
    testsupport::write_text(target, "an older file");
    std::string error;
    EXPECT_FALSE(download_file(c.url, target, c.size, c.sha, &error, certs->file("ca.pem"))) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
  }
  // A file that cannot be made says why in words.
  std::string error;
  // The missing parent folder makes creating the file fail although URL, size and hash are all
  // right.
  EXPECT_FALSE(download_file(service->file_url("setup.bin"), root.file("no-such-folder/setup-x"), n, h, &error,
                             certs->file("ca.pem")));
  EXPECT_EQ(error, "could not create the installer file (no such file or directory)");
  ASSERT_TRUE(download_file(service->file_url("setup.bin"), target, n, h, &error, certs->file("ca.pem"))) << error;
  EXPECT_EQ(testsupport::read_text(target), installer_bytes);
  // Without the test CA the download is refused like any unknown certificate.
  EXPECT_FALSE(download_file(service->file_url("setup.bin"), target, n, h, &error, ""));
  EXPECT_EQ(error, "the certificate of the download server was refused (unable to get local issuer certificate)");
}

TEST_F(UpdateDownloadTest, StartUpdateDownloadsIntoThePrivateFolderAndStartsTheUpdater) {
  UpdateManifest m = manifest();
  // The fields are suite, URL, SHA-256 and size; a usable previous entry becomes the four --prev
  // options checked below.
  m.previous = {"1.3.0", "https://127.0.0.1/files/old.bin", std::string(64, 'b'), 77};
  std::string error;
  ASSERT_TRUE(start_update(info, m, &error)) << error;
  const std::string updates = updates_folder();
  EXPECT_EQ(updates, root.path.string() + "/Orvane Audio/Updates");
  struct stat st;
  ASSERT_EQ(::stat(updates.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const std::string args_file = updates + "/run/orvaneupdate.args";
  ASSERT_TRUE(wait_for_file(args_file));
  // Pins option names, order and values, since the updater is a separate program that receives its
  // orders this way. The suite appears twice: in the file name setup-1.4.0 and as the --suite
  // value.
  EXPECT_EQ(testsupport::read_text(args_file),
            "--installer\n" + updates + "/setup-1.4.0\n--sha256\n" + sha256_hex(installer_bytes) + "\n--size\n" +
                std::to_string(installer_bytes.size()) +
                "\n--suite\n1.4.0\n--prev-url\nhttps://127.0.0.1/files/old.bin\n--prev-sha256\n" +
                std::string(64, 'b') + "\n--prev-size\n77\n--prev-suite\n1.3.0\n");
  EXPECT_EQ(testsupport::read_text(updates + "/setup-1.4.0"), installer_bytes);
  ASSERT_EQ(tools.calls("systemd-run").size(), 1u);
  // ProgramData has to be handed over with --setenv because a systemd-run service does not inherit
  // the caller's environment; without it the updater could look in another data folder.
  EXPECT_NE(tools.calls("systemd-run")[0].find("--setenv=ProgramData=" + root.path.string() + " -- " + updates +
                                               "/run/orvaneupdate --installer"),
            std::string::npos)
      << tools.calls("systemd-run")[0];

  // A previous entry that cannot be used adds no rollback arguments.
  for (auto prev : {InstallerEntry{"1.3.0", "", std::string(64, 'b'), 77},
                    InstallerEntry{"1.3.0", "https://x/o", std::string(63, 'b'), 77},
                    InstallerEntry{"1.3.0", "https://x/o", std::string(64, 'b'), 0}}) {
    m.previous = prev;
    // Eight entries are four option and value pairs: installer, sha256, size and suite. A usable
    // previous entry would give sixteen. An empty URL, a 63-digit hash or a zero size each drops
    // all the rollback options together, not just the bad one.
    auto args = updater_arguments(m, "/i");
    EXPECT_EQ(args.size(), 8u);
  }
}

TEST_F(UpdateDownloadTest, OnePreparationAtATime) {
  // The slow reply keeps the first preparation in its download while the others are tried.
  service->delay("setup.bin", 1500);
  std::string first_error;
  bool first = false;
  std::thread t([&] { first = start_update(info, manifest(), &first_error); });
  // Once the request has reached the service, the first call is known to hold the flag; starting
  // the thread alone would not guarantee that.
  ASSERT_TRUE(UpdateRig::wait_until([&] { return service->requested("setup.bin") == 1; }));
  // Two attempts are needed: the second would get through if the first refusal had wrongly cleared
  // the flag.
  for (int i = 0; i < 2; ++i) {
    std::string error;
    EXPECT_FALSE(start_update(info, manifest(), &error));
    EXPECT_EQ(error, "an update is already being prepared");
  }
  // The thread writes first and first_error by reference, so they may be read only after the join.
  t.join();
  EXPECT_TRUE(first) << first_error;
  // The refusals left the flag to the preparation that held it; it is free again now.
  service->delay("setup.bin", 0);
  std::string error;
  EXPECT_TRUE(start_update(info, manifest(), &error)) << error;
  // Two requests are those of the first and the last call; the refused calls did not reach the
  // service.
  EXPECT_EQ(service->requested("setup.bin"), 2);
}

TEST_F(UpdateDownloadTest, RefusalsLeaveNothingBehind) {
  std::string error;
  UpdateManifest invalid;
  EXPECT_FALSE(start_update(info, invalid, &error));
  EXPECT_EQ(error, "no valid update manifest");
  // An invalid manifest is refused before any folder is made.
  EXPECT_FALSE(fs::exists(maker_data_folder()));

  // The suite becomes part of a file name and an updater argument, so path parts, blanks and an
  // empty name are turned down before any download.
  for (std::string suite : {"../../etc/x", "1.4 --installer /bin/sh", "a/b", ""}) {
    UpdateManifest m = manifest(suite);
    EXPECT_FALSE(start_update(info, m, &error)) << suite;
    EXPECT_EQ(error, "update manifest refused: a suite name that is not a plain name") << suite;
  }
  UpdateManifest hostile_file = manifest();
  // The installer entry has its own suite field, which is checked as well even when the manifest's
  // suite is fine.
  hostile_file.installer.suite = "../x";
  EXPECT_FALSE(start_update(info, hostile_file, &error));
  EXPECT_EQ(service->downloads("setup.bin"), 0);

  // An Updates folder that is a link, or that another user owns, is not used.
  fs::create_directories(maker_data_folder());
  fs::create_directory(root.file("elsewhere"));
  // This call throws if the path exists, so it also shows that the refusals above made no Updates
  // folder.
  fs::create_directory_symlink(root.file("elsewhere"), updates_folder());
  EXPECT_FALSE(start_update(info, manifest(), &error));
  EXPECT_EQ(error, "cannot create the updates folder (the product must run as the system service)");
  fs::remove(updates_folder());
  // Giving a folder to another user needs root, so this part runs only then.
  if (::geteuid() == 0) {
    fs::create_directory(updates_folder());
    ASSERT_EQ(::chown(updates_folder().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(start_update(info, manifest(), &error));
    EXPECT_EQ(error, "cannot create the updates folder (the product must run as the system service)");
    fs::remove(updates_folder());
  }
  EXPECT_EQ(service->downloads("setup.bin"), 0);

  // A folder of ours with a looser mode is made private again.
  fs::create_directory(updates_folder());
  ::chmod(updates_folder().c_str(), 0755);
  UpdateManifest wrong_size = manifest();
  // Being one byte off fails only after the folder has been prepared and the download run, so both
  // the tightened mode and the removal of the file can be seen.
  wrong_size.installer.size += 1;
  EXPECT_FALSE(start_update(info, wrong_size, &error));
  EXPECT_EQ(error, "download size does not match the manifest");
  struct stat st;
  ASSERT_EQ(::stat(updates_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(updates_folder() + "/setup-1.4.0"));

  // No updater to copy: the downloaded installer goes again.
  ProductInfo no_updater = info;
  no_updater.updater_path = root.file("missing");
  EXPECT_FALSE(start_update(no_updater, manifest(), &error));
  EXPECT_EQ(error, "cannot copy orvaneupdate (error 2)");
  EXPECT_FALSE(fs::exists(updates_folder() + "/setup-1.4.0"));
}

TEST_F(UpdateDownloadTest, ResultFileAndStatusObject) {
  UpdateOffer offer;
  offer.available = true;
  offer.version = "0.5.10";
  offer.date = "2026-12-01";
  offer.notes = "tab\there";
  offer.notes_url = "https://x/n";
  offer.changed = {"a", "b\"c"};
  // The outer object is left open on purpose: the tests append either "}" or a last_update member.
  // In these raw literals \t and \" are JSON escapes, whereas offer.notes holds an actual tab.
  const std::string update_part =
      R"({"product":"renderer","version":"0.5.9","update":{"available":true,"version":"0.5.10",)"
      R"("date":"2026-12-01","notes":"tab\there","notes_url":"https://x/n","changed":["a","b\"c"]})";
  EXPECT_EQ(update_client_status_json(info, offer), update_part + "}");
  // An empty offer still lists every key, so a client need not test for missing ones.
  EXPECT_EQ(update_client_status_json(info, UpdateOffer{}),
            R"({"product":"renderer","version":"0.5.9","update":{"available":false,"version":"","date":"",)"
            R"("notes":"","notes_url":"","changed":[]}})");

  fs::create_directories(updates_folder());
  const std::string file = updates_folder() + "/update-result.json";
  const std::string good = R"({"ok":true,"rolled_back":false,"suite":"1.4.0","message":"updated","when":"2026-12-26 19:00 UTC"})";
  // Present and ok are separate: a result whose "ok" is the string "true" counts as present but
  // not as a success. The padded rows put the size limit at 65536 bytes inclusive; trailing blanks
  // are valid JSON, so length alone decides.
  struct Case {
    const char* name;
    std::string text;
    bool present, ok;
  } cases[] = {
      {"good", good, true, true},
      {"65536 bytes", good + std::string(65536 - good.size(), ' '), true, true},
      {"65537 bytes", good + std::string(65537 - good.size(), ' '), false, false},
      {"an array", "[" + good + "]", false, false},
      {"ok as a string", R"({"ok":"true","suite":"s"})", true, false},
  };
  for (const auto& c : cases) {
    testsupport::write_text(file, c.text);
    UpdateResult r = read_update_result();
    EXPECT_EQ(r.present, c.present) << c.name;
    EXPECT_EQ(r.ok, c.ok) << c.name;
  }
  testsupport::write_text(file, good);
  EXPECT_EQ(update_client_status_json(info, offer),
            update_part + R"(,"last_update":{"ok":true,"rolled_back":false,"suite":"1.4.0","message":"updated",)"
                          R"("when":"2026-12-26 19:00 UTC"}})");
  // An unusable result file leaves out last_update, just as a missing file does.
  testsupport::write_text(file, "[1]");
  EXPECT_EQ(update_client_status_json(info, offer), update_part + "}");
}

}  // namespace
