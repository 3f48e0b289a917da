#pragma once

// The self-updater: checks a release feed for a newer version and verifies a downloaded update
// with Ed25519 before anything installs it. It does nothing unless both a feed address and a
// public key are configured (by setting or environment); no key ships with the build.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "core/result.h"

namespace tq::updater {

// Environment variables that configure the updater; the settings keys of the same meaning are
// "updater.endpoint" and "updater.pubkey".
inline constexpr std::string_view kEndpointEnv = "TARNQUIVER_UPDATER_ENDPOINT";
inline constexpr std::string_view kPubkeyEnv = "TARNQUIVER_UPDATER_PUBKEY";
inline constexpr std::string_view kEndpointSetting = "updater.endpoint";
inline constexpr std::string_view kPubkeySetting = "updater.pubkey";

struct Settings {
  std::string endpoint;  // an https address of latest.json
  std::string pubkey;    // base64 of the 32-byte Ed25519 public key
  bool configured() const { return !endpoint.empty() && !pubkey.empty(); }
};

using SettingLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The environment wins over settings, settings over the build's record (empty).
Settings resolve(const config::UpdaterConfig& built_in, const SettingLookup& setting);

// Registration of the plug-in at start-up: refuses a feed that is not https and a key that is
// not an Ed25519 public key. An absent feed or key is not an error; the updater then stays idle.
Status validate(const Settings& settings);

// The feed's latest.json: {"version", "url", "signature"} (signature: base64 of the Ed25519
// signature over the update's bytes).
struct Manifest {
  std::string version;
  std::string url;
  std::string signature;
};
Result<Manifest> parse_manifest(std::string_view text);

using Fetch = std::function<Result<std::string>(const std::string& url)>;

// The newer release, nothing when up to date; an error when no feed and key are configured.
Result<std::optional<Manifest>> check(const Settings& settings, std::string_view current_version,
                                      const Fetch& fetch);

// Refuses unless a key is configured and the signature over the bytes verifies.
Status verify_update(const Settings& settings, const Manifest& manifest, std::string_view bytes);

Status verify_signature(std::string_view pubkey_base64, std::string_view data,
                        std::string_view signature_base64);

}  // namespace tq::updater
