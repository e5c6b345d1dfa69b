/*
 * Checks the signature on an update envelope, reads the manifest and decides whether it holds a
 * newer version of one product. The signature covers the decoded payload bytes, so
 * open_signed_envelope has to come first and its payload goes to parse_update_manifest, which
 * checks no signature itself. compute_update_offer then looks up the running product in a manifest
 * marked valid and compares versions. The functions share no state; results go into the caller's
 * objects.
 */
#include "shared/update/signed_manifest.h"

#include <cmath>
#include <cstring>

#include "platform/crypto/crypto.h"

namespace {

// One DER INTEGER at `pos`, right-aligned into 32 bytes after its leading zeros.
bool read_der_integer(const std::string& der, size_t& pos, uint8_t out[32]) {
  // Tag and length byte must both be present. After this check pos is at most der.size() - 2, so
  // the subtraction below cannot wrap.
  if (pos + 2 > der.size() || static_cast<uint8_t>(der[pos]) != 0x02) return false;
  size_t len = static_cast<uint8_t>(der[pos + 1]);
  pos += 2;
  if (len == 0 || len > der.size() - pos) return false;
  size_t start = pos, end = pos + len;
  pos = end;
  while (start < end && der[start] == '\0') ++start;
  size_t n = end - start;
  // DER puts a zero byte before a number whose top bit is set: a 32-byte r starting with 0x80
  // arrives as 33 bytes, and dropping the zero brings it back to 32. A shorter number is padded
  // with zeros on the left.
  if (n > 32) return false;
  std::memset(out, 0, 32);
  std::memcpy(out + (32 - n), der.data() + start, n);
  return true;
}

}  // namespace

bool verify_p256_signature(const uint8_t public_key[64], const std::string& data, const std::string& der) {
  bool any = false;
  for (int i = 0; i < 64; ++i) any = any || public_key[i] != 0;
  if (!any) return false;
  if (der.size() < 2 || static_cast<uint8_t>(der[0]) != 0x30) return false;
  size_t header = 2;
  size_t len = static_cast<uint8_t>(der[1]);
  // Lengths below 0x80 stand in the byte itself; 0x81 means that one more byte holds the length.
  // Two 33-byte integers with their headers take 70 bytes, so longer length forms are refused.
  if (len >= 0x80) {
    if (len != 0x81 || der.size() < 3) return false;
    len = static_cast<uint8_t>(der[2]);
    header = 3;
  }
  // The SEQUENCE must fill the text exactly, and the check after the two integers does the same
  // inside it, so no extra bytes can follow a signature.
  if (header + len != der.size()) return false;
  uint8_t r[32], s[32];
  size_t pos = header;
  if (!read_der_integer(der, pos, r) || !read_der_integer(der, pos, s)) return false;
  if (pos != der.size()) return false;
  uint8_t digest[32];
  if (!platform::sha256_digest(data.data(), data.size(), digest)) return false;
  return platform::p256_verify_digest(public_key, digest, r, s);
}

bool open_signed_envelope(const uint8_t public_key[64], const std::string& envelope, std::string& payload) {
  JsonValue root;
  if (!json_parse(envelope, root) || !root.is_object()) return false;
  std::string bytes, sig;
  if (!platform::base64_decode(json_get_string(root, "payload"), bytes)) return false;
  if (!platform::base64_decode(json_get_string(root, "sig"), sig)) return false;
  if (!verify_p256_signature(public_key, bytes, sig)) return false;
  // Assigned after the signature has verified; on a false return the caller's payload is
  // unchanged.
  payload = std::move(bytes);
  return true;
}

// A missing or non-object value leaves the entry untouched. Its size then stays 0, which
// parse_update_manifest and previous_usable treat as unusable.
void read_installer_entry(const JsonValue* value, InstallerEntry& entry) {
  if (!value || !value->is_object()) return;
  entry.suite = json_get_string(*value, "suite");
  entry.url = json_get_string(*value, "url");
  entry.sha256 = json_get_string(*value, "sha256");
  double size = json_get_number(*value, "size", 0);
  // Negative, not-a-number and out-of-range sizes read as 0, which no manifest may carry.
  entry.size = std::isfinite(size) && size >= 1 && size < 18446744073709551616.0 ? static_cast<uint64_t>(size) : 0;
}

bool parse_update_manifest(const std::string& text, UpdateManifest& manifest) {
  JsonValue root;
  if (!json_parse(text, root) || !root.is_object()) return false;
  manifest.suite = json_get_string(root, "suite");
  manifest.date = json_get_string(root, "date");
  manifest.notes = json_get_string(root, "notes");
  manifest.notes_url = json_get_string(root, "notes_url");
  // Members that are not strings are skipped without failing the manifest, so a product may be
  // absent from a valid one.
  if (const JsonValue* products = json_find_member(root, "products"); products && products->is_object())
    for (const auto& m : products->members)
      if (m.value.is_string()) manifest.products[m.key] = m.value.string;
  if (const JsonValue* changed = json_find_member(root, "changed"); changed && changed->is_array())
    for (const auto& e : changed->elements)
      if (e.is_string()) manifest.changed.push_back(e.string);
  read_installer_entry(json_find_member(root, "installer"), manifest.installer);
  read_installer_entry(json_find_member(root, "previous"), manifest.previous);
  // Just the length of the hash text is tested here; its content is settled when the download's
  // digest is compared with it. A missing previous installer does not make the manifest invalid.
  manifest.valid = !manifest.suite.empty() && !manifest.date.empty() && !manifest.installer.url.empty() &&
                   manifest.installer.sha256.size() == 64 && manifest.installer.size != 0;
  return manifest.valid;
}

namespace {

// "1.10.2" gives 1, 10, 2, so 1.10 ranks above 1.9. Characters other than digits and dots are
// skipped: "1.2b3" gives 1, 23. An empty text gives a single 0.
std::vector<uint32_t> version_parts(const std::string& v) {
  std::vector<uint32_t> parts;
  uint32_t value = 0;
  for (char c : v) {
    if (c == '.') {
      parts.push_back(value);
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10u + static_cast<uint32_t>(c - '0');
    }
  }
  parts.push_back(value);
  return parts;
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  auto pa = version_parts(a), pb = version_parts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so "1.2" equals "1.2.0" and is older than "1.2.1".
    uint32_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

UpdateOffer compute_update_offer(const ProductInfo& info, const UpdateManifest& manifest) {
  UpdateOffer offer;
  if (!manifest.valid) return offer;
  auto it = manifest.products.find(info.product);
  if (it == manifest.products.end()) return offer;
  // An equal or older version in the manifest gives no offer, so a downgrade is not offered.
  if (compare_versions(it->second, info.version) <= 0) return offer;
  offer.available = true;
  offer.version = it->second;
  offer.suite = manifest.suite;
  offer.date = manifest.date;
  offer.notes = manifest.notes;
  offer.notes_url = manifest.notes_url;
  offer.changed = manifest.changed;
  return offer;
}

bool is_plain_name(const std::string& name) {
  // No slash passes the loop below, so a name joined to a folder path stays one path component.
  if (name.empty() || name.size() > 64 || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}
