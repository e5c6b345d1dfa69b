/*
 * Carries the settings form both ways: a read renders the ini file as JSON beside facts about the
 * running process, and a save turns posted fields into a Config, writes it and restarts what the
 * change needs. Both begin with reload_config, so they work from what the file holds now, not from
 * what the process started with. A field missing from the post keeps its stored value, while a
 * single invalid field stops the save before the write. The save holds the ini lock from its read
 * to its write and releases it before a restart begins.
 */
#include "renderer/setup/settings_api.h"

#include <httplib.h>

#include <mutex>

#include "platform/net/udp_multicast.h"
#include "renderer/setup/setup_links.h"
#include "shared/ini/ini_lock.h"
#include "shared/ini/ini_text.h"
#include "shared/log/process_log.h"
#include "shared/setup/setup_http.h"
#include "shared/text/utf8.h"

namespace {

// Counts UTF-8 bytes, so 32 two-byte letters already fill the limit.
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxDeviceBytes = 250;
// Reported to the page for both buffers; the range checks in validate_settings carry their own
// bounds.
constexpr uint32_t kMinBufferMb = 32;

std::string num(int64_t v) { return std::to_string(v); }

// Leading blanks, an optional sign and at least one digit, and nothing after them.
bool whole_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\f' || text[i] == '\v'))
    ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Remembering where the digits begin is what refuses "", "+" and "-": the scan has to move past
  // this point.
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // Reaching the end of the text is required too, so " +12" passes while "12 " and "12x" do not.
  return i > digits && i == text.size();
}

// Assigns value only when the parsed number equals one of the allowed ones, so a refused field
// leaves cfg as it was and adds its message under the field's name.
void check_choice(const httplib::Request& req, const std::string& field,
                  std::initializer_list<int32_t> allowed, int32_t& value, const char* message,
                  SettingsErrors& errors) {
  if (!has_param(req, field)) return;
  const int32_t v = parse_lenient_int(form_value(req, field));
  for (int32_t a : allowed) {
    if (a == v) {
      value = v;
      return;
    }
  }
  errors[field] = message;
}

// An absent field means "keep", not "off". A client that leaves out an unticked checkbox, as plain
// HTML forms do, would therefore not switch the flag off; it has to post the field.
void flag(const httplib::Request& req, const std::string& field, bool& value) {
  if (has_param(req, field)) value = form_flag(req, field);
}

void log_setup(int level, const std::string& text) {
  if (log_enabled()) log_line(level, "setup", text);
}

}  // namespace

// After a save this gets the new settings, so the link already carries the port and address the
// renderer will have once it is back.
std::string restart_url(const Config& cfg, const std::string& server_address) {
  return "http://" + (cfg.bindIp.empty() ? server_address : cfg.bindIp) + ":" +
         std::to_string(cfg.httpPort) + "/renderer/setup";
}

// Writes one object member per profile, under the profile's key. Two fields change their look on
// the way: backendPriority becomes the word "wdmks" when set and "wasapi" otherwise, and
// bitDepthMode goes out as nativeBitDepth.
std::string dac_profiles_json(const Config& cfg) {
  std::string j = "{";
  bool first = true;
  for (const auto& [key, p] : cfg.dacProfiles) {
    if (!first) j += ',';
    first = false;
    j += quote_json(key) + ":{\"backend\":" + quote_json(p.backendPriority ? "wdmks" : "wasapi") +
         ",\"latencyMs\":" + num(p.latencyMs) + ",\"maxBitDepth\":" + num(p.maxBitDepth) +
         ",\"nativeBitDepth\":" + bool_text(p.bitDepthMode) + ",\"maxSampleRate\":" +
         num(p.maxSampleRate) + ",\"autoDownsample\":" + bool_text(p.autoDownsample) +
         ",\"enableDoP\":" + bool_text(p.enableDoP) + "}";
  }
  return j + "}";
}

