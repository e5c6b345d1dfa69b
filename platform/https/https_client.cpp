/*
 * Runs one HTTPS request and follows redirects in its own loop: each pass splits the current
 * address, builds a fresh client with the limits and proxy for that host, and sends. The reply's
 * head reaches a handler first, which either notes a redirect and breaks off, or passes the status
 * to the caller before the body pieces follow. A redirect changes only the address, and for some
 * statuses the verb and body, of the next pass. When the exchange fails, the library's error is
 * turned into a step and a cause in words, which https_error_text later joins into one sentence.
 * No state is kept between calls.
 */
#include "platform/https/https_client.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/paths/program_paths.h"

namespace platform {

namespace {

constexpr size_t kMaxHost = 255;
constexpr size_t kMaxPath = 2047;
// The hop counter starts at 0 and a redirect is followed while it is below this, so hops 0 to 4
// can move on and the reply to hop 5 goes to the caller even if it is another redirect.
constexpr int kMaxRedirects = 5;

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
  // cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Errors that fit no named step, a failed read among them, are placed by whether the head had
// arrived: before it there was no reply, after it the reply broke off.
HttpsStep step_of(httplib::Error e, bool head_seen) {
  switch (e) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout:
    case httplib::Error::BindIPAddress: return HttpsStep::kConnect;
    case httplib::Error::SSLConnection: return HttpsStep::kTlsHandshake;
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification: return HttpsStep::kCertificate;
    case httplib::Error::Write: return HttpsStep::kSend;
    case httplib::Error::Canceled: return HttpsStep::kStopped;
    default: return head_seen ? HttpsStep::kReadData : HttpsStep::kReceiveResponse;
  }
}

// The proxy the environment names for https requests (https_proxy, then HTTPS_PROXY, as
// "http://host:port"), unless no_proxy lists the host ("*", the name, or a domain it ends in).
bool environment_proxy(const std::string& target, std::string& host, int& port) {
  auto value = env_value("https_proxy");
  // A variable that is set but empty counts as unset, so the upper-case name still gets its turn.
  if (!value || value->empty()) value = env_value("HTTPS_PROXY");
  if (!value || value->empty()) return false;
  auto bypass = env_value("no_proxy");
  if (!bypass || bypass->empty()) bypass = env_value("NO_PROXY");
  if (bypass) {
    const std::string t = lower(target);
    size_t start = 0;
    // The last entry sets end to the list's size and start to one past it, which ends the loop. An
    // empty list or a doubled comma gives an empty entry, which matches nothing.
    while (start <= bypass->size()) {
      size_t end = bypass->find(',', start);
      if (end == std::string::npos) end = bypass->size();
      std::string entry = lower(bypass->substr(start, end - start));
      while (!entry.empty() && entry.front() == ' ') entry.erase(0, 1);
      while (!entry.empty() && entry.back() == ' ') entry.pop_back();
      // ".example.org" and "example.org" thus mean the same.
      if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
      // A domain matches only at a dot. For the entry "example.org" (11 characters),
      // "a.example.org" (13) has the same tail and a dot at index 1, so it bypasses the proxy;
      // "badexample.org" has a "d" before the tail and does not.
      if (entry == "*" ||
          (!entry.empty() && (t == entry || (t.size() > entry.size() && t.compare(t.size() - entry.size(), entry.size(), entry) == 0 &&
                                             t[t.size() - entry.size() - 1] == '.'))))
        return false;
      start = end + 1;
    }
  }
  std::string v = *value;
  if (auto scheme = v.find("://"); scheme != std::string::npos) v.erase(0, scheme + 3);
  if (auto at = v.rfind('@'); at != std::string::npos) v.erase(0, at + 1);
  if (auto slash = v.find('/'); slash != std::string::npos) v.erase(slash);
  port = 80;
  if (auto colon = v.rfind(':'); colon != std::string::npos) {
    port = std::atoi(v.c_str() + colon + 1);
    v.erase(colon);
  }
  host = v;
  return !host.empty() && port > 0 && port < 65536;
}

// The client library says only that the connection failed: look again at the host it
// dialled to tell a name that does not resolve from a peer that refuses or never answers.
std::string connect_cause(const std::string& host, int port, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return "name not resolved";
  int why = 0;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Non-blocking, so that poll below can bound the wait. The limit applies to each address in
    // turn, so a name with several silent addresses takes that many times as long.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, a->ai_addr, a->ai_addrlen);
    why = r == 0 ? 0 : errno;
    if (r != 0 && why == EINPROGRESS) {
      // The socket turns writable when the connection attempt ends, whether well or badly;
      // SO_ERROR then holds the outcome, 0 for success.
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, timeout_ms) <= 0) {
        why = ETIMEDOUT;
      } else {
        socklen_t len = sizeof why;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &why, &len);
      }
    }
    close(fd);
    // One address that answers settles the matter; otherwise the reason of the last address tried
    // is reported.
    if (why == 0) break;
  }
  freeaddrinfo(found);
  switch (why) {
    // This probe got through although the library's own attempt had failed.
    case 0: return "the connection was closed at once";
    case ECONNREFUSED: return "connection refused";
    case ENETUNREACH: return "network unreachable";
    case EHOSTUNREACH: return "host unreachable";
    case ETIMEDOUT: return "no answer in time";
    default: return "connection failed";
  }
}

