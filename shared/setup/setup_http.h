#pragma once
#include <string>

namespace httplib {
struct Request;
struct Response;
}

// Helpers both setup sites and the update control build their JSON replies and guards with.
// Replies are assembled as text in a fixed key order; these only escape and send.

// Bytes copied as they are, except " \ and the control bytes: tab, LF and CR become \t \n \r,
// every other byte below 0x20 becomes \u00XX. UTF-8 is neither decoded nor checked.
std::string escape_json(const std::string& text);
// escape_json in double quotes: every string the setup sites put into JSON goes through it.
std::string quote_json(const std::string& text);
// The update module's form: like quote_json, but tab, LF and CR are \u escapes too.
std::string json_escape(const std::string& text);
// "true" or "false".
const char* bool_text(bool value);

// Sets the status, "Cache-Control: no-store" and the body as application/json; charset=utf-8.
void send_json(httplib::Response& res, const std::string& body, int status);

// True when the first X-Setup header is exactly "1".
bool is_setup_request(const httplib::Request& req);
// False when Origin (or, without it, Referer) names a host other than the request's Host:
// a page on another site can set X-Setup through a rebinding trick, never both.
bool is_same_origin(const httplib::Request& req);
// The guard of every state-changing setup route: X-Setup and a same-origin request.
bool setup_request_allowed(const httplib::Request& req);

// The first value of a query or form-encoded field; empty when absent.
std::string form_value(const httplib::Request& req, const std::string& name);
// True when the request carries the field in its query or form-encoded body.
bool has_param(const httplib::Request& req, const std::string& name);
// True exactly when form_value is "1", "true" or "on" (case-sensitive).
bool form_flag(const httplib::Request& req, const std::string& name);