std::string memory_json() {
  RendererSetupLinks& links = setup_site_links();
  const platform::MemoryStatus mem = links.memory_status();
  // Shifting by 20 bits turns bytes into whole megabytes. When the memory query fails, both
  // figures are 0.
  const uint64_t total = mem.ok ? mem.total_bytes >> 20 : 0;
  const uint64_t free_mb = mem.ok ? mem.available_bytes >> 20 : 0;
  const EngineStartReport r = links.engine_start_report();
  // The buffers of a running engine are already missing from the free memory, so they are added
  // back as room that new buffers could take. The stream buffer counts twice; 2ull makes the sum
  // 64 bits wide.
  const uint64_t held = r.started ? 2ull * r.streamMb + r.outputMb : 0;
  // A quarter of the machine's memory plus 50 MB is left out of the offer: with 16384 MB in total,
  // 4146 MB.
  const uint64_t kept = total / 4 + 50;
  // The comparison comes before the subtraction because unsigned values would wrap to a huge
  // number. With 16384 MB in total, 8000 free, a 256 MB stream buffer and a 128 MB output buffer,
  // held is 640 and the result 8000 + 640 - 4146 = 4494. With 3000 free and no engine running it
  // is 0.
  const uint64_t max_mb = free_mb + held > kept ? free_mb + held - kept : 0;
  std::string j = "{\"totalMb\":" + num(static_cast<int64_t>(total));
  j += ",\"freeMb\":" + num(static_cast<int64_t>(free_mb));
  j += ",\"keptMb\":" + num(static_cast<int64_t>(kept));
  j += ",\"buffersMaxMb\":" + num(static_cast<int64_t>(max_mb));
  j += ",\"minStreamMb\":" + num(kMinBufferMb) + ",\"minOutputMb\":" + num(kMinBufferMb);
  j += ",\"engineKnown\":" + std::string(bool_text(r.valid));
  j += ",\"engineRunning\":" + std::string(bool_text(r.started));
  j += ",\"streamMb\":" + num(r.streamMb) + ",\"outputMb\":" + num(r.outputMb);
  j += ",\"reduced\":" + std::string(bool_text(r.sizesReduced));
  j += ",\"belowMinimum\":" + std::string(bool_text(r.minimumTooLarge));
  // A started engine reports an empty error, even if the report still carries a reason.
  j += ",\"startError\":" + quote_json(r.started ? "" : r.reason);
  return j + "}";
}

// The two configs must not be swapped: f is what the file holds and fills the "settings" object,
// while running describes the live process and fills most of the outer fields. A value that is
// saved but not yet in use therefore shows up under "settings".
std::string renderer_settings_json(const Config& f, const Config& running) {
  RendererSetupLinks& links = setup_site_links();
  std::string j = "{\"version\":" + quote_json(kRendererVersion);
  j += ",\"configPath\":" + quote_json(running.iniPath);
  j += ",\"defaultName\":" + quote_json(running.friendlyName);
  // Asks whether the running process has a log file; logToFile below answers the same question for
  // the saved settings, and the two can differ until a restart.
  j += ",\"logViewable\":" + std::string(bool_text(!running.logFile.empty()));
  j += ",\"udn\":" + quote_json(running.udn);
  j += ",\"defaultLogPath\":" + quote_json(links.default_log_path());
  j += ",\"service\":" + std::string(bool_text(links.running_as_service()));
  j += ",\"ram\":" + memory_json();
  j += ",\"settings\":{\"friendlyName\":" + quote_json(f.friendlyName);
  j += ",\"outputDevice\":" + quote_json(f.outputDevice);
  j += ",\"latencyMs\":" + num(f.latencyMs);
  j += ",\"maxBitDepth\":" + num(f.maxBitDepth);
  j += ",\"nativeBitDepth\":" + std::string(bool_text(f.bitDepthMode));
  j += ",\"idleTimeoutSec\":" + num(f.idleTimeoutSec);
  j += ",\"maxSampleRate\":" + num(f.maxSampleRate);
  j += ",\"autoDownsample\":" + std::string(bool_text(f.autoDownsample));
  j += ",\"pinCores\":" + std::string(bool_text(f.pinCores));
  j += ",\"enableDoP\":" + std::string(bool_text(f.enableDoP));
  j += ",\"profiles\":" + dac_profiles_json(f);
  j += ",\"streamBufMb\":" + num(f.streamBufMb);
  j += ",\"outputBufMb\":" + num(f.outputBufMb);
  j += ",\"httpPort\":" + num(f.httpPort);
  j += ",\"eventPort\":" + num(f.eventPort);
  j += ",\"bindIp\":" + quote_json(f.bindIp);
  j += ",\"compatibleProtocolInfo\":" + std::string(bool_text(f.compatibleProtocolInfo));
  j += ",\"tlsVerify\":" + std::string(bool_text(f.tlsVerify));
  j += ",\"openHome\":" + std::string(bool_text(f.openHome));
  j += ",\"logToFile\":" + std::string(bool_text(!f.logFile.empty()));
  j += ",\"logFile\":" + quote_json(f.logFile);
  j += ",\"debug\":" + std::string(bool_text(f.debug));
  j += ",\"engineLogLevel\":" + num(f.engineLogLevel);
  // Closes "settings" and then the outer object.
  return j + "}}";
}

