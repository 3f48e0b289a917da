#include "app/updater.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/crypto.h"
#include "core/json.h"

namespace tq::updater {

namespace {

std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> public_key(std::string_view pubkey_base64) {
  auto raw = crypto::base64_decode(pubkey_base64);
  if (!raw || raw->size() != 32) return fail("updater public key is not a base64 Ed25519 key");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  if (!key) return fail("updater public key is not a base64 Ed25519 key");
  return key;
}

}  // namespace

Settings resolve(const config::UpdaterConfig& built_in, const SettingLookup& setting) {
  Settings s;
  if (!built_in.endpoints.empty()) s.endpoint = built_in.endpoints.front();
  s.pubkey = built_in.pubkey;
  if (setting) {
    if (auto v = setting(kEndpointSetting); v && !v->empty()) s.endpoint = *v;
    if (auto v = setting(kPubkeySetting); v && !v->empty()) s.pubkey = *v;
  }
  if (auto v = env(kEndpointEnv)) s.endpoint = *v;
  if (auto v = env(kPubkeyEnv)) s.pubkey = *v;
  return s;
}

Status validate(const Settings& settings) {
  if (!settings.endpoint.empty() && !settings.endpoint.starts_with("https://")) {
    return fail(fmt::format("updater endpoint must be an https address: {}", settings.endpoint));
  }
  if (!settings.pubkey.empty()) TQ_TRY(public_key(settings.pubkey));
  return {};
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(fmt::format("invalid update manifest: {}", value.error()));
  Manifest m;
  for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"url", &m.url},
                            std::pair{"signature", &m.signature}}) {
    if (!value->is_object() || !value->contains(key) || !(*value)[key].is_string()) {
      return fail(fmt::format("invalid update manifest: missing field `{}`", key));
    }
    *field = (*value)[key].get<std::string>();
  }
  return m;
}

Result<std::optional<Manifest>> check(const Settings& settings, std::string_view current_version,
                                      const Fetch& fetch) {
  if (!settings.configured()) return fail("updater is not configured: no release feed or public key");
  TQ_CHECK(validate(settings));
  std::string body = TQ_TRY(fetch(settings.endpoint));
  Manifest manifest = TQ_TRY(parse_manifest(body));
  auto latest = TQ_TRY(config::parse_version(manifest.version));
  auto current = TQ_TRY(config::parse_version(current_version));
  if (latest <= current) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(manifest));
}

Status verify_update(const Settings& settings, const Manifest& manifest, std::string_view bytes) {
  if (!settings.configured()) return fail("updater is not configured: no release feed or public key");
  return verify_signature(settings.pubkey, bytes, manifest.signature);
}

Status verify_signature(std::string_view pubkey_base64, std::string_view data,
                        std::string_view signature_base64) {
  auto key = TQ_TRY(public_key(pubkey_base64));
  auto signature = crypto::base64_decode(signature_base64);
  if (!signature || signature->size() != 64) return fail("update signature is malformed");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("update signature check failed to start");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                            signature->size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (ok != 1) return fail("update signature does not verify");
  return {};
}

}  // namespace tq::updater
