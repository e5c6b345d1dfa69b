/*
 * Turns the server's ini file into a ServerConfig and back. Reading applies each parsed entry to a
 * record the caller has already filled, so keys absent from the file keep their values. Writing
 * renders the whole record as fresh text, explanations included, under one lock. The two
 * directions name their keys separately, so a new setting needs both a branch in
 * server_apply_ini_key and a line in render_server_ini.
 */
#include <cstdio>
#include <fstream>
#include <mutex>

#include "platform/fs/files.h"
#include "server/base/server_config.h"
#include "shared/ini/ini_text.h"
#include "shared/ini/ini_writer.h"

namespace {

const char* const kLogo[] = {
    "#  __     __        _",
    "#  \\ \\   / /__  ___| |_ __ _ _ __ ___   __ _ _ __",
    "#   \\ \\ / / _ \\/ __| __/ _` | '_ ` _ \\ / _` | '__|",
    "#    \\ V /  __/\\__ \\ || (_| | | | | | | (_| | |",
    "#     \\_/ \\___||___/\\__\\__,_|_| |_| |_|\\__,_|_|",
    "#",
    "#      _________________________________",
    "#     |  _____   _____   _____   _____  |",
    "#     | |     | |     | |     | |     | |",
    "#     | | (o) | | (o) | | (o) | | (o) | |",
    "#     | |_____| |_____| |_____| |_____| |",
    "#     |_________________________________|",
    "#",
    "#   media server  *  your music, on every renderer",
    "#",
    "#   ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "#",
};
static_assert(sizeof kLogo / sizeof kLogo[0] == 17);

const IniHead kHead = {
    kLogo,
    "Orvane Lumetra Media Server",
    "/setup",
    "restart the server",
    "# Name shown in control points. Empty = Orvane Lumetra Media Server (<computer name>).",
    "server",
};

int32_t clamp_log_level(int32_t v) { return v < 0 ? 0 : (v > 2 ? 2 : v); }

// One process-wide lock: every writer shares the same temporary file name.
std::mutex g_ini_write_mutex;

}  // namespace

ServerConfig server_settings_defaults() { return ServerConfig{}; }

// The identity keys are tried first, and a key taken there goes no further. A later line overrides
// an earlier one for single values, whereas folder lines add up, so applying the same file twice
// to one record would list its folders twice.
void server_apply_ini_key(ServerConfig& cfg, const std::string& key, const std::string& value) {
  if (apply_ini_identity_key(cfg, key, value)) return;
  if (key == "folder") {
    if (!value.empty()) cfg.folders.push_back(value);
  } else if (key == "localFiles") cfg.localFiles = parse_ini_bool(value);
  else if (key == "tagViews") cfg.tagViews = parse_ini_bool(value);
  else if (key == "tagsFromNames") cfg.tagsFromNames = parse_ini_bool(value);
  else if (key == "musicBrainzUrl") {
    // Keeps the closing slash that the record promises: a value ending in "ws/2" is stored ending
    // in "ws/2/". An empty value leaves the current address in place.
    if (!value.empty()) cfg.musicBrainzUrl = value.back() == '/' ? value : value + "/";
  }
  else if (key == "updateMode") {
    if (value == "ask" || value == "fixes" || value == "all") cfg.updateMode = value;
  } else if (key == "pinCores") cfg.pinCores = parse_ini_bool(value);
  else if (key == "tagsOn") {
    // The list replaces the default instead of adding to it, so an empty value leaves no optional
    // tags on.
    cfg.tagsOn.clear();
    size_t start = 0;
    // A start equal to the size is still valid for substr and gives an empty piece, which is
    // dropped. "a, b," yields "a", "b" and an empty piece, so two tags are kept.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string piece = trim_whitespace(value.substr(start, comma - start));
      if (!piece.empty()) cfg.tagsOn.push_back(piece);
      start = comma + 1;
    }
  } else if (key == "logFile") cfg.logFile = value;
  else if (key == "logLevel") cfg.logLevel = clamp_log_level(parse_lenient_int(value));
  else std::fprintf(stderr, "Unknown setting in ini file: %s\n", key.c_str());
}

