#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Hashes, signature checks and Base64 over the system's crypto library.
namespace platform {

// A streamed SHA-256. Null when the hash cannot be made.
struct Sha256;
Sha256* sha256_new();
// False when there is no hash or the library refused.
bool sha256_update(Sha256* hash, const void* data, size_t size);
bool sha256_finish(Sha256* hash, uint8_t digest[32]);
void sha256_free(Sha256* hash);
// One call over a whole buffer; false when the library refused.
bool sha256_digest(const void* data, size_t size, uint8_t digest[32]);

// ECDSA on P-256: true when r and s (32 bytes each, big-endian) sign the 32-byte digest for
// the public key X then Y (32 bytes each, big-endian). False for a key that is not a point
// of the curve.
bool p256_verify_digest(const uint8_t public_xy[64], const uint8_t digest[32], const uint8_t r[32],
                        const uint8_t s[32]);

// Standard Base64 with "=" padding; blanks and line breaks between characters are skipped.
// False when nothing is left or the text is not Base64.
bool base64_decode(const std::string& text, std::string& bytes);

}  // namespace platform
