/*
 * Fetches http and https URLs with httplib and decides which addresses may be reached. fetch_image
 * checks the URL's text, takes a download slot and hands over to get_checked_hops, the loop that
 * web_get_follow also uses. That loop resolves and checks a hop, has web_get connect to the
 * address it checked, and turns a redirect into the next URL itself. web_get does one exchange
 * under a hard deadline and reports trouble as error text in the response. The resolver override
 * and the count of running downloads are shared between threads, each behind its own mutex.
 */
#include "server/enrich/web_fetch.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "shared/text/ascii.h"

namespace enrich {
namespace {

// Limits in bytes. A URL whose host, path or extra is longer is refused by split_url, while an
// overlong Content-Type or Location is dropped and the answer kept.
constexpr size_t kMaxHost = 255;
constexpr size_t kMaxPath = 4095;
constexpr size_t kMaxExtra = 4095;
constexpr size_t kMaxContentType = 255;
constexpr size_t kMaxLocation = 4095;
constexpr const char* kServerVersion = "0.3.5";
constexpr const char* kMakerSite = "https://www.orvaneaudio.com";

// host is kept without the brackets of an IPv6 literal, port is filled in from the scheme when the
// URL has none, and extra starts with its own '?' or '#'.
struct UrlParts {
  std::string scheme, user, host, path, extra;
  int port = 0;
};

// scheme://[user[:password]@]host[:port][/path][?query][#fragment]
bool split_url(const std::string& url, UrlParts& out) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  out.scheme = ascii_lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return false;
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' ends the user part, so an '@' inside a password does not become the start of the
  // host.
  auto at = authority.rfind('@');
  if (at != std::string::npos) {
    out.user = authority.substr(0, authority.find(':') < at ? authority.find(':') : at);
    authority.erase(0, at + 1);
  }
  out.port = out.scheme == "https" ? 443 : 80;
  // An IPv6 literal contains colons itself, so its end is found by the bracket and not by the
  // first colon.
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    authority.erase(0, close + 1);
  } else {
    auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    authority.erase(0, colon == std::string::npos ? authority.size() : colon);
  }
  // Both branches leave just what follows the host, which has to be empty or ':' with digits;
  // "host:" is refused.
  if (!authority.empty()) {
    if (authority[0] != ':' || authority.size() == 1) return false;
    long port = 0;
    for (char c : authority.substr(1)) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + (c - '0');
      // Tested after every digit, so a long run of digits is refused before port can overflow.
      if (port > 65535) return false;
    }
    if (port == 0) return false;
    out.port = static_cast<int>(port);
  }
  if (out.host.empty() || out.host.size() > kMaxHost) return false;
  if (end != std::string::npos) {
    // When the host is followed directly by '?', q equals end and the path stays empty; web_get
    // then asks for "/".
    size_t q = url.find_first_of("?#", end);
    out.path = url.substr(end, q == std::string::npos ? std::string::npos : q - end);
    if (q != std::string::npos) out.extra = url.substr(q);
  }
  return out.path.size() <= kMaxPath && out.extra.size() <= kMaxExtra;
}

std::mutex resolver_mutex;
std::function<bool(const std::string&, std::vector<platform::IpAddress>&)> test_resolver;

bool resolve(const std::string& host, std::vector<platform::IpAddress>& out) {
  {
    std::lock_guard<std::mutex> lk(resolver_mutex);
    // The test resolver runs with the mutex held, so it must not call set_resolver_for_tests. The
    // system lookup below runs after the lock is released, so slow lookups do not hold each other
    // up.
    if (test_resolver) return test_resolver(host, out);
  }
  return platform::resolve_host(host, out);
}

// b points at four bytes in network order. The masks cover ranges that do not end on a byte:
// 100.64 to 100.127 (64 is the top two bits 01) and 172.16 to 172.31 (top four bits 0001). From
// 224 up come multicast and reserved addresses.
bool private_v4(const uint8_t* b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 100 && (b[1] & 0xC0) == 64) ||
         (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         b[0] >= 224;
}

