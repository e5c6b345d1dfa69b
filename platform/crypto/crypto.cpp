/*
 * Wraps the OpenSSL library for three jobs: SHA-256 hashing, ECDSA signature checks on P-256 and
 * Base64 decoding. A streamed hash goes from sha256_new through its updates to one finish and then
 * a free; sha256_digest walks that path for a single buffer. A signature check turns raw
 * coordinates into a validated key, packs r and s into the encoding the library reads, and lets it
 * compare them with the digest. Failures come back only as false or null, without a reason.
 */
#include "platform/crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

namespace platform {

struct Sha256 {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256* sha256_new() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return new Sha256{ctx};
}

bool sha256_update(Sha256* hash, const void* data, size_t size) {
  if (!hash) return false;
  return EVP_DigestUpdate(hash->ctx, data, size) == 1;
}

// Finishing ends the stream: the context takes no more updates afterwards, but it still has to go
// to sha256_free.
bool sha256_finish(Sha256* hash, uint8_t digest[32]) {
  if (!hash) return false;
  unsigned int len = 0;
  return EVP_DigestFinal_ex(hash->ctx, digest, &len) == 1 && len == 32;
}

void sha256_free(Sha256* hash) {
  if (!hash) return;
  EVP_MD_CTX_free(hash->ctx);
  delete hash;
}

bool sha256_digest(const void* data, size_t size, uint8_t digest[32]) {
  Sha256* h = sha256_new();
  // A null hash needs no test of its own here: the update returns false for it, the && then skips
  // the finish, and the free ignores it.
  bool ok = sha256_update(h, data, size) && sha256_finish(h, digest);
  sha256_free(h);
  return ok;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> p256_public_key(const uint8_t xy[64]) {
  // One marker byte, then X and Y: 1 + 64 = 65 bytes, so xy[0] lands in point[1] and xy[63] in
  // point[64].
  uint8_t point[65];
  point[0] = 0x04;  // uncompressed
  for (int i = 0; i < 64; ++i) point[i + 1] = xy[i];
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  OSSL_PARAM* params = nullptr;
  // params stays null when either push fails, so the single test after the builder is freed covers
  // each of these steps.
  if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1)
    params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1)
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  std::unique_ptr<EVP_PKEY, PkeyFree> owned(key);
  if (!owned) return nullptr;
  // fromdata takes the point as given; a point off the curve must not count as a key.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

}  // namespace

bool p256_verify_digest(const uint8_t public_xy[64], const uint8_t digest[32], const uint8_t r[32],
                        const uint8_t s[32]) {
  auto key = p256_public_key(public_xy);
  if (!key) return false;
  // The library takes the signature as DER; build it from r and s ourselves.
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return false;
  BIGNUM* br = BN_bin2bn(r, 32, nullptr);
  BIGNUM* bs = BN_bin2bn(s, 32, nullptr);
  // ECDSA_SIG_set0 takes over both numbers only when it succeeds. Before that they must be freed
  // separately; afterwards ECDSA_SIG_free releases them along with sig.
  if (!br || !bs || ECDSA_SIG_set0(sig, br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(sig);
    return false;
  }
  // A null der makes the encoder allocate the buffer, which is why OPENSSL_free must release it.
  // The length varies by signature, because DER integers drop leading zero bytes and gain one when
  // the top bit is set.
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  bool ok = false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1)
    ok = EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), digest, 32) == 1;
  OPENSSL_free(der);
  return ok;
}

bool base64_decode(const std::string& input, std::string& bytes) {
  bytes.clear();
  // Line breaks and blanks between the characters are allowed, as wrapped Base64 has them.
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') text += c;
  // Four characters carry three bytes, so any other length is refused. This also guarantees that
  // the second-last character read below exists.
  if (text.empty() || text.size() % 4 != 0) return false;
  // "TWE=" gives a pad of 1 and "TQ==" a pad of 2. "TQ=A" also gives 1, but the loop below then
  // covers the first three characters, meets the "=" and refuses the text.
  size_t pad = 0;
  if (text[text.size() - 1] == '=') ++pad;
  if (text[text.size() - 2] == '=') ++pad;
  // EVP_DecodeBlock skips blanks at the ends and never checks the padding's place.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/';
    if (!ok) return false;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The decoder counts padding as zero bytes: "TWE=" yields n = 3, and taking off the pad of 1
  // leaves the two real bytes.
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  out.resize(static_cast<size_t>(n) - pad);
  bytes = std::move(out);
  return true;
}

}  // namespace platform
