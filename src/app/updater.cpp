/*
 * Looks up a release feed, downloads the update it names, verifies it with Ed25519 and writes it
 * over the running program's file. Front-end calls enter at handle_plugin_call, which moves
 * updater commands to the blocking pool. There, under one lock, the settings are resolved afresh,
 * and run_check, run_download and run_install pass their results on through the shared Pending
 * state: a check records the manifest, a download the verified bytes, and an install writes those
 * bytes. Lower functions return short errors, which the run_ functions partly recognise by their
 * text and reword for the user.
 */
#include "app/updater.h"

#include "core/http/url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/crypto.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/text.h"
#include "core/tasks.h"
#include "platform/window.h"
#include "store/db.h"

namespace tq::updater {

namespace {

// A variable that is set but empty counts as unset, so it cannot blank out a value from the
// settings. The name is copied because getenv needs a terminated string, which a string_view does
// not promise.
std::optional<std::string> env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Doubles as an error code: unusable_settings and signature_failure compare against this text to
// tell a bad key from other failures, so it must reach them unchanged.
constexpr const char* kBadPublicKey = "updater public key is not a base64 Ed25519 key";

// An Ed25519 public key is any 32 bytes; the curve check happens at verification.
Result<std::string> public_key(std::string_view pubkey_base64) {
  auto raw = crypto::base64_decode(pubkey_base64);
  if (!raw || raw->size() != 32) return fail(kBadPublicKey);
  return raw;
}

// What the last check found and the last download verified. Never destroyed: a call may still
// be running on the blocking pool while the process ends.
struct Pending {
  // The run_ functions use both fields without locking; the lock is taken in the task that
  // handle_plugin_call spawns.
  std::mutex mutex;  // held for the whole of each updater call, so they run one at a time
  std::optional<Manifest> found;
  std::optional<std::string> verified;
};

Pending& pending() {
  static auto* p = new Pending();
  return *p;
}

// What the user reads when the feed or the update cannot be fetched: what failed in words and
// what to do next, never the HTTP library's own text.
enum class Fetched { feed, update };

// An address or a detail as the window shows it: a feed may send any text, so it is cut.
std::string shown(std::string_view text) {
  // The text is made valid UTF-8 before it is cut by characters. 250 ASCII characters become the
  // first 200 and an ellipsis, while exactly 200 come back unchanged. The cut is a view into the
  // whole text, so that string must outlive it.
  constexpr std::size_t kShownChars = 200;
  const std::string whole = text::from_utf8_lossy(text);
  const std::string_view cut = text::truncate_chars(whole, kShownChars);
  return cut.size() < whole.size() ? std::string(cut) + "…" : whole;
}

// Maps the HTTP client's error text to a plain cause, and the first match wins. The narrower tests
// must stay above the wider ones: "connect timed out" also contains "timed out", and an unresolved
// host is one kind of "connection failed". Text that matches nothing gets the last, general
// answer.
std::string cause_in_words(std::string_view error) {
  auto has = [&](std::string_view what) {
    return std::search(error.begin(), error.end(), what.begin(), what.end(), [](char a, char b) {
             // The casts matter: tolower is undefined for a negative char, which bytes above 127
             // can be.
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           }) != error.end();
  };
  if (error.starts_with("connection failed") && has("resolve")) return "its host name could not be found";
  if (error.starts_with("connection failed")) return "nothing answered at that address";
  if (error.starts_with("connect timed out")) return "the connection timed out";
  if (has("timed out")) return "it stopped answering before the transfer ended";
  if (error.starts_with("TLS failure")) return "its secure connection could not be verified";
  if (error.starts_with("response body exceeds")) return "it sent more than an update may hold";
  return "the transfer broke off";
}

// The feed's wording must keep starting with "the release feed", because run_check uses that
// prefix to recognise a message that is already fit for the user.
std::string fetch_failed(Fetched what, const std::string& url, const std::string& error, const Settings& settings) {
  if (what == Fetched::feed) {
    return fmt::format(
        "the release feed at {} could not be reached: {}. Check this machine's network connection and the feed "
        "address in {}, then check again.",
        shown(url), cause_in_words(error), settings.endpoint_from);
  }
  return fmt::format(
      "the update could not be downloaded from {}: {}. Check this machine's network connection, then check for "
      "updates again.",
      shown(url), cause_in_words(error));
}

std::string status_failed(Fetched what, const std::string& url, int status, const Settings& settings) {
  // Decides whose turn it is to act: a 503 advises waiting, while a 404 from the feed points at
  // the configured address and a 404 from the download at what the feed names.
  const bool server_fault = status >= 500;
  if (what == Fetched::feed) {
    return fmt::format("the release feed at {} answered {}. {}", shown(url), http_client::status_text(status),
                       server_fault ? std::string("The feed's server failed; try again later.")
                                    : fmt::format("Check the feed address in {}, then check again.", settings.endpoint_from));
  }
  return fmt::format("the update's download at {} answered {}. {}", shown(url), http_client::status_text(status),
                     server_fault ? "The feed's server failed; try again later."
                                  : "The feed names an update it does not serve; check for updates again later.");
}

Result<std::string> fetch(Fetched what, const std::string& url, std::size_t max_bytes, const Settings& settings) {
  // Shared by the check before the request and the check on the final address after redirects, so
  // the address is a parameter rather than the url asked for.
  const auto refused = [&](const std::string& address) {
    return fmt::format(
        "{} {} is neither https nor on this machine, so nothing was fetched from it. {}",
        what == Fetched::feed ? "the release feed's address" : "the update's address", shown(address),
        what == Fetched::feed ? fmt::format("Set {} to an https address, then check again.", settings.endpoint_from)
                              : std::string("The feed is set up wrongly; check for updates again later."));
  };
  if (!allowed_address(url)) return fail(refused(url));
  http_client::Settings client;
  client.connect_timeout = std::chrono::seconds(15);
  client.read_timeout = std::chrono::seconds(60);
  // The limit comes from the caller: 1 << 20 bytes (1 MiB) for the feed and 1 << 30 (1 GiB) for an
  // update, which is held in memory whole.
  client.max_body_bytes = max_bytes;
  const http_client::Client fetcher(std::move(client));
  auto response = fetcher.send(http_client::Request::get(url));
  if (!response) return fail(fetch_failed(what, url, response.error(), settings));
  if (!response->ok()) return fail(status_failed(what, url, response->status, settings));
  // A redirect must not lead somewhere the address check would have refused.
  if (!response->url.empty() && !allowed_address(response->url)) return fail(refused(response->url));
  return std::move(response->body);
}

// A configured feed or key that cannot be used, with where it came from.
std::string unusable_settings(const Settings& settings, const std::string& error) {
  // Anything other than the bad-key text is taken to be about the endpoint, which fits the two
  // failures validate can return. A third kind of failure there needs its own branch here.
  if (error == kBadPublicKey) {
    return fmt::format(
        "the updater's public key in {} is not a base64 Ed25519 public key, so no update can be verified. Set it to "
        "the feed's 32-byte public key in base64, then check again.",
        settings.pubkey_from);
  }
  return fmt::format("the release feed's address in {} is neither https nor on this machine. Set it to an https "
                     "address, then check again.",
                     settings.endpoint_from);
}

// The download is kept out of reach: nothing is installed, and the running copy stays as it is.
std::string signature_failure(const Settings& settings, const std::string& error) {
  if (error == kBadPublicKey) return unusable_settings(settings, error);
  // This text and the one in the next test are written out in verify_signature as well. Changing
  // them in one place alone would make the failure fall through to the mismatch message below.
  if (error == "update signature is malformed") {
    return "the release feed's signature for it is malformed, so nothing was installed and this copy is unchanged. "
           "Check for updates again once the feed publishes a correct signature.";
  }
  if (error == "update signature check failed to start") {
    return "its signature could not be checked on this machine, so nothing was installed and this copy is unchanged. "
           "Quit Tarnquiver, start it again and check again.";
  }
  return fmt::format(
      "its signature does not match the public key in {}, so nothing was installed and this copy is unchanged. Check "
      "that {} holds the feed's public key, or wait for a correctly signed release.",
      settings.pubkey_from, settings.pubkey_from);
}

Settings settings_of(const shell::AppHandle& app) {
  auto db = app ? app->try_state<Db>() : nullptr;
  SettingLookup lookup;
  // Without a database the lookup stays empty, and resolve then skips the settings layer and uses
  // the build's values and the environment.
  if (db) lookup = [db](std::string_view key) { return db->setting_get(key); };
  return resolve(config::app_config().updater, lookup);
}

std::string current_version() { return std::string(config::app_config().package.version); }

Result<std::optional<Manifest>> run_check(const Settings& settings) {
  // The empty callback is never called, since check returns its "not configured" error first;
  // calling an empty std::function would throw.
  if (!settings.configured()) return check(settings, current_version(), {});
  // check validates again, but its error would not say where the bad value came from, so the
  // settings are tested here first.
  if (auto valid = validate(settings); !valid) return fail(unusable_settings(settings, valid.error()));
  Fetch feed = [&](const std::string& url) { return fetch(Fetched::feed, url, 1 << 20, settings); };
  auto found = check(settings, current_version(), feed);
  // Being up to date is also a success here, with an empty optional inside. Errors from fetch
  // already read as full sentences and pass through; the remaining ones, such as a missing
  // manifest field, are wrapped below.
  if (found || found.error().starts_with("the release feed")) return found;
  // What the feed sent does not describe a release.
  return fail(fmt::format(
      "the release feed at {} did not send a release description this version can read ({}). Check that {} names "
      "the feed's latest.json, then check again.",
      shown(settings.endpoint), shown(found.error()), settings.endpoint_from));
}

Status run_download(const Settings& settings) {
  Pending& p = pending();
  // A manifest from an earlier check is used as it is. Without one, as when a download is the
  // first call, the feed is asked now, and finding no newer release is an error.
  if (!p.found) {
    auto found = TQ_TRY(run_check(settings));
    if (!found) return fail("no newer release is offered any more; check for updates again.");
    p.found = std::move(*found);
  }
  // Dropped before the transfer starts, so a download that fails cannot leave older bytes for a
  // later install to pick up.
  p.verified.reset();
  std::string bytes = TQ_TRY(fetch(Fetched::update, p.found->url, std::size_t{1} << 30, settings));
  if (auto verified = verify_update(settings, *p.found, bytes); !verified) {
    return fail(signature_failure(settings, verified.error()));
  }
  // The one place where bytes become installable, reached after the signature has verified against
  // them.
  p.verified = std::move(bytes);
  return {};
}

Status run_install(const Settings& settings) {
  Pending& p = pending();
  if (!settings.configured()) return fail("updater is not configured: no release feed or public key");
  if (!p.verified) return fail("no downloaded update to install");
  std::error_code ec;
  // The link names the file this process was started from, so the update lands there whatever the
  // working directory or the command line was.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot find the executable: {}", ec.message()));
  // On failure the verified bytes stay in Pending, so an install can be tried again without
  // another download.
  if (auto installed = install_update(*p.verified, exe); !installed) {
    return fail(fmt::format("the new program could not be written in place of {} ({}), so this copy is unchanged. "
                            "Make sure you may write to that folder, then check for updates again.",
                            exe.string(), installed.error()));
  }
  // Clearing both makes a second install fail with "no downloaded update", and makes the next
  // download ask the feed again.
  p.verified.reset();
  p.found.reset();
  return {};
}

}  // namespace

bool allowed_address(std::string_view url) { return url::is_safe_remote_address(url); }

Status install_update(std::string_view bytes, const std::filesystem::path& target) {
  // The temporary file is a hidden sibling of the target: for /opt/app/tool it is
  // /opt/app/.tool.update-XXXXXX. Sharing the folder keeps the final rename within one file
  // system, where it replaces the target in a single step.
  std::string name = ".";
  name += target.filename().string();
  name += ".update-XXXXXX";
  std::string tmpl = (target.parent_path() / name).string();
  // mkostemp overwrites the six X characters in place, so from here on tmpl holds the real path
  // that the clean-up and the rename use.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("install failed: {}", std::strerror(errno)));
  // Takes the error number by value because close and unlink may overwrite errno before the
  // message is built.
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(fmt::format("install failed: {}", std::strerror(err)));
  };
  // write may accept fewer bytes than asked, so the loop goes on from where it stopped; a call
  // interrupted by a signal is simply repeated.
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file readable and writable by its owner alone, hence the chmod to make it
  // executable. The sync must come before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) return abandon(errno);
  // close can report a late write error. The descriptor must not be closed a second time, so this
  // path does its own clean-up instead of calling abandon.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(fmt::format("install failed: {}", std::strerror(err)));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(fmt::format("install failed: {}", std::strerror(err)));
  }
  return {};
}

