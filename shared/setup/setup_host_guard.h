#pragma once
#include <httplib.h>

#include <string>

// The setup sites answer only requests addressed to this machine. A page that rebinds its
// own name to this machine's address sends Origin and Host of that name alike, so the
// origin check alone lets it through; the Host header gives it away.

// True when `host` (a Host header: a name, an IPv4 or bracketed IPv6 literal, with or
// without a port) names this machine: "localhost", one of its addresses (`local_address`,
// the address the request came in on, counts as one), or one of its own host names.
bool host_names_this_machine(const std::string& host, const std::string& local_address);
bool request_host_is_this_machine(const httplib::Request& req);

// Registers a program's setup routes: each answers 403 with `forbidden_json` (the
// program's own refusal) before its handler runs when the Host names another machine.
class SetupRoutes {
 public:
  SetupRoutes(httplib::Server& server, std::string forbidden_json);
  SetupRoutes& Get(const std::string& pattern, httplib::Server::Handler handler);
  SetupRoutes& Post(const std::string& pattern, httplib::Server::Handler handler);

 private:
  httplib::Server::Handler checked(httplib::Server::Handler handler) const;

  httplib::Server& server_;
  std::string forbidden_json_;
};
