/*
 * Reads the ini file into the settings record and renders the record back to text. Reading goes
 * line by line: a DAC heading directs the entries after it to that device's profile, other
 * headings direct them to the general settings, and the profile of the chosen output device is
 * copied into the flat fields at the end. Writing rebuilds the whole file from the record, so
 * unknown keys and a user's own comments do not survive a rewrite.
 */
#include <fstream>
#include <functional>

#include "platform/fs/files.h"
#include "platform/paths/program_paths.h"
#include "renderer/base/config.h"
#include "renderer/base/renderer_paths.h"
#include "shared/ini/ini_text.h"
#include "shared/ini/ini_writer.h"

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
// Stops the build when a banner row is added or lost without this count being changed.
static_assert(sizeof kBanner / sizeof kBanner[0] == 17);

// The fixed texts that write_ini_head combines with the identity values of the record.
const IniHead kHead = {
    kBanner,
    "Orvane Lumetra Network Renderer",
    "/renderer/setup",
    "restart quenrick",
    "# Name shown in control points. Empty = \"Orvane Lumetra Network Renderer (<computer name>)\".",
    "renderer",
};

}  // namespace

void apply_ini_key(Config& cfg, const std::string& key, const std::string& value) {
  // The identity keys are tried first; a true result means the key was taken and the chain below
  // is skipped.
  if (apply_ini_identity_key(cfg, key, value)) return;
  if (key == "compatibleProtocolInfo") cfg.compatibleProtocolInfo = parse_ini_bool(value);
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
  // Only the exact text "wasapi" selects that back end; any other value, even an empty one, means
  // kernel streaming.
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
  // A file that cannot be opened leaves the record untouched, including its flat audio fields.
  if (!in) return false;
  // The profile that entries currently go to; null means the general settings. The pointer stays
  // valid while further profiles are added, because std::map does not move its elements.
  DacSettings* profile = nullptr;
  std::string raw, name, value;
  while (std::getline(in, raw)) {
    IniLine kind = parse_ini_line(raw, name, value);
    if (kind == IniLine::Section) {
      // The name after "DAC " is normalised like outputDevice, so "[DAC wdmks:X]" and "[DAC X]"
      // fill the same profile. When a heading is repeated, later entries overwrite earlier ones.
      if (name.size() >= 4 && name.rfind("DAC ", 0) == 0) {
        // emplace keeps an existing profile and creates a new one with the profile defaults.
        profile = &cfg.dacProfiles.try_emplace(normalize_dac_key(name.substr(4))).first->second;
      } else {
        // Other section names are not checked: a general key is accepted under any heading that is
        // not a DAC one, and also before the first heading.
        profile = nullptr;
      }
    } else if (kind == IniLine::Entry) {
      if (profile) apply_dac_key(*profile, name, value);
      else apply_ini_key(cfg, name, value);
    }
  }
  // Has to wait until the whole file is read, since the DAC sections usually follow the
  // outputDevice entry. It may also rewrite outputDevice: "X" with a kernel-streaming profile
  // becomes "wdmks:X".
  dac_settings_for(cfg, normalize_dac_key(cfg.outputDevice));
  return true;
}

// The flat latencyMs, maxBitDepth and the other per-device fields are not written here, only the
// profiles are. A change to the flat fields must first go through output_audio_settings, or the
// next read brings back the old values.
std::string render_ini(const Config& c) {
  IniWriter out;
  auto line = [&out](const std::string& s) { out.line(s); };
  auto kv = [&out](const char* key, const std::string& v) { out.kv(key, v); };
  write_ini_head(out, kHead, {c.friendlyName, c.udn, c.httpPort, c.eventPort, c.bindIp});
  line("# 1 = report only FLAC/WAV/MP3 as playable (the short list JPLAY's");
  line("# eventing was confirmed against). 0 = report every supported format.");
  out.flag("compatibleProtocolInfo", c.compatibleProtocolInfo);
  line("# 1 = check https servers' certificates (Tidal, Qobuz, ...) against");
  line("# the system's trusted certificates (/etc/ssl/certs).");
  out.flag("tlsVerify", c.tlsVerify);
  line("# 1 = also offer OpenHome (the renderer keeps the playlist itself).");
  out.flag("openHome", c.openHome);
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
  out.number("idleTimeoutSec", c.idleTimeoutSec);
  line("# 1 = on a 4-core CPU: UPnP on core 1, audio engine on core 2, the");
  line("# audio render thread alone on core 3 (core 0 left to the system).");
  out.flag("pinCores", c.pinCores);
  line("# Buffer sizes in MB: stream (default 512, up to 2048) and output");
  line("# (default 1024, up to 4096).");
  out.number("streamBufMb", c.streamBufMb);
  out.number("outputBufMb", c.outputBufMb);
  line("");
  line("[Logging]");
  line("# Empty = no log at all.");
  kv("logFile", c.logFile);
  line("# 1 = verbose UPnP logging.");
  out.flag("debug", c.debug);
  line("# Audio engine: 0 warnings only, 1 info, 2 debug, 3 very verbose.");
  out.number("engineLogLevel", c.engineLogLevel);
  // Written only when it differs from the images folder beside the program, so a default
  // installation can be moved without an old path staying in its file.
  if (!c.imagesDir.empty() && c.imagesDir != platform::path_join(exe_directory(), "images")) {
    line("");
    line("# Folder holding the logo (LogoOrvane.jpg).");
    kv("imagesDir", c.imagesDir);
  }
  // std::map keeps its keys in ascending byte order.
  for (const auto& [key, p] : c.dacProfiles) {
    line("");
    // Uses the form read_ini looks for: it cuts off the four characters "DAC " and normalises the
    // rest to find the key again.
    line("[DAC " + ini_single_line(key) + "]");
    // Stored as a word, not as 0 or 1, to match the comparison in apply_dac_key.
    kv("backendPriority", p.backendPriority ? "wdmks" : "wasapi");
    out.number("latencyMs", p.latencyMs);
    out.number("maxBitDepth", p.maxBitDepth);
    out.flag("bitDepthMode", p.bitDepthMode);
    out.number("maxSampleRate", p.maxSampleRate);
    out.flag("autoDownsample", p.autoDownsample);
    out.flag("enableDoP", p.enableDoP);
  }
  return out.take();
}

bool write_ini(const Config& cfg, const std::string& path) {
  return platform::write_file_whole(path, render_ini(cfg));
}

// Starts from the built-in defaults, so a key removed from the file returns to its default. The
// result of the read is not passed on: with no readable file the caller gets the defaults and the
// path.
Config reload_config(const std::string& path) {
  Config cfg;
  cfg.iniPath = path;
  read_ini(cfg, path);
  return cfg;
}
