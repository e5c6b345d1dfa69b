#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One HTTPS request at a time, certificate and host name always checked (against the
// system's trusted certificates, or the CA file given). Redirects to https are followed,
// at most five; a redirect to anything else is answered as the redirect itself. The proxy
// is the one the environment names (https_proxy, with no_proxy), tunnelled with CONNECT.
namespace platform {

struct HttpsUrl {
  std::string host;
  uint16_t port = 443;
  std::string path;  // path and query; "/" when both are empty
};
// Splits an https URL; false for another scheme, an empty or over-long host (255), a path
// or query over 2047 characters, or a bad port. A user name and password are ignored.
bool split_https_url(const std::string& url, HttpsUrl& out);

struct HttpsLimits {
  int connect_ms = 10000;  // name resolution and connect
  int send_ms = 15000;
  int receive_ms = 30000;
};

// What went wrong, named by the step that failed, and why.
enum class HttpsStep { kNone, kConnect, kTlsHandshake, kCertificate, kSend, kReceiveResponse, kReadData,
                       kStopped };
struct HttpsResult {
  HttpsStep failed = HttpsStep::kNone;
  int error = 0;       // the client library's error code, or the certificate check's result
  int status = 0;      // 0 when no response head arrived
  std::string cause;   // why, in words: "name not resolved", "connection refused", ...
  std::string proxy;   // "host:port" of the proxy the request went through, else empty
};
// The failure in words, naming the other side as `peer`, e.g. "could not connect to the
// update service (name not resolved)". A number alone tells a user nothing.
std::string https_error_text(const HttpsResult& result, const std::string& peer);

struct HttpsRequest {
  std::string url;
  std::string verb = "GET";      // "GET" or "POST"
  const std::string* body = nullptr;  // sent with "Content-Type: application/json"
  std::string user_agent;
  std::string ca_file;           // empty: the system's trusted certificates
  HttpsLimits limits;
};

// Sends the request. on_status sees the final status once its head arrived; each piece of
// the body then goes to on_piece. Either returning false stops the exchange (failed is then
// kStopped). An URL that split_https_url refuses fails before any network activity with
// failed kConnect and error -1; use split_https_url first to tell it apart.
HttpsResult https_exchange(const HttpsRequest& request, const std::function<bool(int status)>& on_status,
                           const std::function<bool(const char* data, size_t size)>& on_piece);

}  // namespace platform
