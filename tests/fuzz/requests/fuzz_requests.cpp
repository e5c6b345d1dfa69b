// Fuzz entry for what peers on the network send and the programs parse: the first byte
// picks the parser, the rest is the text. Each result is checked for what its callers
// take for granted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "renderer/services/didl_lite.h"
#include "server/upnp/byte_ranges.h"
#include "server/upnp/cds_gena.h"
#include "server/upnp/object_ids.h"
#include "server/upnp/search_action.h"
#include "server/upnp/xml_reader.h"
#include "shared/net/net_client.h"
#include "shared/json/json_value.h"
#include "shared/update/signed_manifest.h"
#include "shared/update/web_client.h"
#include "shared/upnp/gena.h"
#include "shared/xml/xml_text.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

void ranges(const std::string& text) {
  if (text.size() < 8) return;
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(text[i]);
  length >>= static_cast<uint8_t>(text[0]) & 63;  // small lengths too
  const RangePlan plan = plan_byte_ranges(text.substr(8), length);
  if (plan.answer != RangeAnswer::kPartial) return;
  // The sender slices the file by these: every range lies inside the content.
  require(!plan.ranges.empty() && plan.ranges.size() <= kMaxByteRanges);
  for (const ByteRange& r : plan.ranges) require(r.first <= r.last && r.last < length);
  planned_bytes(plan, length);
}

void xml(const std::string& text) {
  std::unique_ptr<XmlElement> root = xml_parse_document(text);
  if (root) {
    std::vector<const XmlElement*> all;
    xml_find_all(*root, "res", all);
    xml_child_text(*root, "Result");
  }
}

// What the update service sends: a reply, an envelope, a manifest, an URL in it.
void update_texts(const std::string& text) {
  JsonValue v;
  json_parse(text, v);
  UpdateManifest m;
  if (parse_update_manifest(text, m)) require(m.installer.sha256.size() == 64 && m.installer.size != 0);
  static const uint8_t key[64] = {1};
  std::string payload;
  open_signed_envelope(key, text, payload);
  verify_p256_signature(key, "x", text);
  platform::HttpsUrl parts;
  if (crack_https_url(text, parts)) require(!parts.host.empty() && !parts.path.empty() && parts.path[0] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0:
      ranges(text);
      break;
    case 1:
      xml(text);
      break;
    case 2:
      parse_search_criteria(text);
      break;
    case 3:
      parse_soap_args(text);
      xml_unescape(text);
      xml_attribute(text, "protocolInfo");
      xml_element_text(text, "InstanceID");
      break;
    case 4:
      parse_didl_metadata(text, "http://10.0.0.1/a.flac");
      break;
    case 5: {
      std::string host, path;
      int32_t port = 0;
      if (parse_http_url(text, host, port, path)) require(port >= 0 && port <= 65535);
      gena_callback_problem(text, "10.0.0.2");
      gena_service_from_path(text);
      uint64_t id = 0;
      parse_hex_id(text, id);
      break;
    }
    case 6:
      update_texts(text);
      break;
  }
  return 0;
}
