#include <fstream>
#include <functional>

#include "platform/fs/files.h"
#include "platform/paths/program_paths.h"
#include "renderer/base/config.h"
#include "renderer/base/renderer_paths.h"
#include "shared/ini/ini_text.h"

namespace {

const char* const kBanner[] = {
    "#    ___                       _      _    ",
    "#   / _ \\ _   _  ___ _ __  _ __(_) ___| | __",
    "#  | | | | | | |/ _ \\ '_ \\| '__| |/ __| |/ /",
    "#  | |_| | |_| |  __/ | | | |  | | (__|   < ",
    "#   \\__\\_\\\\__,_|\\___|_| |_|_|  |_|\\___|_|\\_\\",
    "#",
    "#        .-.                         .-.",
    "#       /   \\         .-.           /   \\",
    "#   ---/-----\\-------/---\\---------/-----\\---",
    "#               \\   /     \\       /",
    "#                `-'       \\     /",
    "#                           `---'",
    "#",
    "#   network renderer  *  bit-perfect to your DAC",
    "#",
    "#   ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "#",
};
static_assert(sizeof kBanner / sizeof kBanner[0] == 17);

std::string b(bool v) { return v ? "1" : "0"; }

}  // namespace

void apply_ini_key(Config& cfg, const std::string& key, const std::string& value) {
  if (key == "friendlyName") cfg.friendlyName = value;
  else if (key == "udn") cfg.udn = value;
  else if (key == "httpPort") cfg.httpPort = parse_lenient_int(value);
  else if (key == "eventPort") cfg.eventPort = parse_lenient_int(value);
  else if (key == "bindIp") cfg.bindIp = value;
  else if (key == "compatibleProtocolInfo") cfg.compatibleProtocolInfo = parse_ini_bool(value);
  else if (key == "tlsVerify") cfg.tlsVerify = parse_ini_bool(value);
  else if (key == "openHome") cfg.openHome = parse_ini_bool(value);
  else if (key == "logFile") cfg.logFile = value;
  else if (key == "debug") cfg.debug = parse_ini_bool(value);
  else if (key == "engineLogLevel") cfg.engineLogLevel = parse_lenient_int(value);
  else if (key == "imagesDir") cfg.imagesDir = value;
  else if (key == "outputDevice") cfg.outputDevice = value;
  else if (key == "idleTimeoutSec") cfg.idleTimeoutSec = parse_lenient_int(value);
  else if (key == "pinCores") cfg.pinCores = parse_ini_bool(value);
  else if (key == "streamBufMb") cfg.streamBufMb = parse_lenient_int(value);
  else if (key == "outputBufMb") cfg.outputBufMb = parse_lenient_int(value);
  else if (key == "updateMode") cfg.updateMode = value;
  else config_log("Unknown setting in ini file: " + key);
}

void apply_dac_key(DacSettings& dac, const std::string& key, const std::string& value) {
  if (key == "backendPriority") dac.backendPriority = value != "wasapi";
  else if (key == "latencyMs") dac.latencyMs = parse_lenient_int(value);
  else if (key == "maxBitDepth") dac.maxBitDepth = parse_lenient_int(value);
  else if (key == "maxSampleRate") dac.maxSampleRate = parse_lenient_int(value);
  else if (key == "bitDepthMode") dac.bitDepthMode = parse_ini_bool(value);
  else if (key == "autoDownsample") dac.autoDownsample = parse_ini_bool(value);
  else if (key == "enableDoP") dac.enableDoP = parse_ini_bool(value);
  else config_log("Unknown DAC setting in ini file: " + key);
}

bool read_ini(Config& cfg, const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  DacSettings* profile = nullptr;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim_whitespace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto close = line.find(']', 1);
      std::string name =
          trim_whitespace(close == std::string::npos ? line.substr(1) : line.substr(1, close - 1));
      if (name.size() >= 4 && name.rfind("DAC ", 0) == 0) {
        // emplace keeps an existing profile and creates a new one with the profile defaults.
        profile = &cfg.dacProfiles.try_emplace(normalize_dac_key(name.substr(4))).first->second;
      } else {
        profile = nullptr;
      }
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim_whitespace(line.substr(0, eq));
    std::string value = trim_whitespace(line.substr(eq + 1));
    if (profile) apply_dac_key(*profile, key, value);
    else apply_ini_key(cfg, key, value);
  }
  dac_settings_for(cfg, normalize_dac_key(cfg.outputDevice));
  return true;
}

