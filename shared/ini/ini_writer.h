#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "shared/ini/ini_text.h"

// The text of a program's ini file, built line by line as the setup page saves it.

class IniWriter {
 public:
  // One line, ended by a line feed.
  void line(const std::string& s);
  // key=value on one line: a line break inside the value would let it add keys of its own.
  void kv(const char* key, const std::string& value);
  void flag(const char* key, bool on) { kv(key, on ? "1" : "0"); }
  void number(const char* key, int64_t v) { kv(key, std::to_string(v)); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// What a program says of itself at the head of its file.
struct IniHead {
  std::span<const char* const> banner;
  const char* product;        // "... settings. Lines starting with # are comments."
  const char* setup_path;     // the setup page's path on the program's HTTP port
  const char* restart;        // who to restart after a hand edit
  const char* name_comment;   // the comment line over friendlyName
  const char* device;         // "control points keep recognising this ..."
};

// The identity every program's [UPnP] section opens with.
struct IniIdentity {
  const std::string& friendly_name;
  const std::string& udn;
  int32_t http_port;
  int32_t event_port;
  const std::string& bind_ip;
};

// The banner, where the file comes from and how to change it, and the [UPnP] section's
// identity lines, up to bindIp.
void write_ini_head(IniWriter& out, const IniHead& head, const IniIdentity& id);

// The identity keys, read into any settings record that holds them; false for another key.
template <class Settings>
bool apply_ini_identity_key(Settings& cfg, const std::string& key, const std::string& value) {
  if (key == "friendlyName") cfg.friendlyName = value;
  else if (key == "udn") cfg.udn = value;
  else if (key == "httpPort") cfg.httpPort = parse_lenient_int(value);
  else if (key == "eventPort") cfg.eventPort = parse_lenient_int(value);
  else if (key == "bindIp") cfg.bindIp = value;
  else return false;
  return true;
}
