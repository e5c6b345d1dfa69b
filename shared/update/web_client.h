#pragma once
#include <string>

#include "platform/https/https_client.h"
#include "shared/json/json_value.h"
#include "shared/update/signed_manifest.h"

// The update client's calls to the maker's web service. Blocking, no state kept between
// calls, failures come back as texts.

inline constexpr size_t kMaxUpdateReplyBytes = 2097152;
inline constexpr const char* kUpdateUserAgent = "Orvane Audio Updates";

struct HttpsReply {
  int status = 0;    // 0 when no response was read
  std::string body;  // at most kMaxUpdateReplyBytes
  std::string error; // empty on success
};

struct CheckInResult {
  bool ok = false;
  std::string error;
  UpdateManifest manifest;  // valid only when a verified manifest came
};

bool crack_https_url(const std::string& url, platform::HttpsUrl& parts);
// Posts the JSON text and collects the reply; trusted CAs from ca_file (empty: the system's).
HttpsReply https_post_json(const std::string& url, const std::string& json, const std::string& ca_file);
// One call of the web API ("<web_base>/wp-json/orvaneaudio/v1/<call>"), the reply classified:
// a JSON object comes back whenever the body is one; `error` is set as the service's rules say.
JsonValue post_web_api(const ProductInfo& info, const std::string& call, const std::string& json,
                       std::string& error);
// The "startup" call: asks for the current manifest and keeps it only when its signature
// verifies and it is a valid manifest.
CheckInResult startup_check_in(const ProductInfo& info);

// What a check that brought a manifest which did not verify, or was not valid, tells the
// user instead of success (empty when the reply had none).
inline constexpr const char* kUnverifiedManifestText = "update information could not be verified";