std::string render_ini(const Config& c) {
  std::string out;
  auto line = [&out](const std::string& s) {
    out += s;
    out += '\n';
  };
  // A value is one line: a line break inside it would let it add keys of its own.
  auto kv = [&line](const char* key, const std::string& v) {
    line(std::string(key) + "=" + ini_single_line(v));
  };
  for (const char* l : kBanner) line(l);
  line("#");
  line("# Orvane Lumetra Network Renderer settings. Lines starting with # are comments.");
  line("# Written by the setup page - make changes there:");
  line("#   http://<this PC>:" + std::to_string(c.httpPort) + "/renderer/setup");
  line("# (Only edit this file by hand if the page cannot be reached, e.g. its");
  line("# port is taken by another program; restart quenrick afterwards.)");
  line("");
  line("[UPnP]");
  line("# Name shown in control points. Empty = \"Orvane Lumetra Network Renderer (<computer name>)\".");
  kv("friendlyName", c.friendlyName);
  line("# Device identity. Generated on first run - leave it alone so control");
  line("# points keep recognising this renderer.");
  kv("udn", c.udn);
  kv("httpPort", std::to_string(c.httpPort));
  kv("eventPort", std::to_string(c.eventPort));
  line("# LAN address to advertise. Empty = auto-detect.");
  kv("bindIp", c.bindIp);
  line("# 1 = report only FLAC/WAV/MP3 as playable (the short list JPLAY's");
  line("# eventing was confirmed against). 0 = report every supported format.");
  kv("compatibleProtocolInfo", b(c.compatibleProtocolInfo));
  line("# 1 = check https servers' certificates (Tidal, Qobuz, ...) against");
  line("# the system's trusted certificates (/etc/ssl/certs).");
  kv("tlsVerify", b(c.tlsVerify));
  line("# 1 = also offer OpenHome (the renderer keeps the playlist itself).");
  kv("openHome", b(c.openHome));
  line("");
  line("[Updates]");
  line("# When an Orvane Audio update is available: ask = ask on the setup page,");
  line("# fixes = install fixes automatically, all = install every update");
  line("# automatically. Automatic installs happen only when nothing plays.");
  kv("updateMode", c.updateMode);
  line("");
  line("[Audio]");
  line("# \"default\", the start of a device name, an index from");
  line("# \"quenrick --list-devices\", or wdmks:<device> for WDM-KS.");
  kv("outputDevice", c.outputDevice);
  line("# Release the audio device this many seconds after playback stops.");
  line("# 0 = never release it.");
  kv("idleTimeoutSec", std::to_string(c.idleTimeoutSec));
  line("# 1 = on a 4-core CPU: UPnP on core 1, audio engine on core 2, the");
  line("# audio render thread alone on core 3 (core 0 left to the system).");
  kv("pinCores", b(c.pinCores));
  line("# Buffer sizes in MB: stream (default 512, up to 2048) and output");
  line("# (default 1024, up to 4096).");
  kv("streamBufMb", std::to_string(c.streamBufMb));
  kv("outputBufMb", std::to_string(c.outputBufMb));
  line("");
  line("[Logging]");
  line("# Empty = no log at all.");
  kv("logFile", c.logFile);
  line("# 1 = verbose UPnP logging.");
  kv("debug", b(c.debug));
  line("# Audio engine: 0 warnings only, 1 info, 2 debug, 3 very verbose.");
  kv("engineLogLevel", std::to_string(c.engineLogLevel));
  if (!c.imagesDir.empty() && c.imagesDir != platform::path_join(exe_directory(), "images")) {
    line("");
    line("# Folder holding the logo (LogoOrvane.jpg).");
    kv("imagesDir", c.imagesDir);
  }
  // std::map keeps its keys in ascending byte order.
  for (const auto& [key, p] : c.dacProfiles) {
    line("");
    line("[DAC " + ini_single_line(key) + "]");
    kv("backendPriority", p.backendPriority ? "wdmks" : "wasapi");
    kv("latencyMs", std::to_string(p.latencyMs));
    kv("maxBitDepth", std::to_string(p.maxBitDepth));
    kv("bitDepthMode", b(p.bitDepthMode));
    kv("maxSampleRate", std::to_string(p.maxSampleRate));
    kv("autoDownsample", b(p.autoDownsample));
    kv("enableDoP", b(p.enableDoP));
  }
  return out;
}

bool write_ini(const Config& cfg, const std::string& path) {
  return platform::write_file_whole(path, render_ini(cfg));
}

Config reload_config(const std::string& path) {
  Config cfg;
  cfg.iniPath = path;
  read_ini(cfg, path);
  return cfg;
}
