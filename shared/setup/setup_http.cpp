/*
 * Builds the JSON text of setup replies and judges from the headers whether a request may change
 * state. Handlers quote their strings, assemble the body and pass it to send_json, which sends it
 * unchanged. setup_request_allowed joins the X-Setup and origin checks, and the form helpers read
 * the fields. Nothing here keeps state between calls.
 */
#include "shared/setup/setup_http.h"

#include <httplib.h>

#include <cstdio>

#include "shared/text/ascii.h"

namespace {

void append_unicode_escape(std::string& out, unsigned char byte) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", byte);
    out += buf;
}

// The authority (host[:port]) of an absolute URL; empty when it has none.
std::string url_authority(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return {};
    auto start = scheme_end + 3;
    auto end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return authority;
}

}  // namespace

std::string escape_json(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    // Must be unsigned: where char is signed, UTF-8 bytes would be negative, fall below 0x20 and
    // be escaped as control bytes.
    for (unsigned char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20) append_unicode_escape(out, c);
            else out += static_cast<char>(c);
        }
    }
    return out;
}

std::string quote_json(const std::string& text) { return "\"" + escape_json(text) + "\""; }

std::string json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            append_unicode_escape(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// The body must already be complete JSON, since nothing is escaped here.
void send_json(httplib::Response& res, const std::string& body, int status) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json; charset=utf-8");
}

bool is_setup_request(const httplib::Request& req) {
    if (!req.has_header("X-Setup")) return false;
    return req.get_header_value("X-Setup", 0) == "1";
}

bool is_same_origin(const httplib::Request& req) {
    std::string source;
    // Origin decides alone when present; Referer is read only without it.
    if (req.has_header("Origin")) {
        source = req.get_header_value("Origin");
        // Sandboxed frames and some redirects send "null": no origin to trust.
        if (source == "null") return false;
    } else if (req.has_header("Referer")) {
        source = req.get_header_value("Referer");
    } else {
        return true;  // curl and control tools send neither; X-Setup still guards them
    }
    std::string authority = url_authority(source);
    // A source without "://", such as "about:blank", has no authority and is refused.
    if (authority.empty()) return false;
    return ascii_lower(authority) == ascii_lower(req.get_header_value("Host"));
}

bool setup_request_allowed(const httplib::Request& req) {
    return is_setup_request(req) && is_same_origin(req);
}

// An absent field and an empty one look the same here; has_param tells them apart.
std::string form_value(const httplib::Request& req, const std::string& name) {
    if (!req.has_param(name.c_str())) return {};
    return req.get_param_value(name.c_str(), 0);
}

bool has_param(const httplib::Request& req, const std::string& name) {
    return req.has_param(name.c_str());
}

bool form_flag(const httplib::Request& req, const std::string& name) {
    // An absent field reads as empty and so as false, the same as "0" or "off".
    const std::string v = form_value(req, name);
    return v == "1" || v == "true" || v == "on";
}
