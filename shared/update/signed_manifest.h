#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared/json/json_value.h"

// What the update feature believes and offers: the program's identity, the signed
// envelope around the manifest, the manifest, and the offer for one product.

struct ProductInfo {
  std::string product;       // "renderer" or "server"
  std::string version;       // the program's own version
  std::string updater_path;  // the installed updater
  std::string web_base;      // "https://" and the host of the update service, no trailing "/"
  uint8_t signing_key[64] = {};  // P-256 public key, X then Y; all zero verifies nothing
  std::string ca_file;       // trusted CAs of the update service; empty: the system's
};

struct InstallerEntry {
  std::string suite;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
};

struct UpdateManifest {
  bool valid = false;
  std::string suite, date, notes, notes_url;
  std::map<std::string, std::string> products;
  std::vector<std::string> changed;
  InstallerEntry installer;
  InstallerEntry previous;
};

struct UpdateOffer {
  bool available = false;
  std::string version;
  std::string suite, date, notes, notes_url;
  std::vector<std::string> changed;
};

// True when the DER signature (a SEQUENCE of the INTEGERs r and s) is a valid ECDSA P-256
// signature of SHA-256(data) for the key.
bool verify_p256_signature(const uint8_t public_key[64], const std::string& data, const std::string& der);
// The payload bytes of an envelope {"payload":<Base64>,"sig":<Base64 DER>} whose signature
// verifies; false otherwise.
bool open_signed_envelope(const uint8_t public_key[64], const std::string& envelope, std::string& payload);

void read_installer_entry(const JsonValue* value, InstallerEntry& entry);
// Fills a freshly made manifest; returns its `valid`.
bool parse_update_manifest(const std::string& text, UpdateManifest& manifest);

// 1 when a is newer, -1 when older, 0 when equal; parts split at "." count their digits.
int compare_versions(const std::string& a, const std::string& b);
UpdateOffer compute_update_offer(const ProductInfo& info, const UpdateManifest& manifest);

// A suite or file name that may go into a file name or an argument: 1 to 64 of
// A-Z a-z 0-9 . _ - and no "..".
bool is_plain_name(const std::string& name);
