/*
 * Posts JSON to the update service and turns the answer into a usable value or an error text.
 * startup_check_in calls post_web_api, which calls https_post_json, and each layer adds its
 * checks: transport and size, then JSON and HTTP status, then the manifest. A manifest reaches the
 * result only after its signature and its content both pass.
 */
#include "shared/update/web_client.h"

#include "shared/log/process_log.h"

bool crack_https_url(const std::string& url, platform::HttpsUrl& parts) {
  return platform::split_https_url(url, parts);
}

HttpsReply https_post_json(const std::string& url, const std::string& json, const std::string& ca_file) {
  HttpsReply reply;
  platform::HttpsUrl parts;
  if (!crack_https_url(url, parts)) {
    reply.error = "invalid or non-https URL";
    return reply;
  }
  platform::HttpsRequest req;
  req.url = url;
  req.verb = "POST";
  // The request holds a pointer, not a copy; json stays alive because this call blocks until the
  // exchange is over.
  req.body = &json;
  req.user_agent = kUpdateUserAgent;
  req.ca_file = ca_file;
  bool too_large = false;
  platform::HttpsResult r = https_exchange(
      req, [&](int status) { reply.status = status; return true; },
      [&](const char* data, size_t size) {
        // Tested before appending, so the body never grows past the limit: exactly 2097152 bytes
        // still fit, one more does not.
        if (reply.body.size() + size > kMaxUpdateReplyBytes) {
          too_large = true;
          return false;
        }
        reply.body.append(data, size);
        return true;
      });
  // The size test comes first so that its text wins over whatever failure the stopped exchange
  // reports.
  if (too_large) reply.error = "reply too large";
  else if (r.failed != platform::HttpsStep::kNone) reply.error = platform::https_error_text(r, "the update service");
  return reply;
}

JsonValue post_web_api(const ProductInfo& info, const std::string& call, const std::string& json,
                       std::string& error) {
  HttpsReply reply = https_post_json(info.web_base + "/wp-json/orvaneaudio/v1/" + call, json, info.ca_file);
  if (!reply.error.empty()) {
    error = reply.error;
    return JsonValue{};
  }
  JsonValue root;
  if (!json_parse(reply.body, root) || !root.is_object()) {
    error = "unexpected reply from the Orvane Audio website (HTTP " + std::to_string(reply.status) + ")";
    return JsonValue{};
  }
  if (reply.status != 200 && json_get_string(root, "message").empty())
    error = "Orvane Audio website: HTTP " + std::to_string(reply.status);
  return root;
}

CheckInResult startup_check_in(const ProductInfo& info) {
  CheckInResult result;
  std::string body = "{\"product\":" + json_write_string(info.product) +
                     ",\"version\":" + json_write_string(info.version) + "}";
  JsonValue reply = post_web_api(info, "startup", body, result.error);
  // Without an object, post_web_api has already set the error. An object can come with an error
  // too and is still searched for a manifest.
  if (!reply.is_object()) return result;
  const JsonValue* member = json_find_member(reply, "manifest_file");
  std::string envelope = json_get_string(reply, "manifest_file");
  // Three cases: no manifest_file is a normal answer, one that reads as empty text is refused, and
  // the rest goes on to verification.
  if (member && envelope.empty()) {
    if (log_enabled()) log_line(kLogWarn, "update", "update manifest refused: it is not a signed envelope");
    if (result.error.empty()) result.error = kUnverifiedManifestText;
  } else if (member) {
    std::string payload;
    UpdateManifest manifest;
    // The signature is checked before parsing, so the manifest parser sees only signed text.
    if (!open_signed_envelope(info.signing_key, envelope, payload)) {
      if (log_enabled()) log_line(kLogWarn, "update", "update manifest refused: its signature does not verify");
    } else if (!parse_update_manifest(payload, manifest)) {
      if (log_enabled()) log_line(kLogWarn, "update", "update manifest refused: it is not a valid manifest");
    } else {
      result.manifest = std::move(manifest);
    }
    if (!result.manifest.valid && result.error.empty()) result.error = kUnverifiedManifestText;
  }
  result.ok = result.error.empty();
  return result;
}
