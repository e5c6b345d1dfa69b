#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/update/signed_manifest.h"
#include "tests/support/update_signing.h"

namespace {

using testsupport::TestSigner;

const std::string kGoodManifest =
    R"({"suite":"1.4.0","date":"2026-12-01","notes":"n","notes_url":"https://x/n",)"
    R"("products":{"renderer":"0.5.10","server":"0.3.7"},"changed":["a",3,"b"],)"
    R"("installer":{"suite":"1.4.0","url":"https://x/s.bin","sha256":")" +
    std::string(64, 'a') + R"(","size":1234}})";

// The DER of a signature with r given a leading zero byte more than it needs.
std::string with_padded_r(const std::string& der) {
  // 30 L 02 Lr r.. 02 Ls s..
  size_t lr = static_cast<uint8_t>(der[3]);
  std::string r = der.substr(4, lr), rest = der.substr(4 + lr);
  std::string padded_r = std::string(1, '\0') + r;
  std::string body = std::string("\x02", 1) + static_cast<char>(padded_r.size()) + padded_r + rest;
  return std::string("\x30", 1) + static_cast<char>(body.size()) + body;
}

TEST(SignedEnvelope, OnlyTheMakersSignatureOverTheExactPayloadOpens) {
  TestSigner signer;
  ASSERT_TRUE(signer.ok()) << "openssl is needed";
  std::string payload = kGoodManifest;
  std::string der = signer.sign(payload);
  std::string out;
  ASSERT_TRUE(open_signed_envelope(signer.public_key, signer.envelope(payload), out));
  EXPECT_EQ(out, payload);

  std::string altered = payload;
  altered[10] ^= 1;
  std::string trailing = der + std::string("\0", 1);
  uint8_t zero[64] = {};
  uint8_t other[64];
  std::memcpy(other, signer.public_key, 64);
  other[63] ^= 1;  // no longer a point of the curve

  EXPECT_FALSE(open_signed_envelope(signer.public_key, signer.envelope(altered, &der), out)) << "altered";
  EXPECT_FALSE(open_signed_envelope(signer.public_key, signer.envelope(payload, &trailing), out)) << "trailing";
  EXPECT_FALSE(open_signed_envelope(zero, signer.envelope(payload), out)) << "zero key";
  EXPECT_FALSE(open_signed_envelope(other, signer.envelope(payload), out)) << "other key";
  EXPECT_FALSE(open_signed_envelope(signer.public_key, "{\"payload\":\"\",\"sig\":\"\"}", out));
  EXPECT_FALSE(open_signed_envelope(signer.public_key, "[]", out));
  EXPECT_FALSE(open_signed_envelope(signer.public_key, "{\"payload\":\"*\",\"sig\":\"AA==\"}", out));

  // r written with one more leading zero than DER needs still verifies.
  std::string padded = with_padded_r(der);
  EXPECT_TRUE(verify_p256_signature(signer.public_key, payload, padded));
  EXPECT_TRUE(open_signed_envelope(signer.public_key, signer.envelope(payload, &padded), out));
}

TEST(SignedEnvelope, MalformedDerIsRefusedBeforeTheCheck) {
  TestSigner signer;
  ASSERT_TRUE(signer.ok());
  std::string der = signer.sign("x");
  std::string long_r = "\x30\x26\x02\x21\x01" + std::string(32, '\x01') + "\x02\x01\x01";
  std::string cases[] = {
      "", "\x30", std::string("\x31", 1) + der.substr(1), der.substr(0, der.size() - 1),
      std::string("\x30\x06\x02\x00\x02\x01\x01\x00", 8), long_r, std::string("\x30\x82\x00\x00", 4),
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_p256_signature(signer.public_key, "x", c));
  EXPECT_TRUE(verify_p256_signature(signer.public_key, "x", der));
}

