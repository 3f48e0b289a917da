#pragma once

// The local agent server: loopback HTTP/1.1 on its own thread and runtime, reached with a
// bearer token. `start` settles the token and the port and hands them to the supervisor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq {
class Db;
namespace shell {
class App;
using AppHandle = std::shared_ptr<App>;
}  // namespace shell
}  // namespace tq

namespace tq::server {

// Set once by the exit sequence (release); the supervisor reads it (acquire) before each
// start and at each self-probe tick. Nothing clears it.
extern std::atomic<bool> SHUTDOWN;

inline constexpr std::uint16_t kDefaultPort = 17790;

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string gen_token();

// The setting that keeps the token between runs; a new store is made with one already in it.
inline constexpr std::string_view kTokenSetting = "server_token";

// A run of decimal digits, optionally after one "+", at most 65535; nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

// TARNQUIVER_SERVER_PORT, else the `server_port` setting, else 17790; read afresh every call.
std::uint16_t resolve_port(Db* db);

// The stored token when it is 64 hexadecimal digits (either case, kept as stored); otherwise a
// new one, stored. When storing fails, the stored value that can be read back wins, else the
// new token serves this run only.
std::string settle_token(Db& db);

struct Info {
  std::string base_url;
  std::string token;
};
// The port this process's server listens on; 0 until it has bound one.
std::uint16_t bound_port();
void set_bound_port(std::uint16_t port);

// Whether this process's server listens now, and when it does not, why it last stopped (the
// supervisor's reason, such as "port_in_use (...)"); no reason before it first listens.
struct RunState {
  bool running = false;
  std::optional<std::string> stopped_reason;
};
RunState run_state();
void note_listening();
void note_stopped(std::string_view reason);

// What this start said about a TARNQUIVER_SERVER_PORT it passed over (set, but not a port), with
// the port taken instead and how to put it right; none when the variable was unset or used.
std::optional<std::string> port_note();
std::optional<std::string> ignored_port_env_note(Db* db);

// The base URL and the stored token; none without the store or without a stored token. The port
// is the one the server listens on once it has bound one, else the port it would take now.
std::optional<Info> info_from(Db* db);
std::optional<Info> info(const shell::AppHandle& app);

// Settles token and port and starts the server thread; returns at once. Without the store it
// does nothing. Fails only when the thread cannot be created.
Status start(shell::AppHandle app);

}  // namespace tq::server