// One deadline for the whole exchange, from the connect to the last byte: the library's
// time-outs count per read, so a server dripping a byte at a time could hold the request
// as long as it liked. At the deadline the connection is shut, and again until the
// exchange has given up (a shut before the connect has nothing to act on).
class ExchangeDeadline {
 public:
  ExchangeDeadline(httplib::Client& client, std::chrono::steady_clock::time_point deadline)
      : watch_([this, &client, deadline] {
          std::unique_lock<std::mutex> lk(mutex_);
          // Woken by finish() before the deadline: passed_ stays false and the client is left
          // alone.
          if (cv_.wait_until(lk, deadline, [this] { return done_; })) return;
          passed_ = true;
          while (!done_) {
            // The lock is released around stop() so that finish() can set done_ in the meantime;
            // the 20 ms wait then ends early.
            lk.unlock();
            client.stop();
            lk.lock();
            cv_.wait_for(lk, std::chrono::milliseconds(20), [this] { return done_; });
          }
        }) {}
  ~ExchangeDeadline() { finish(); }
  // Ends the watch; true when the deadline had passed.
  bool finish() {
    {
      std::lock_guard<std::mutex> lk(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // After the join the watcher can no longer write passed_, so it is read without the lock. The
    // destructor's second call finds nothing to join and changes nothing.
    if (watch_.joinable()) watch_.join();
    return passed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool passed_ = false;
  // Declared last because the thread starts in the initializer list and uses the mutex, the
  // condition variable and both flags at once; they have to be constructed before it.
  std::thread watch_;
};

// Cover downloads run on the HTTP server's workers: a few at a time, so that slow image
// servers named by any page cannot take the workers the LAN's browsing needs.
std::mutex fetches_mutex;
int image_fetches_running = 0;

// Holds one place in image_fetches_running for as long as the object lives. The constructor does
// not wait: with four running, the fifth gets taken() false and the caller has to give up.
class ImageFetchSlot {
 public:
  ImageFetchSlot() {
    std::lock_guard<std::mutex> lk(fetches_mutex);
    taken_ = image_fetches_running < kMaxImageFetchesAtOnce;
    if (taken_) ++image_fetches_running;
  }
  ~ImageFetchSlot() {
    // A refused slot was not counted, so giving it back would let one download too many in later.
    if (!taken_) return;
    std::lock_guard<std::mutex> lk(fetches_mutex);
    --image_fetches_running;
  }
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

// Whole milliseconds, rounded down and not below 0, so less than one millisecond left already
// counts as none.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

std::string header_name(const std::string& line) { return line.substr(0, line.find(':')); }
// "Accept: text/plain" gives "text/plain"; a line without a colon gives an empty value, with the
// whole line as its name.
std::string header_value(const std::string& line) {
  auto colon = line.find(':');
  if (colon == std::string::npos) return {};
  auto v = line.substr(colon + 1);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

}  // namespace

void set_resolver_for_tests(std::function<bool(const std::string&, std::vector<platform::IpAddress>&)> r) {
  std::lock_guard<std::mutex> lk(resolver_mutex);
  test_resolver = std::move(r);
}

std::string server_user_agent() {
  return std::string("Orvane-Audio-Server/") + kServerVersion + " ( " + kMakerSite + " )";
}

// Performs one exchange. Status 0 with an error text means no usable answer; an HTTP error such as
// 404 comes back as a normal response with its body.
WebResponse web_get(const std::string& url, int timeout_ms, uint64_t max_body, const std::vector<std::string>& headers,
                    bool follow_redirects, std::string* location, const std::string& connect_to) {
  WebResponse r;
  UrlParts u;
  if (!split_url(url, u)) {
    r.error = "bad URL";
    return r;
  }
  // This lookup just tells an unknown name apart from a failed connection; its addresses are not
  // used further. With connect_to the caller has already resolved the name.
  if (connect_to.empty()) {
    std::vector<platform::IpAddress> found;
    if (!resolve(u.host, found)) {
      r.error = "no internet (name not found)";
      return r;
    }
  }
  // split_url removed the brackets of an IPv6 host, and they must go back on, or the port could
  // not be told from the address: "::1" becomes "[::1]:443".
  httplib::Client client(u.scheme + "://" + (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) +
                         ":" + std::to_string(u.port));
  if (!client.is_valid()) {
    r.error = "could not connect to " + u.host + " (0)";
    return r;
  }
  // Split into seconds and microseconds: 1500 ms becomes 1 and 500000.
  const time_t sec = timeout_ms / 1000;
  const time_t usec = (timeout_ms % 1000) * 1000;
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
  // With true, httplib follows redirects itself and no address check runs on them;
  // get_checked_hops passes false to see each Location first.
  client.set_follow_location(follow_redirects);
  client.set_url_encode(false);  // the URL goes out as it was built
  client.enable_server_certificate_verification(true);
  // Changes where the socket connects, while the client keeps the URL's host name for the Host
  // header and the certificate check.
  if (!connect_to.empty()) client.set_hostname_addr_map({{u.host, connect_to}});

  httplib::Request req;
  req.method = "GET";
  // A fragment is not sent to a server, so extra is cut at '#'; without one, find gives npos and
  // the whole query stays.
  req.path = (u.path.empty() ? "/" : u.path) + u.extra.substr(0, u.extra.find('#'));
  req.set_header("User-Agent", server_user_agent());
  for (const auto& line : headers) req.set_header(header_name(line), header_value(line));
  bool too_large = false;
  // Each answer's head (a redirect's too) starts the body afresh.
  req.response_handler = [&](const httplib::Response&) {
    r.body.clear();
    return true;
  };
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    // Tested before appending, so the body cannot grow past max_body. Returning false makes send()
    // fail, and too_large keeps the reason.
    if (r.body.size() + len > max_body) {
      too_large = true;
      return false;
    }
    r.body.append(data, len);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  const auto started = std::chrono::steady_clock::now();
  // Declared after client, so that on every way out the watcher is joined before the client it
  // refers to is destroyed.
  ExchangeDeadline deadline(client, started + std::chrono::milliseconds(timeout_ms));
  bool ok = client.send(req, res, err);
  // Asked before the result of send(): once the deadline has passed the connection may have been
  // shut midway, so even an apparent success is dropped.
  if (deadline.finish()) {
    r.status = 0;
    r.body.clear();
    r.error = "timed out";
    return r;
  }
  // Comes before the test of ok, because the aborted receive would otherwise be reported as a
  // general failure.
  if (too_large) {
    r.status = 0;
    r.body.clear();
    r.error = "answer too large";
    return r;
  }
  if (!ok) {
    r.body.clear();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const int n = static_cast<int>(err);
    // A read that ran into its own time-out can end just ahead of the watcher, so a failure within
    // the last 50 ms also counts as timed out.
    if (err == httplib::Error::ConnectionTimeout || spent.count() + 50 >= timeout_ms)
      r.error = "timed out";
    else if (err == httplib::Error::Connection)
      r.error = "could not connect to " + u.host + " (" + std::to_string(n) + ")";
    else if (res.status > 0 && err == httplib::Error::Read)
      r.error = "read failed";
    else
      r.error = "request failed (" + std::to_string(n) + ")";
    return r;
  }
  r.status = res.status;
  std::string type = res.get_header_value("Content-Type");
  if (type.size() <= kMaxContentType) r.contentType = type;
  // A Location that is missing or too long leaves *location as it was; get_checked_hops passes an
  // empty string and then takes the redirect as the final answer.
  if (location && r.status >= 300 && r.status <= 399 && res.has_header("Location")) {
    std::string loc = res.get_header_value("Location");
    if (loc.size() <= kMaxLocation) *location = loc;
  }
  return r;
}

WebResponse web_get_follow(const std::string& url, int timeout_ms, uint64_t max_body,
                           const std::vector<std::string>& headers) {
  WebResponse response;
  std::string error;
  // The first URL is not address-checked, so a caller may name a server on the local network;
  // redirects from it are checked. On a refusal the response can still hold the redirect's own
  // answer, which is why it is cleared.
  if (!get_checked_hops(url, false, timeout_ms, max_body, headers, response, error)) {
    response.status = 0;
    response.body.clear();
    response.error = error;
  }
  return response;
}

bool get_checked_hops(const std::string& url, bool check_first, int timeout_ms, uint64_t max_body,
                      const std::vector<std::string>& headers, WebResponse& response, std::string& error) {
  // One deadline for the whole chain: each hop gets what the earlier ones left over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string current = url;
  for (int hops = 0;;) {
    platform::IpAddress address;
    std::string why;
    // A failed check ends the chain before any connection to that hop is made.
    if ((check_first || hops > 0) && !is_public_address(current, why, &address)) {
      error = hops > 0 ? "redirected to a refused address (" + why + ")" : why;
      return false;
    }
    const int left = remaining_ms(deadline);
    if (left == 0) {
      response = WebResponse{};
      response.error = "timed out";
      error = response.error;
      return false;
    }
    std::string location;
    // Connect to the very address that was checked: a name that resolves otherwise the
    // second time cannot lead into the local network.
    const bool checked = check_first || hops > 0;
    response = web_get(current, left, max_body, headers, false, &location, checked ? address.text() : std::string());
    if (response.status >= 300 && response.status <= 399 && !location.empty()) {
      // Tested before counting, so ten redirects are followed, making eleven requests at most.
      if (hops == kMaxImageRedirects) {
        error = "too many redirects";
        return false;
      }
      current = resolve_redirect(current, location);
      ++hops;
      // Refuses other schemes and plainly local hosts from the text alone; the lookup and address
      // check follow at the top of the loop.
      if (!check_fetch_url(current, why)) {
        error = "redirected to a refused address (" + why + ")";
        return false;
      }
      continue;
    }
    // True means the chain ended, not that the request worked: callers still have to look at the
    // status and error.
    error = response.error;
    return true;
  }
}

// Looks at the text without any name lookup. A host without a dot is refused, which covers bare
// machine names, and so is an IPv6 literal. Names that resolve to local addresses are left to
// is_public_address.
bool check_fetch_url(const std::string& url, std::string& error) {
  const std::string l = ascii_lower(url);
  size_t start;
  if (l.rfind("http://", 0) == 0) start = 7;
  else if (l.rfind("https://", 0) == 0) start = 8;
  else {
    error = "only http and https addresses";
    return false;
  }
  const size_t end = l.find_first_of(":/?#", start);
  const std::string host = l.substr(start, end == std::string::npos ? std::string::npos : end - start);
  uint8_t v4[4];
  const bool refused = host.empty() || host == "localhost" || host.find('.') == std::string::npos ||
                       host[0] == '[' || (platform::parse_ipv4_text(host, v4) && (v4[0] == 0 || v4[0] == 10 ||
                       v4[0] == 127 || (v4[0] == 172 && (v4[1] & 0xF0) == 16) || (v4[0] == 192 && v4[1] == 168) ||
                       (v4[0] == 169 && v4[1] == 254)));
  if (refused) {
    error = "not a public address";
    return false;
  }
  return true;
}

bool is_public_ip(const platform::IpAddress& a) {
  if (!a.v6) return !private_v4(a.bytes);
  const uint8_t* b = a.bytes;
  static const uint8_t kZero[16] = {};
  const bool unspecified = std::memcmp(b, kZero, 16) == 0;
  const bool loopback = std::memcmp(b, kZero, 15) == 0 && b[15] == 1;
  if (unspecified || loopback) return false;
  // Multicast (ff00::/8), unique local (fc00::/7, where the mask joins fc and fd) and link-local
  // (fe80::/10).
  if (b[0] == 0xFF || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) return false;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) return !private_v4(b + 12);
  return true;
}

bool is_public_address(const std::string& url, std::string& error, platform::IpAddress* checked) {
  UrlParts u;
  if (!split_url(url, u) || u.host.empty()) {
    error = "bad address";
    return false;
  }
  // The search for '@' also refuses an empty user name, and an '@' anywhere else in the URL.
  if (!u.user.empty() || url.find('@') != std::string::npos) {
    error = "addresses with a user name are refused";
    return false;
  }
  std::vector<platform::IpAddress> found;
  if (!resolve(u.host, found) || found.empty()) {
    error = "no internet (name " + u.host + " not found)";
    return false;
  }
  // One local address among several refuses the host, since a name may resolve to public and local
  // addresses together.
  for (const auto& a : found) {
    if (!is_public_ip(a)) {
      error = u.host + " is on this PC or the local network";
      return false;
    }
  }
  if (checked) *checked = found.front();
  return true;
}

std::string resolve_redirect(const std::string& current, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const auto sep = current.find("://");
  if (sep == std::string::npos) return location;
  if (location.rfind("//", 0) == 0) return current.substr(0, sep + 1) + location;
  const auto origin_end = current.find_first_of("/?#", sep + 3);
  const std::string origin = current.substr(0, origin_end);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = "/";
  if (origin_end != std::string::npos) {
    const auto q = current.find_first_of("?#", origin_end);
    path = current.substr(origin_end, q == std::string::npos ? std::string::npos : q - origin_end);
  }
  if (path.empty() || path[0] != '/') path = "/";
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool fetch_image(const std::string& url, WebResponse& response, std::string& error) {
  if (!check_fetch_url(url, error)) return false;
  // Held until the function returns, so the slot covers every redirect hop as well as the body.
  ImageFetchSlot slot;
  if (!slot.taken()) {
    error = kImageFetchesBusy;
    return false;
  }
  if (!get_checked_hops(url, true, kImageTimeoutMs, kImageMaxBytes, {}, response, error)) return false;
  // Success needs both a 2xx status and a type starting with "image/", compared case-sensitively;
  // the bytes themselves are not examined.
  if (response.status >= 200 && response.status <= 299 && response.contentType.rfind("image/", 0) == 0) return true;
  if (!response.error.empty()) error = response.error;
  else if (response.status < 200 || response.status > 299) error = "no image there (" + std::to_string(response.status) + ")";
  else error = "not an image";
  return false;
}

std::string url_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Must be unsigned: isalnum is undefined for negative values, and the shift has to give 0 to 15.
  // A space becomes "%20" and '/' becomes "%2F", so encode single parts, not a whole URL.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace enrich