// True means the call was recognised, even when the reply is an error or is still to come; false
// leaves the call unanswered for the caller to deal with.
bool handle_plugin_call(shell::Call&& call) {
  // Null when the payload is not JSON, which the commands below treat the same as a missing
  // argument.
  const json::Value* args = std::get_if<json::Value>(&call.payload);
  if (call.name == "plugin:opener|open_url") {
    const json::Value* url = args && args->is_object() && args->contains("url") ? &(*args)["url"] : nullptr;
    if (!url || !url->is_string()) {
      call.reply.error("invalid args `url` for command `open_url`: expected a string");
      return true;
    }
    std::string text = url->get<std::string>();
    if (!shell::may_hand_to_opener(text)) {
      call.reply.error(fmt::format("Not allowed to open url {}", text));
      return true;
    }
    shell::open_external(std::move(text));
    call.reply.ok("null");
    return true;
  }
  if (call.name == "plugin:opener|reveal_item_in_dir") {
    const json::Value* path = args && args->is_object() && args->contains("path") ? &(*args)["path"] : nullptr;
    if (!path || !path->is_string()) {
      call.reply.error("invalid args `path` for command `reveal_item_in_dir`: expected a string");
      return true;
    }
    const std::filesystem::path item(path->get<std::string>());
    std::error_code ec;
    // canonical resolves symbolic links and fails when the item does not exist. A relative path
    // gives an empty result and gets the same error. For a link, the folder shown is that of the
    // link's target.
    const auto found = item.is_absolute() ? std::filesystem::canonical(item, ec) : std::filesystem::path();
    if (found.empty() || ec) {
      call.reply.error(fmt::format("cannot reveal {}: no such file or directory", item.string()));
      return true;
    }
    // The file manager shows the folder that holds the item; a canonical path starts with "/",
    // so the opener never reads it as an option.
    shell::open_external(found.has_parent_path() ? found.parent_path().string() : found.string());
    call.reply.ok("null");
    return true;
  }
  static constexpr std::string_view kPrefix = "plugin:updater|";
  if (!call.name.starts_with(kPrefix)) return false;
  const std::string command = call.name.substr(kPrefix.size());
  if (command != "check" && command != "download" && command != "install" && command != "download_and_install") {
    return false;
  }
  // The network and the disk stay off the event loop; the reply is sent once, from here.
  tasks::spawn_blocking([command, app = call.app, reply = call.reply] {
    Pending& p = pending();
    // Locked before the settings are read, so a call that had to wait sees the settings as they
    // are when its turn comes.
    std::lock_guard lock(p.mutex);
    const Settings settings = settings_of(app);
    try {
      if (command == "check") {
        auto found = run_check(settings);
        if (!found) return reply.error(found.error());
        // Also overwrites an older manifest with nothing when no newer release exists. Verified
        // bytes go too, since they belonged to the earlier manifest. A failed check has returned
        // by now and changes neither.
        p.found = *found;
        p.verified.reset();
        if (!*found) return reply.ok("null");
        json::Value out = json::Value::object();
        out["available"] = true;
        out["currentVersion"] = current_version();
        out["version"] = (*found)->version;
        return reply.ok(json::write(out));
      }
      // Starts as a success, so a plain "install" passes the test below without a download, while
      // "download_and_install" stops at a failed download.
      Status done;
      if (command == "download" || command == "download_and_install") done = run_download(settings);
      if (done && (command == "install" || command == "download_and_install")) done = run_install(settings);
      if (!done) return reply.error(done.error());
      reply.ok("null");
    } catch (const std::exception& e) {
      reply.error(fmt::format("updater failed: {}", e.what()));
    }
  });
  return true;
}

