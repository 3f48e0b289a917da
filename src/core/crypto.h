#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::crypto {

// SHA-256 digest as 64 lower-case hexadecimal digits; an empty input is valid.
std::string sha256_hex(std::string_view bytes);
// The raw 32-byte digest.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// Streaming SHA-256 for inputs too large to hold at once (files, downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the digest; the hasher starts afresh afterwards.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

std::string hex_lower(std::string_view bytes);

// Standard alphabet, always padded with "=".
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, canonical "=" padding, zero trailing bits, no whitespace.
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), never padded.
std::string base64url_encode(std::string_view bytes);
// Strict: URL-safe alphabet, no "=" at all, zero trailing bits.
Result<std::string> base64url_decode(std::string_view text);

// Bytes from the operating system's secure random source.
Result<std::string> random_bytes(std::size_t n);
// nbytes random bytes as 2 * nbytes lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t nbytes);
// A random version-4 UUID in lower-case canonical form (8-4-4-4-12).
Result<std::string> uuid_v4();
// The version-4 UUID text built from 16 given bytes (version and variant bits are forced).
std::string uuid_v4_from(const std::array<std::uint8_t, 16>& bytes);

// Equality whose running time does not depend on where the inputs differ (secret comparison).
bool constant_time_equal(std::string_view a, std::string_view b);
// The same for two digests already taken.
bool digests_equal(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b);

// HMAC-SHA-256 of `message` under `key`.
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);

enum class Ed25519Check { verified, bad_key, cannot_start, mismatch };
// Checks an Ed25519 signature over `message` with a raw 32-byte public key.
Ed25519Check ed25519_verify(std::string_view raw_public_key, std::string_view message,
                            std::string_view signature);

// Loads the cryptography library now, if it is not yet; the other functions load it at their
// first call and end the process if it cannot be loaded, as a missing library did at start.
Status load_library();

}  // namespace tq::crypto
