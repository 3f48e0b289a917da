#include "core/crypto.h"

#include <new>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tq::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Fetched once and kept for the life of the process: initialising a context from
// `EVP_sha256()` fetches the implementation again under the library's global lock each time.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* new_sha256_ctx() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest calls fail only when OpenSSL cannot allocate; treat that like any allocation.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes text that carries no padding; a final partial group must have zero leftover bits so
// that every byte string has exactly one accepted encoding.
Result<std::string> decode_unpadded(std::string_view text, const char* alphabet, std::string_view name) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[std::uint8_t(alphabet[i])] = i;

  if (text.size() % 4 == 1) return fail(fmt::format("invalid {} length", name));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = value[std::uint8_t(text[i])];
    if (v < 0) return fail(fmt::format("invalid {} character at offset {}", name, i));
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return fail(fmt::format("invalid {} trailing bits", name));
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  // One-shot digests run per request (the bearer check), so they skip the streaming hasher's
  // context allocation and its re-initialisation after the final block.
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, sha256_md(), nullptr) != 1 ||
      len != digest.size())
    throw std::bad_alloc();
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Sha256::Sha256() : ctx_(new_sha256_ctx()) {}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    throw std::bad_alloc();
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(ctx, digest.data(), &len) != 1 || len != digest.size() ||
      EVP_DigestInit_ex(ctx, sha256_md(), nullptr) != 1)
    throw std::bad_alloc();
  return digest;
}

std::string Sha256::finish_hex() {
  auto digest = finish();
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    out += kHexDigits[std::uint8_t(c) >> 4];
    out += kHexDigits[std::uint8_t(c) & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid base64 length");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // Any "=" left after the (at most two) trailing ones is refused as a bad character.
  return decode_unpadded(text.substr(0, text.size() - pad), kStdAlphabet, "base64");
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

Result<std::string> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlAlphabet, "base64url");
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  constexpr std::size_t kChunk = 1 << 20;  // RAND_bytes takes an int length
  for (std::size_t done = 0; done < n; done += kChunk) {
    if (RAND_bytes(data + done, int(std::min(kChunk, n - done))) != 1)
      return fail("secure random source unavailable");
  }
  return out;
}

Result<std::string> random_hex(std::size_t nbytes) {
  std::string bytes = TQ_TRY(random_bytes(nbytes));
  return hex_lower(bytes);
}

Result<std::string> uuid_v4() {
  std::string raw = TQ_TRY(random_bytes(16));
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = std::uint8_t(raw[i]);
  return uuid_v4_from(bytes);
}

std::string uuid_v4_from(const std::array<std::uint8_t, 16>& bytes) {
  auto b = bytes;
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20, 12));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of the contents and of where a length differs.
  auto da = sha256(a);
  auto db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace tq::crypto
