#include "core/crypto.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>
// The low-level SHA-256 calls below are marked deprecated since OpenSSL 3.0, and are kept on
// purpose (see `sha256`).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/shared_library.h"

namespace tq::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr const char* kLibrary = "libcrypto.so.3";

// libcrypto is loaded at the first digest, MAC or signature check instead of at start: mapping
// and relocating it is a fair part of a start that needs none of it (the server token comes from
// getrandom, and its digest is taken at the first authenticated request). Once loaded it stays:
// OpenSSL pins itself anyway.
struct Api {
  decltype(&::OPENSSL_init_crypto) init_crypto;
  decltype(&::EVP_MD_fetch) md_fetch;
  decltype(&::EVP_sha256) sha256_builtin;
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
  decltype(&::HMAC) hmac;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_from_raw_public;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init;
  decltype(&::EVP_DigestVerify) digest_verify;
  decltype(&::SHA256_Init) low_sha256_init;
  decltype(&::SHA256_Update) low_sha256_update;
  decltype(&::SHA256_Final) low_sha256_final;
  decltype(&::OPENSSL_cleanse) cleanse;
  // Fetched once: initialising a context from `EVP_sha256()` fetches the implementation again
  // under the library's global lock each time.
  const EVP_MD* sha256 = nullptr;
};

using Loaded = shared_library::Table<Api>;

Loaded load() {
  Loaded out;
  Api& api = out.api;
  shared_library::Binder bind(kLibrary);
  bind(api.init_crypto, "OPENSSL_init_crypto");
  bind(api.md_fetch, "EVP_MD_fetch");
  bind(api.sha256_builtin, "EVP_sha256");
  bind(api.md_ctx_new, "EVP_MD_CTX_new");
  bind(api.md_ctx_free, "EVP_MD_CTX_free");
  bind(api.digest_init, "EVP_DigestInit_ex");
  bind(api.digest_update, "EVP_DigestUpdate");
  bind(api.digest_final, "EVP_DigestFinal_ex");
  bind(api.hmac, "HMAC");
  bind(api.pkey_from_raw_public, "EVP_PKEY_new_raw_public_key");
  bind(api.pkey_free, "EVP_PKEY_free");
  bind(api.digest_verify_init, "EVP_DigestVerifyInit");
  bind(api.digest_verify, "EVP_DigestVerify");
  bind(api.low_sha256_init, "SHA256_Init");
  bind(api.low_sha256_update, "SHA256_Update");
  bind(api.low_sha256_final, "SHA256_Final");
  bind(api.cleanse, "OPENSSL_cleanse");
  out.error = bind.error();
  if (!out.error.empty()) return out;
  // No exit handler: the first use may be on any thread, and OpenSSL's clean-up at exit would
  // pull the library from under a thread still hashing while the process ends. libcurl sets
  // OpenSSL up after this (http_client loads us first), so its set-up adds none either.
  if (api.init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    out.error = fmt::format("{} failed to initialise", kLibrary);
    return out;
  }
  const EVP_MD* fetched = api.md_fetch(nullptr, "SHA2-256", nullptr);
  api.sha256 = fetched != nullptr ? fetched : api.sha256_builtin();
  return out;
}

const Loaded& loaded() { return shared_library::table<Api, load>(); }

// Every caller but `load_library` takes the library for granted, as when it was linked: without
// it the process could not have started before.
const Api& api() {
  const Loaded& library = loaded();
  if (!library.error.empty()) {
    std::fprintf(stderr, "tarnquiver: %s\n", library.error.c_str());
    std::abort();
  }
  return library.api;
}

EVP_MD_CTX* new_sha256_ctx() {
  const Api& lib = api();
  EVP_MD_CTX* ctx = lib.md_ctx_new();
  // The digest calls fail only when OpenSSL cannot allocate; treat that like any allocation.
  if (ctx == nullptr || lib.digest_init(ctx, lib.sha256, nullptr) != 1) {
    lib.md_ctx_free(ctx);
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
  // One-shot digests run per request (the bearer check), on every server thread at once. The state
  // lives on this stack: nothing is allocated and nothing is shared between threads. An EVP
  // context allocates its digest state again at every init, and a one-shot EVP_Digest makes and
  // frees a context besides, taking and dropping a reference on the shared digest object that
  // makes concurrent checks wait on one another.
  const Api& lib = api();
  SHA256_CTX state;
  std::array<std::uint8_t, 32> digest{};
  const bool done = lib.low_sha256_init(&state) == 1 &&
                    lib.low_sha256_update(&state, bytes.data(), bytes.size()) == 1 &&
                    lib.low_sha256_final(digest.data(), &state) == 1;
  // What is left of the state may hold the end of a token.
  lib.cleanse(&state, sizeof state);
  if (!done) throw std::bad_alloc();
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Sha256::Sha256() : ctx_(new_sha256_ctx()) {}

Sha256::~Sha256() { api().md_ctx_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (api().digest_update(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    throw std::bad_alloc();
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  const Api& lib = api();
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (lib.digest_final(ctx, digest.data(), &len) != 1 || len != digest.size() ||
      lib.digest_init(ctx, lib.sha256, nullptr) != 1)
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
  // The kernel's generator: blocks only until it is seeded at boot, never fails once it is.
  std::string out(n, '\0');
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("secure random source unavailable");
    }
    done += static_cast<std::size_t>(got);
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

bool digests_equal(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  // Every byte is read whatever the others hold; the empty barrier hides the running value from
  // the compiler, so it cannot stop at the first difference.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= a[i] ^ b[i];
    __asm__("" : "+r"(diff));
  }
  return diff == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Every byte of the longer is read whatever the bytes hold, so the time follows the lengths
  // only. No digest: a token check then never loads OpenSSL, whose set-up alone leaves megabytes
  // resident in a process that only compares tokens.
  const std::size_t n = std::max(a.size(), b.size());
  volatile std::uint8_t diff = a.size() != b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint8_t>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<std::uint8_t>(i < b.size() ? b[i] : 0);
    diff = diff | (x ^ y);
  }
  return diff == 0;
}

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
  const Api& lib = api();
  std::array<std::uint8_t, 32> mac{};
  unsigned int len = 0;
  if (key.size() > static_cast<std::size_t>(INT_MAX) ||
      lib.hmac(lib.sha256, key.data(), static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
               &len) == nullptr ||
      len != mac.size())
    throw std::bad_alloc();
  return mac;
}

Ed25519Check ed25519_verify(std::string_view raw_public_key, std::string_view message,
                            std::string_view signature) {
  const Api& lib = api();
  if (raw_public_key.size() != 32) return Ed25519Check::bad_key;
  std::unique_ptr<EVP_PKEY, decltype(lib.pkey_free)> key(
      lib.pkey_from_raw_public(EVP_PKEY_ED25519, nullptr,
                               reinterpret_cast<const unsigned char*>(raw_public_key.data()),
                               raw_public_key.size()),
      lib.pkey_free);
  if (!key) return Ed25519Check::bad_key;
  std::unique_ptr<EVP_MD_CTX, decltype(lib.md_ctx_free)> ctx(lib.md_ctx_new(), lib.md_ctx_free);
  if (!ctx || lib.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return Ed25519Check::cannot_start;
  }
  const int ok = lib.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return ok == 1 ? Ed25519Check::verified : Ed25519Check::mismatch;
}

Status load_library() {
  const Loaded& library = loaded();
  if (!library.error.empty()) return fail(library.error);
  return {};
}

}  // namespace tq::crypto
