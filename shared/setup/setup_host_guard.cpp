/*
 * Decides whether a request's Host header names this machine and places that check in front of
 * setup handlers. SetupRoutes wraps each handler as it is registered; on a request the wrapper
 * takes the host part out of the header and compares it with this machine's addresses if it is a
 * literal, else with its names. A name is compared as text and not resolved, since a foreign name
 * may resolve to this machine as well.
 */
#include "shared/setup/setup_host_guard.h"

#include <algorithm>

#include "platform/net/interfaces.h"
#include "platform/net/resolve.h"
#include "platform/system/computer_name.h"
#include "shared/setup/setup_http.h"
#include "shared/text/ascii.h"

namespace {

// True for empty text, so a header ending in a bare colon, such as "nas:", is accepted.
bool all_digits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of a Host header, without port or brackets; `bracketed` tells whether it
// was written as a bracketed IPv6 address. Empty when the header is malformed.
std::string host_part(const std::string& header, bool& bracketed) {
  bracketed = !header.empty() && header[0] == '[';
  if (bracketed) {
    const size_t close = header.find(']');
    if (close == std::string::npos) return {};
    const std::string rest = header.substr(close + 1);
    // After the bracket only a colon and digits may follow: "[::1]:80" gives "::1", while "[::1]x"
    // gives an empty result.
    if (!rest.empty() && (rest[0] != ':' || !all_digits(rest.substr(1)))) return {};
    return header.substr(1, close - 1);
  }
  // Splitting at the first colon also refuses IPv6 without brackets: "::1" leaves ":1" as the
  // port, which is not all digits.
  const size_t colon = header.find(':');
  if (colon != std::string::npos && !all_digits(header.substr(colon + 1))) return {};
  return header.substr(0, colon);
}

bool is_own_address(const platform::IpAddress& a, const std::string& local_address) {
  // The whole 127.x.x.x range counts as loopback, not just 127.0.0.1.
  if (!a.v6 && a.bytes[0] == 127) return true;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.v6 && std::equal(a.bytes, a.bytes + 16, kLoopback6)) return true;
  platform::IpAddress local;
  // A local address that does not parse is skipped, and the interface list still decides.
  if (platform::parse_ip_text(local_address, local) && local == a) return true;
  const auto own = platform::local_interface_addresses();
  return std::find(own.begin(), own.end(), a) != own.end();
}

// Expects `name` in lower case. A machine called "Nas.Home.lan" answers to "nas.home.lan", "nas"
// and "nas.local", besides "localhost".
bool is_own_name(const std::string& name) {
  if (name == "localhost") return true;
  const auto full = platform::host_name();
  if (!full) return false;
  const std::string host = ascii_lower(*full);
  const std::string first = host.substr(0, host.find('.'));
  return name == host || name == first || name == first + ".local";
}

}  // namespace

bool host_names_this_machine(const std::string& host, const std::string& local_address) {
  bool bracketed = false;
  std::string name = ascii_lower(host_part(host, bracketed));
  if (name.empty()) return false;
  platform::IpAddress literal;
  if (bracketed) return platform::parse_ip_text(name, literal) && literal.v6 && is_own_address(literal, local_address);
  if (platform::parse_ipv4_text(name, literal.bytes)) return is_own_address(literal, local_address);
  // back() needs a non-empty name, which the early return above ensures. Only one dot is dropped.
  if (name.back() == '.') name.pop_back();  // the absolute form of the same name
  return is_own_name(name);
}

bool request_host_is_this_machine(const httplib::Request& req) {
  return req.has_header("Host") && host_names_this_machine(req.get_header_value("Host"), req.local_addr);
}

SetupRoutes::SetupRoutes(httplib::Server& server, std::string forbidden_json)
    : server_(server), forbidden_json_(std::move(forbidden_json)) {}

// The returned handler holds its own copy of the refusal text, so it does not depend on this
// SetupRoutes object. The server is held by reference and must outlive it.
httplib::Server::Handler SetupRoutes::checked(httplib::Server::Handler handler) const {
  return [handler = std::move(handler), forbidden = forbidden_json_](const httplib::Request& req,
                                                                     httplib::Response& res) {
    if (!request_host_is_this_machine(req)) {
      send_json(res, forbidden, 403);
      return;
    }
    handler(req, res);
  };
}

SetupRoutes& SetupRoutes::Get(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Get(pattern, checked(std::move(handler)));
  return *this;
}

SetupRoutes& SetupRoutes::Post(const std::string& pattern, httplib::Server::Handler handler) {
  server_.Post(pattern, checked(std::move(handler)));
  return *this;
}