bool read_server_ini(ServerConfig& cfg, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line, key, value;
  bool first = true;
  while (std::getline(in, line)) {
    // A UTF-8 byte order mark would otherwise stay in front of the first line's key or section
    // name.
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    // The server keeps no settings per section.
    if (parse_ini_line(line, key, value) == IniLine::Entry) server_apply_ini_key(cfg, key, value);
  }
  return true;
}

// Starts from the defaults and not from the running record, so a key deleted from the file falls
// back to its default. A file that cannot be opened gives the defaults with iniPath set.
ServerConfig reload_server_settings(const std::string& path) {
  ServerConfig cfg = server_settings_defaults();
  cfg.iniPath = path;
  read_server_ini(cfg, path);
  return cfg;
}

// The text comes from the record alone, so remarks a user typed into the file are not carried
// over. The command-line fields and iniPath are left out.
std::string render_server_ini(const ServerConfig& c) {
  IniWriter out;
  auto line = [&out](const std::string& s) { out.line(s); };
  auto kv = [&out](const char* key, const std::string& v) { out.kv(key, v); };
  write_ini_head(out, kHead, {c.friendlyName, c.udn, c.httpPort, c.eventPort, c.bindIp});
  line("");
  line("[Library]");
  line("# Music folders on this PC's own disks: one folder = one line each.");
  for (const auto& f : c.folders) kv("folder", f);
  line("# 1 = tracks are offered as their file paths (file:///...) for a");
  line("# renderer on this PC that opens the files itself; renderers on other");
  line("# computers can't play from this server then. 0 = http links.");
  out.flag("localFiles", c.localFiles);
  line("# 1 = the top level also lists Albums, Artists, Album Artists, Genres,");
  line("# Composers, Years; 0 = Folders only (each album appears once to a");
  line("# control point that crawls everything). Search works either way.");
  out.flag("tagViews", c.tagViews);
  line("# 1 = tracks without tags get them from folder and file names, and from");
  line("# tagged files in the same folder (a real tag is never replaced).");
  out.flag("tagsFromNames", c.tagsFromNames);
  line("# Where the untagged-albums page looks albums up: the root of the");
  line("# MusicBrainz web service (its version 2 XML interface).");
  kv("musicBrainzUrl", c.musicBrainzUrl);
  line("# Updates: ask (default), fixes (patch releases install by themselves");
  line("# at start-up), all.");
  kv("updateMode", c.updateMode);
  line("# 1 = on a 4-core CPU, this server on core 1 (core 0 left to the system;");
  line("# the renderer uses 1-3 the same way). Plugins are not placed.");
  out.flag("pinCores", c.pinCores);
  line("# Optional tags sent to control points, comma-separated (setup page).");
  std::string tags;
  // Commas go only between names: "composer" and "genre" become "composer,genre". An empty list
  // still passes an empty value to kv, because leaving the key out would bring back the default
  // tag on the next read.
  for (size_t i = 0; i < c.tagsOn.size(); ++i) tags += (i ? "," : "") + c.tagsOn[i];
  kv("tagsOn", tags);
  line("");
  line("[Logging]");
  line("# Empty = no log at all.");
  kv("logFile", c.logFile);
  line("# 0 warnings only, 1 normal, 2 debug (every Browse, bytes sent).");
  out.number("logLevel", c.logLevel);
  return out.take();
}

bool write_server_ini(const ServerConfig& cfg, const std::string& path) {
  // The lock does not protect cfg itself, which the caller must keep unchanged during the call.
  std::lock_guard<std::mutex> lock(g_ini_write_mutex);
  return platform::write_file_whole(path, render_server_ini(cfg));
}
