#pragma once
// A signing key and signed envelopes made by the openssl tool, as the maker signs manifests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

// The tools by their usual place, whatever PATH a test has put stand-ins on.
inline const std::string kTools = "PATH=/usr/bin:/bin; ";

class TestSigner {
 public:
  TestSigner() {
    key_ = dir_.file("k.pem");
    int st = 0;
    command_output(kTools + "openssl ecparam -name prime256v1 -genkey -noout -out '" + key_ + "' 2>&1", &st);
    ok_ = st == 0;
    std::string xy = command_output(kTools + "openssl ec -in '" + key_ +
                                    "' -pubout -conv_form uncompressed -outform DER 2>/dev/null | tail -c 64");
    ok_ = ok_ && xy.size() == 64;
    for (size_t i = 0; i < 64 && i < xy.size(); ++i) public_key[i] = static_cast<uint8_t>(xy[i]);
  }
  bool ok() const { return ok_; }

  // The DER signature of the bytes.
  std::string sign(const std::string& data) const {
    std::string in = dir_.file("payload"), out = dir_.file("sig.der");
    write_text(in, data);
    command_output(kTools + "openssl dgst -sha256 -sign '" + key_ + "' -out '" + out + "' '" + in + "'");
    return read_text(out);
  }
  static std::string base64(const std::string& data) {
    TempDir d;
    write_text(d.file("b"), data);
    return command_output(kTools + "base64 -w0 '" + d.file("b") + "'");
  }
  // {"payload":..,"sig":..} around the payload, with the signature given or made here.
  std::string envelope(const std::string& payload, const std::string* der = nullptr) const {
    std::string sig = der ? *der : sign(payload);
    return "{\"payload\":\"" + base64(payload) + "\",\"sig\":\"" + base64(sig) + "\"}";
  }
  // The key as 128 hexadecimal digits.
  std::string key_hex() const {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (uint8_t b : public_key) h += d[b >> 4], h += d[b & 15];
    return h;
  }

  uint8_t public_key[64] = {};

 private:
  TempDir dir_;
  std::string key_;
  bool ok_ = false;
};

}  // namespace testsupport