void get_settings_route(const Config& running, httplib::Response& res) {
  send_json(res, renderer_settings_json(reload_config(running.iniPath), running), 200);
}

// Accepts lowest to highest inclusive, plus 0 when zero_allowed is set. The caller's value changes
// only on success; otherwise an error is entered and the old number stays.
void check_number_range(const httplib::Request& req, const std::string& field, int32_t lowest,
                        int32_t highest, int32_t& value, bool zero_allowed, SettingsErrors& errors) {
  if (!has_param(req, field)) return;
  const std::string text = form_value(req, field);
  // The shape of the text is checked before the lenient parse, so "80x" is refused whatever the
  // parser would make of it.
  if (whole_number(text)) {
    const int32_t v = parse_lenient_int(text);
    if ((v >= lowest && v <= highest) || (zero_allowed && v == 0)) {
      value = v;
      return;
    }
  }
  // When the range starts at 0 or 1, an allowed zero simply extends it: idleTimeoutSec, 1 to 3600
  // with zero, reads "between 0 and 3600". A range starting at 10 would read "0, or between 10 and
  // ...".
  if (zero_allowed && lowest <= 1)
    errors[field] = "must be between 0 and " + num(highest);
  else
    errors[field] = std::string("must be ") + (zero_allowed ? "0, or " : "") + "between " +
                    num(lowest) + " and " + num(highest);
}

// Fields are applied one by one as they pass, so cfg may be partly changed when errors is not
// empty. The caller must then discard it, as save_settings does by returning before the write.
void validate_settings(const httplib::Request& req, Config& cfg, SettingsErrors& errors) {
  if (has_param(req, "friendlyName")) {
    // Control bytes below 0x20 are dropped rather than refused, and the length is measured on what
    // remains. The unsigned cast matters: where char is signed, the bytes of non-ASCII letters are
    // negative and would be dropped as well. An empty name is accepted.
    std::string name;
    for (char c : form_value(req, "friendlyName"))
      if (static_cast<unsigned char>(c) >= 0x20) name += c;
    if (name.size() > kMaxNameBytes) errors["friendlyName"] = "at most 64 characters";
    else if (!is_valid_utf8(name)) errors["friendlyName"] = "must be valid UTF-8 text";
    else cfg.friendlyName = name;
  }
  if (has_param(req, "outputDevice")) {
    const std::string dev = form_value(req, "outputDevice");
    // Unlike the name, a device with control bytes is refused as a whole, and so is an empty one.
    if (dev.empty() || dev.size() > kMaxDeviceBytes || has_control_byte(dev) || !is_valid_utf8(dev))
      errors["outputDevice"] = "not a valid device";
    else
      cfg.outputDevice = dev;
  }
  check_number_range(req, "latencyMs", 10, 2000, cfg.latencyMs, false, errors);
  check_choice(req, "maxBitDepth", {0, 16, 24, 32}, cfg.maxBitDepth, "must be Auto, 16, 24 or 32", errors);
  flag(req, "nativeBitDepth", cfg.bitDepthMode);
  check_number_range(req, "idleTimeoutSec", 1, 3600, cfg.idleTimeoutSec, true, errors);
  check_choice(req, "maxSampleRate",
               {0, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000,
                1411200, 1536000},
               cfg.maxSampleRate, "not a supported sample rate", errors);
  flag(req, "autoDownsample", cfg.autoDownsample);
  flag(req, "pinCores", cfg.pinCores);
  flag(req, "enableDoP", cfg.enableDoP);
  check_number_range(req, "streamBufMb", 1, 2048, cfg.streamBufMb, false, errors);
  check_number_range(req, "outputBufMb", 1, 4096, cfg.outputBufMb, false, errors);
  check_number_range(req, "httpPort", 1024, 65535, cfg.httpPort, false, errors);
  check_number_range(req, "eventPort", 1024, 65535, cfg.eventPort, false, errors);
  // Compares the resulting ports, not the posted ones, so a post of just one port is checked
  // against the stored other. With 8080 and 8081 stored, posting httpPort=8081 fails, and the
  // message appears under eventPort.
  if (cfg.eventPort == cfg.httpPort) errors["eventPort"] = "must differ from the HTTP port";
  if (has_param(req, "bindIp")) {
    const std::string ip = form_value(req, "bindIp");
    if (ip.empty() || platform::is_ipv4_text(ip)) cfg.bindIp = ip;
    else errors["bindIp"] = "must be an IPv4 address, or empty";
  }
  flag(req, "compatibleProtocolInfo", cfg.compatibleProtocolInfo);
  flag(req, "tlsVerify", cfg.tlsVerify);
  flag(req, "openHome", cfg.openHome);
  if (has_param(req, "logToFile")) {
    // The path itself is not taken from the request: switching on keeps a stored path and falls
    // back to the default only when there is none, and switching off forgets the path.
    if (!form_flag(req, "logToFile")) cfg.logFile.clear();
    else if (cfg.logFile.empty()) cfg.logFile = setup_site_links().default_log_path();
  }
  flag(req, "debug", cfg.debug);
  check_number_range(req, "engineLogLevel", 0, 3, cfg.engineLogLevel, true, errors);
}