// Layers are applied from weakest to strongest, and the address and the key are overridden
// separately: the address may come from the environment and the key from a setting. Each value's
// origin must change along with it, because error messages tell the user to correct it there.
Settings resolve(const config::UpdaterConfig& built_in, const SettingLookup& setting) {
  Settings s;
  if (!built_in.endpoints.empty()) s.endpoint = built_in.endpoints.front();
  s.pubkey = built_in.pubkey;
  s.endpoint_from = "the build's configuration";
  s.pubkey_from = "the build's configuration";
  if (setting) {
    if (auto v = setting(kEndpointSetting); v && !v->empty()) {
      s.endpoint = *v;
      s.endpoint_from = fmt::format("the {} setting", kEndpointSetting);
    }
    if (auto v = setting(kPubkeySetting); v && !v->empty()) {
      s.pubkey = *v;
      s.pubkey_from = fmt::format("the {} setting", kPubkeySetting);
    }
  }
  if (auto v = env(kEndpointEnv)) {
    s.endpoint = *v;
    s.endpoint_from = std::string(kEndpointEnv);
  }
  if (auto v = env(kPubkeyEnv)) {
    s.pubkey = *v;
    s.pubkey_from = std::string(kPubkeyEnv);
  }
  return s;
}

Status validate(const Settings& settings) {
  if (!settings.endpoint.empty() && !allowed_address(settings.endpoint)) {
    return fail(fmt::format("updater endpoint must be an https address: {}", settings.endpoint));
  }
  if (!settings.pubkey.empty()) TQ_TRY(public_key(settings.pubkey));
  return {};
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(fmt::format("invalid update manifest: {}", value.error()));
  Manifest m;
  // Pairs each JSON key with the member it fills and stops at the first that is absent or not a
  // string. A document that is not an object therefore reports `version` as missing; additional
  // fields are ignored.
  for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"url", &m.url},
                            std::pair{"signature", &m.signature}}) {
    if (!value->is_object() || !value->contains(key) || !(*value)[key].is_string()) {
      return fail(fmt::format("invalid update manifest: missing field `{}`", key));
    }
    *field = (*value)[key].get<std::string>();
  }
  return m;
}