TEST(UpdateManifest, ValidityAndFields) {
  UpdateManifest m;
  ASSERT_TRUE(parse_update_manifest(kGoodManifest, m));
  EXPECT_EQ(m.changed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.products.at("renderer"), "0.5.10");
  EXPECT_EQ(m.installer.size, 1234u);

  auto with_installer = [](const std::string& installer, const std::string& extra = "") {
    return R"({"suite":"1.4.0","date":"d","products":{"renderer":"0.5.10"},"installer":)" + installer + extra + "}";
  };
  const std::string h64(64, 'a');
  struct Case {
    std::string text;
    bool valid;
    const char* why;
  } cases[] = {
      {with_installer(R"({"url":"u","sha256":")" + std::string(63, 'a') + R"(","size":1})"), false, "63"},
      {with_installer(R"({"url":"u","sha256":")" + std::string(65, 'a') + R"(","size":1})"), false, "65"},
      {with_installer(R"({"url":"u","sha256":")" + std::string(64, 'A') + R"(","size":1})"), true, "upper"},
      {with_installer(R"({"url":"u","sha256":")" + h64 + R"("})"), false, "size missing"},
      {with_installer(R"({"url":"u","sha256":")" + h64 + R"(","size":0})"), false, "size 0"},
      {with_installer(R"({"url":"u","sha256":")" + h64 + R"(","size":"12"})"), false, "size string"},
      {with_installer(R"({"url":"u","sha256":")" + h64 + R"(","size":-5})"), false, "size negative"},
      {with_installer(R"({"sha256":")" + h64 + R"(","size":1})"), false, "no url"},
      {with_installer(R"({"url":"u","sha256":")" + h64 + R"(","size":1})", R"(,"previous":{"url":"p"})"), true,
       "previous partial"},
      {R"({"date":"d","installer":{"url":"u","sha256":")" + h64 + R"(","size":1}})", false, "no suite"},
      {"[1]", false, "array"},
  };
  for (const auto& c : cases) {
    UpdateManifest mm;
    EXPECT_EQ(parse_update_manifest(c.text, mm), c.valid) << c.why;
    EXPECT_EQ(mm.valid, c.valid) << c.why;
  }
}

TEST(UpdateOffer, NewerVersionOfTheOwnProductOnly) {
  ProductInfo info;
  info.product = "renderer";
  info.version = "0.5.9";
  auto manifest_with = [](const std::string& products) {
    UpdateManifest m;
    parse_update_manifest(R"({"suite":"s","date":"d","products":)" + products +
                              R"(,"installer":{"url":"u","sha256":")" + std::string(64, 'a') + R"(","size":1}})",
                          m);
    return m;
  };
  struct Case {
    std::string products;
    bool available;
  } cases[] = {
      {R"({"renderer":"0.5.10"})", true}, {R"({"renderer":"0.5.9"})", false}, {R"({"renderer":5})", false},
      {R"({"Renderer":"9"})", false},     {"5", false},                       {R"({"renderer":"1","renderer":"0.1"})", false},
  };
  for (const auto& c : cases) {
    UpdateOffer o = compute_update_offer(info, manifest_with(c.products));
    EXPECT_EQ(o.available, c.available) << c.products;
    if (o.available) {
      EXPECT_EQ(o.version, "0.5.10");
    }
  }
  UpdateManifest invalid;
  EXPECT_FALSE(compute_update_offer(info, invalid).available);
}

TEST(Versions, CompareByNumericParts) {
  struct Case {
    const char *a, *b;
    int result;
  } cases[] = {{"0.5.10", "0.5.9", 1}, {"1.0", "1.0.0", 0}, {"1.10", "1.9", 1}, {"", "0", 0},
               {"1..2", "1.0.2", 0},   {"2b", "2", 0},      {"r7", "6", 1},     {"0.5.9", "0.6.0", -1},
               {"4294967296", "0", 0}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(PlainNames, OnlySafeFileNameCharacters) {
  for (const char* ok : {"1.4.0", "suite_2-b", "a"}) EXPECT_TRUE(is_plain_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "../x", "a b", "a/b", "a\"b", "..", "x..y", "a;b", std::string(65, 'a')})
    EXPECT_FALSE(is_plain_name(bad)) << bad;
}

}  // namespace