void save_settings(const httplib::Request& req, httplib::Response& res, const Config& running,
                   const std::string& server_address) {
  if (!setup_request_allowed(req)) {
    send_json(res, "{\"ok\":false,\"message\":\"forbidden\"}", 403);
    return;
  }
  Config cfg;
  Config before;
  {
    // The file is read, changed and written whole under the one ini lock, so that no
    // other writer's change is lost in between.
    std::lock_guard<std::mutex> ini_lock(ini_file_mutex());
    // Both this read and write_ini below run with the mutex held. It is not recursive, so neither
    // may lock it itself.
    cfg = reload_config(running.iniPath);
    // An ini file without an identity gets the running one. This happens before the copy to
    // before, so that the filled-in value is the same on both sides of the later comparison.
    if (cfg.udn.empty()) cfg.udn = running.udn;
    before = cfg;
    SettingsErrors errors;
    validate_settings(req, cfg, errors);
    if (!errors.empty()) {
      std::string body = "{\"ok\":false,\"message\":\"Some settings are not valid.\",\"errors\":{";
      bool first = true;
      for (const auto& [field, message] : errors) {
        if (!first) body += ',';
        first = false;
        body += quote_json(field) + ":" + quote_json(message);
      }
      send_json(res, body + "}}", 400);
      return;
    }
    output_audio_settings(cfg);
    // On failure the reply is 500 and nothing is restarted, so the renderer goes on with its
    // present settings.
    if (!write_ini(cfg, running.iniPath)) {
      send_json(res, "{\"ok\":false,\"message\":" + quote_json("Could not write " + running.iniPath) + "}", 500);
      return;
    }
  }
  log_setup(kLogInfo, "settings saved to " + running.iniPath + " from " + req.remote_addr);
  const std::string url = restart_url(cfg, server_address);
  RendererSetupLinks& links = setup_site_links();
  // With equal network settings the process stays up and the engine restarts before the reply is
  // made, which lets the reply carry the outcome. A failed engine start still gives status 200 and
  // "ok":true, because the save itself worked; engineOk and engineError tell the rest.
  if (network_settings_equal(before, cfg)) {
    const bool ok = links.restart_engine();
    // Calling an empty std::function throws, hence the test before the call.
    if (links.update_renderer_name) links.update_renderer_name();
    const std::string error = ok ? "" : links.engine_start_report().reason;
    send_json(res,
              "{\"ok\":true,\"engineOnly\":true,\"engineOk\":" + std::string(bool_text(ok)) +
                  ",\"engineError\":" + quote_json(error) + ",\"restartUrl\":" + quote_json(url) + "}",
              200);
    return;
  }
  send_json(res, "{\"ok\":true,\"restartUrl\":" + quote_json(url) + "}", 200);
  // The response is only filled in so far and goes out after this handler returns. The link must
  // therefore return promptly, as the default detached thread does, or the page would not get its
  // restartUrl.
  links.start_restart();
}