std::string describe_failure(httplib::Error e, const HttpsUrl& target, const std::string& proxy_host, int proxy_port,
                             int connect_ms, long verify_result) {
  switch (e) {
    case httplib::Error::Connection:
      // With a proxy, it is the proxy that was dialled, so the probe has to go there and not to
      // the target.
      return proxy_host.empty() ? connect_cause(target.host, target.port, connect_ms)
                                : connect_cause(proxy_host, proxy_port, connect_ms);
    case httplib::Error::ConnectionTimeout: return "no answer in time";
    case httplib::Error::BindIPAddress: return "no local address to connect from";
    case httplib::Error::SSLLoadingCerts: return "the trusted certificates could not be loaded";
    case httplib::Error::SSLServerVerification:
      // A verify result of 0 means the certificate chain itself passed, which leaves the host name
      // as the reason for the refusal.
      return verify_result != 0 ? X509_verify_cert_error_string(verify_result)
                                : "it is not made out to " + target.host;
    case httplib::Error::Read: return "the connection closed or timed out";
    default: return {};
  }
}

}  // namespace

bool split_https_url(const std::string& url, HttpsUrl& out) {
  const std::string scheme = "https://";
  if (url.size() < scheme.size() || lower(url.substr(0, scheme.size())) != scheme) return false;
  size_t start = scheme.size();
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  uint16_t port = 443;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    host = authority.substr(0, colon);
    std::string digits = authority.substr(colon + 1);
    // At most five digits keep the value at or below 99999, so it cannot overflow before the range
    // test.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned long v = 0;
    for (char c : digits) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
  }
  if (host.empty() || host.size() > kMaxHost) return false;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\') return false;
  std::string path = end == std::string::npos ? "" : url.substr(end);
  // A fragment is for the client alone and is not part of a request.
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.size() > kMaxPath * 2) return false;
  size_t q = path.find('?');
  if ((q == std::string::npos ? path.size() : q) > kMaxPath) return false;
  // This length includes the question mark itself.
  if (q != std::string::npos && path.size() - q > kMaxPath) return false;
  if (path.empty()) path = "/";
  else if (path[0] == '?') path = "/" + path;
  // A space or line break here would end the request line early and change the head that is sent.
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  out = HttpsUrl{host, port, path};
  return true;
}

std::string https_error_text(const HttpsResult& r, const std::string& peer) {
  // Without a cause the brackets are left out as well, so the sentence still reads whole.
  const std::string why = r.cause.empty() ? "" : " (" + r.cause + ")";
  switch (r.failed) {
    case HttpsStep::kNone: return {};
    case HttpsStep::kConnect:
      if (!r.proxy.empty()) return "could not connect to the proxy " + r.proxy + " for " + peer + why;
      return "could not connect to " + peer + why;
    case HttpsStep::kTlsHandshake: return "could not set up a secure connection with " + peer + why;
    case HttpsStep::kCertificate: return "the certificate of " + peer + " was refused" + why;
    case HttpsStep::kSend: return "could not send the request to " + peer + why;
    case HttpsStep::kReceiveResponse: return "no reply from " + peer + why;
    case HttpsStep::kReadData: return "the reply from " + peer + " broke off" + why;
    case HttpsStep::kStopped: return "the exchange with " + peer + " was stopped";
  }
  return "the request to " + peer + " failed" + why;
}