// The fetch parameter hides the file's own fetch function, so the feed is read solely through the
// caller's callback.
Result<std::optional<Manifest>> check(const Settings& settings, std::string_view current_version,
                                      const Fetch& fetch) {
  if (!settings.configured()) return fail("updater is not configured: no release feed or public key");
  TQ_CHECK(validate(settings));
  std::string body = TQ_TRY(fetch(settings.endpoint));
  Manifest manifest = TQ_TRY(parse_manifest(body));
  auto latest = TQ_TRY(config::parse_version(manifest.version));
  auto current = TQ_TRY(config::parse_version(current_version));
  // An equal or older version counts as up to date: with 1.4.0 running, a feed offering 1.4.0 or
  // 1.3.9 yields nothing.
  if (latest <= current) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(manifest));
}

Status verify_update(const Settings& settings, const Manifest& manifest, std::string_view bytes) {
  if (!settings.configured()) return fail("updater is not configured: no release feed or public key");
  return verify_signature(settings.pubkey, bytes, manifest.signature);
}

Status verify_signature(std::string_view pubkey_base64, std::string_view data,
                        std::string_view signature_base64) {
  const std::string key = TQ_TRY(public_key(pubkey_base64));
  auto signature = crypto::base64_decode(signature_base64);
  // An Ed25519 signature is 64 bytes, so a wrong length is reported as malformed before any
  // verification is tried.
  if (!signature || signature->size() != 64) return fail("update signature is malformed");
  switch (crypto::ed25519_verify(key, data, *signature)) {
    case crypto::Ed25519Check::verified: return {};
    case crypto::Ed25519Check::bad_key: return fail(kBadPublicKey);
    case crypto::Ed25519Check::cannot_start: return fail("update signature check failed to start");
    // Leaves the switch for the refusal below, so success is returned from the verified case
    // alone.
    case crypto::Ed25519Check::mismatch: break;
  }
  return fail("update signature does not verify");
}

}  // namespace tq::updater
