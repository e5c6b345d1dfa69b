#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net/resolve.h"

// The media server's only reach into the internet: MusicBrainz requests and cover pictures
// named by URL. One synchronous GET that never throws for network trouble, and a checked
// image download that keeps away from this PC and the local network on every hop.
namespace enrich {

struct WebResponse {
  int32_t status = 0;
  std::string body;
  std::string contentType;
  std::string error;
};

inline constexpr int kImageTimeoutMs = 20000;
inline constexpr uint64_t kImageMaxBytes = 26214400;  // 25 MiB
inline constexpr int kMaxImageRedirects = 10;
// Cover downloads under way at once; one more is refused at once with kImageFetchesBusy.
inline constexpr int kMaxImageFetchesAtOnce = 4;
inline constexpr const char* kImageFetchesBusy = "too many downloads at once - try again in a moment";

// `connect_to`, when not empty, is the address to connect to in place of resolving the
// host again (the host name still goes into the Host header and the TLS checks).
// timeout_ms bounds the whole exchange, from the connect to the last byte of the body.
WebResponse web_get(const std::string& url, int timeout_ms, uint64_t max_body, const std::vector<std::string>& headers,
                    bool follow_redirects, std::string* location = nullptr, const std::string& connect_to = {});
// Redirects are followed hop by hop (at most kMaxImageRedirects), each hop's address
// checked as a cover's is; a refused hop answers status 0 with the reason as the error.
// timeout_ms bounds the whole fetch, every hop included.
WebResponse web_get_follow(const std::string& url, int timeout_ms, uint64_t max_body,
                           const std::vector<std::string>& headers);
// The road both take: true with the last hop's answer once no redirect is left to follow,
// false with the reason when a hop is refused. The first URL is address-checked only
// with check_first.
bool get_checked_hops(const std::string& url, bool check_first, int timeout_ms, uint64_t max_body,
                      const std::vector<std::string>& headers, WebResponse& response, std::string& error);

bool check_fetch_url(const std::string& url, std::string& error);
// Checks the URL's user part and every address its host resolves to; `checked` receives
// the first of them, the one to connect to.
bool is_public_address(const std::string& url, std::string& error, platform::IpAddress* checked = nullptr);
bool is_public_ip(const platform::IpAddress& address);
std::string resolve_redirect(const std::string& current, const std::string& location);
bool fetch_image(const std::string& url, WebResponse& response, std::string& error);
std::string url_encode(const std::string& text);
std::string server_user_agent();

// Tests put their own name resolution in; an empty function restores the system's.
void set_resolver_for_tests(std::function<bool(const std::string& host, std::vector<platform::IpAddress>& out)> r);

}  // namespace enrich
