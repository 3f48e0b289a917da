#include "server/server.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/http/http_server.h"
#include "core/text.h"
#include "core/time.h"
#include "platform/shell.h"
#include "server/agent_card.h"
#include "server/routes.h"
#include "server/supervisor.h"
#include "store/db.h"

namespace tq::server {

std::atomic<bool> SHUTDOWN{false};

namespace {
std::atomic<std::uint16_t> g_bound_port{0};
}  // namespace

std::uint16_t bound_port() { return g_bound_port.load(); }
void set_bound_port(std::uint16_t port) { g_bound_port.store(port); }

namespace {
std::mutex g_run_mutex;  // guards g_run
RunState g_run;
}  // namespace

RunState run_state() {
  std::lock_guard lock(g_run_mutex);
  return g_run;
}

void note_listening() {
  std::lock_guard lock(g_run_mutex);
  g_run = RunState{.running = true, .stopped_reason = std::nullopt};
}

void note_stopped(std::string_view reason) {
  std::lock_guard lock(g_run_mutex);
  g_run = RunState{.running = false, .stopped_reason = std::string(reason)};
}

namespace {
std::mutex g_port_note_mutex;  // guards g_port_note
std::optional<std::string> g_port_note;
}  // namespace

std::optional<std::string> port_note() {
  std::lock_guard lock(g_port_note_mutex);
  return g_port_note;
}

namespace {

bool is_hex_token(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string gen_token() {
  if (auto bytes = crypto::random_bytes(32)) return crypto::hex_lower(*bytes);
  // Without a random source the token only has to differ between runs.
  auto now = time::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return crypto::sha256_hex(fmt::format("{}.{:09}:{}", secs.count(), nanos.count(), ::getpid()));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t resolve_port(Db* db) {
  // getenv gives bytes; a value that is not valid text cannot parse as digits anyway.
  if (const char* env = std::getenv("TARNQUIVER_SERVER_PORT")) {
    if (auto port = parse_port(env)) return *port;
  }
  if (db) {
    if (auto stored = db->setting_get("server_port")) {
      if (auto port = parse_port(*stored)) return *port;
    }
  }
  return kDefaultPort;
}

std::optional<std::string> ignored_port_env_note(Db* db) {
  const char* env = std::getenv("TARNQUIVER_SERVER_PORT");
  // An empty value is the shell's way of leaving it unset.
  if (!env || !*env || parse_port(env)) return std::nullopt;
  std::string from = fmt::format("the built-in port {}", kDefaultPort);
  if (db) {
    if (auto stored = db->setting_get("server_port"); stored && parse_port(*stored)) {
      from = fmt::format("port {} from the server_port setting", *parse_port(*stored));
    }
  }
  // Shown whole in the window and the log: a long value is cut, never the sentence around it.
  const std::string value = text::from_utf8_lossy(env);
  const std::string shown(text::truncate_chars(value, 40));
  return fmt::format(
      "TARNQUIVER_SERVER_PORT={}{} is not a port (a whole number from 0 to 65535), so it was ignored and the local "
      "server took {}. Set it to a port number, or unset it, then quit and start Tarnquiver again.",
      text::debug_quote(shown), shown.size() < value.size() ? "…" : "", from);
}

std::string settle_token(Db& db) {
  if (auto stored = db.setting_get(kTokenSetting); stored && is_hex_token(*stored)) return *stored;
  std::string token = gen_token();
  if (auto saved = db.setting_set(kTokenSetting, token); !saved) {
    std::fprintf(stderr, "tarnquiver db: persisting server token failed: %s\n", saved.error().c_str());
    if (auto stored = db.setting_get(kTokenSetting)) return *stored;
  }
  return token;
}

std::optional<Info> info_from(Db* db) {
  if (!db) return std::nullopt;
  auto token = db->setting_get(kTokenSetting);
  if (!token) return std::nullopt;
  // Once the server listens, its port is the address: the settings and the environment may have
  // changed since (they apply at the next start), and port 0 asked for any free port.
  std::uint16_t port = bound_port();
  if (port == 0) port = resolve_port(db);
  return Info{fmt::format("http://127.0.0.1:{}", port), std::move(*token)};
}

std::optional<Info> info(const shell::AppHandle& app) {
  if (!app) return std::nullopt;
  return info_from(app->try_state<Db>().get());
}

Status start(shell::AppHandle app) {
  std::shared_ptr<Db> db = app ? app->try_state<Db>() : nullptr;
  if (!db) return {};
  // Every connection costs a descriptor; the hard limit is what this process may really use.
  http_server::raise_descriptor_limit();
  agent_card::remove_stale_temporaries();
  std::string token = settle_token(*db);
  std::uint16_t port = resolve_port(db.get());
  if (auto note = ignored_port_env_note(db.get())) {
    std::fprintf(stderr, "tarnquiver server: %s\n", note->c_str());
    std::lock_guard lock(g_port_note_mutex);
    g_port_note = std::move(note);
  }
  try {
    // Nobody joins it: the server lives until the process ends or the supervisor gives up.
    std::thread([ctx = Ctx{std::move(app), std::move(token)}, port] { run_runtime(ctx, port); }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

}  // namespace tq::server