HttpsResult https_exchange(const HttpsRequest& request, const std::function<bool(int status)>& on_status,
                           const std::function<bool(const char* data, size_t size)>& on_piece) {
  HttpsResult result;
  // Working copies, because a redirect may change all three while the request stays const. The
  // body is only pointed to and must outlive the call.
  std::string url = request.url;
  std::string verb = request.verb;
  const std::string* body = request.body;
  for (int hop = 0;; ++hop) {
    HttpsUrl target;
    // A redirect's address was already split before it was accepted, so only the caller's own
    // address can fail here.
    if (!split_https_url(url, target)) {
      result.failed = HttpsStep::kConnect;
      result.error = -1;
      result.cause = "not an https address";
      return result;
    }
    httplib::SSLClient client(target.host, target.port);
    client.enable_server_certificate_verification(true);
    if (!request.ca_file.empty()) client.set_ca_cert_path(request.ca_file);
    // The library takes seconds and microseconds apart: 10500 ms becomes 10 and 500000.
    client.set_connection_timeout(request.limits.connect_ms / 1000, (request.limits.connect_ms % 1000) * 1000);
    client.set_write_timeout(request.limits.send_ms / 1000, (request.limits.send_ms % 1000) * 1000);
    client.set_read_timeout(request.limits.receive_ms / 1000, (request.limits.receive_ms % 1000) * 1000);
    client.set_keep_alive(false);
    // Redirects are handled below, where each new address must pass split_https_url first.
    client.set_follow_location(false);
    // The body pieces are handed on in the encoding the server sent.
    client.set_decompress(false);
    std::string proxy_host;
    int proxy_port = 0;
    // Asked again for each hop, since no_proxy may list the new host and not the old one.
    if (environment_proxy(target.host, proxy_host, proxy_port)) client.set_proxy(proxy_host, proxy_port);

    httplib::Request req;
    req.method = verb;
    req.path = target.path;
    if (!request.user_agent.empty()) req.set_header("User-Agent", request.user_agent);
    if (body) {
      req.body = *body;
      req.set_header("Content-Type", "application/json");
    }
    bool head_seen = false;
    std::string location;
    bool redirected = false;
    req.response_handler = [&](const httplib::Response& res) {
      head_seen = true;
      result.status = res.status;
      if (is_redirect(res.status) && hop < kMaxRedirects) {
        std::string loc = res.get_header_value("Location");
        if (!loc.empty() && loc[0] == '/') loc = "https://" + target.host + ":" + std::to_string(target.port) + loc;
        HttpsUrl next;
        if (split_https_url(loc, next)) {
          location = loc;
          redirected = true;
          // Returning false makes the library report a cancelled request, just as when the caller
          // stops it; `redirected` tells the two apart after send.
          return false;
        }
      }
      return on_status(res.status);
    };
    req.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) { return on_piece(data, size); };
    httplib::Result res = client.send(req);
    if (redirected) {
      url = location;
      // 307 and 308 repeat the request as it was; the other redirects go on as a GET without a
      // body. The status must be read before the result is reset below.
      if (result.status != 307 && result.status != 308) {
        verb = "GET";
        body = nullptr;
      }
      result = HttpsResult{};
      continue;
    }
    // Any complete reply counts as success here, a 404 too; judging the status is up to on_status.
    if (res) return result;
    result.failed = step_of(res.error(), head_seen);
    result.error = static_cast<int>(res.error());
    const long verify = res.error() == httplib::Error::SSLServerVerification ? client.get_openssl_verify_result() : 0;
    if (verify != 0) result.error = static_cast<int>(verify);
    if (!proxy_host.empty()) result.proxy = proxy_host + ":" + std::to_string(proxy_port);
    if (result.failed != HttpsStep::kStopped)
      result.cause = describe_failure(res.error(), target, proxy_host, proxy_port, request.limits.connect_ms, verify);
    return result;
  }
}

}  // namespace platform
