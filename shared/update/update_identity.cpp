/*
 * Fills a ProductInfo with the updater path, service origin, signing key and CA file that the
 * update calls read. The built-in values are written first; builds with
 * ORVANE_UPDATE_TEST_OVERRIDE may then replace them from the environment.
 */
#include <cstring>

#include "platform/paths/program_paths.h"
#include "shared/host/program_folder.h"
#include "shared/log/process_log.h"
#include "shared/update/update_download.h"

namespace {

// The update service and the key its manifests are signed with.
constexpr const char* kUpdateOrigin = "https://www.orvaneaudio.com";
constexpr uint8_t kSigningKey[64] = {
    0xd4, 0xc9, 0x39, 0xf9, 0x6d, 0x07, 0x38, 0xbf, 0x4c, 0x40, 0x6f, 0xc3, 0x47, 0x59, 0xef, 0x4f,
    0x74, 0x6c, 0xd9, 0x8e, 0xf9, 0xc7, 0xf4, 0x8f, 0xc7, 0xae, 0x4b, 0xae, 0xcd, 0xf6, 0x91, 0xf7,
    0xca, 0x8f, 0x2c, 0x5f, 0x72, 0xe4, 0x21, 0x17, 0xa6, 0xc4, 0x31, 0x93, 0xa3, 0xf6, 0x2d, 0x77,
    0x27, 0x2a, 0x55, 0x43, 0x4a, 0xdb, 0xd4, 0xea, 0xd9, 0xe3, 0x3a, 0xa4, 0xfa, 0x81, 0x6c, 0xb2,
};

#ifdef ORVANE_UPDATE_TEST_OVERRIDE
// Takes exactly 128 lower-case hex digits, two per byte with the high digit first: "1f" becomes 1
// * 16 + 15 = 31. Upper-case digits are refused.
bool parse_key(const std::string& hex, uint8_t out[64]) {
  if (hex.size() != 128) return false;
  for (size_t i = 0; i < 64; ++i) {
    unsigned v = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = hex[i * 2 + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}
#endif

}  // namespace

std::string update_test_ca_file() {
#ifdef ORVANE_UPDATE_TEST_OVERRIDE
  if (auto ca = platform::env_value("ORVANE_UPDATE_TEST_CA")) return *ca;
#endif
  return {};
}

void fill_update_identity(ProductInfo& info) {
  info.updater_path = exe_directory() + "/orvaneupdate";
  info.web_base = kUpdateOrigin;
  std::memcpy(info.signing_key, kSigningKey, sizeof kSigningKey);
  // An empty ca_file leaves trust to the system's CAs; clearing it also drops a value left in a
  // reused ProductInfo.
  info.ca_file.clear();
#ifdef ORVANE_UPDATE_TEST_OVERRIDE
  // Test builds only: the environment (which nothing on the network reaches) may point the
  // client at a local stand-in of the service.
  auto origin = platform::env_value("ORVANE_UPDATE_TEST_ORIGIN");
  auto key = platform::env_value("ORVANE_UPDATE_TEST_KEY");
  // Both variables must be set and the key must parse before the origin moves. The CA is optional
  // and may stay empty.
  if (origin && key && parse_key(*key, info.signing_key)) {
    info.web_base = *origin;
    info.ca_file = update_test_ca_file();
    if (log_enabled()) log_line(kLogWarn, "update", "test build: update service overridden to " + info.web_base);
  }
#endif
}
