#pragma once

// The self-updater: checks a release feed for a newer version and verifies a downloaded update
// with Ed25519 before anything installs it. It does nothing unless both a feed address and a
// public key are configured (by setting or environment); no key ships with the build.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "core/result.h"
#include "platform/shell.h"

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
  // Where each value came from, as the window names it in a failure's next step.
  std::string endpoint_from = std::string(kEndpointEnv);
  std::string pubkey_from = std::string(kPubkeyEnv);
  bool configured() const { return !endpoint.empty() && !pubkey.empty(); }
};

using SettingLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The environment wins over settings, settings over the build's record (empty).
Settings resolve(const config::UpdaterConfig& built_in, const SettingLookup& setting);

// Where the feed and the update may come from: https, or plain http on the loopback host only
// (a local mirror; the signature still decides what installs). No user part in the address.
bool allowed_address(std::string_view url);

// Registration of the plug-in at start-up: refuses a feed that is not an allowed address and a key that is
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

// Replaces `target` with the verified bytes: written beside it, made executable, synced, then
// renamed over it, so a failure leaves the old program whole.
Status install_update(std::string_view bytes, const std::filesystem::path& target);

// The front end's plug-in calls "plugin:updater|check", "|download", "|install",
// "|download_and_install" and "plugin:opener|open_url"; false for any other call. The updater's
// calls run off the event loop, one at a time, and read the settings at each call.
bool handle_plugin_call(shell::Call&& call);

}  // namespace tq::updater
