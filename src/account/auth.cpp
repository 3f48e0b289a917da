/*
 * Signs the user in through the browser, keeps the session, and supplies the credential for
 * management calls. user_login listens on a loopback port, opens the sign-in page with a PKCE
 * challenge and a random state, waits for the callback, and exchanges its code for tokens.
 * store_tokens puts the tokens in the secret store and the remaining details in session.json,
 * written last so that the record follows the tokens it describes. management_auth reads both
 * back, refreshes shortly before expiry under a process-wide lock, and falls back to the resolved
 * API key when no usable session is left.
 */
#include "account/auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "account/org_client.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/http/http_client.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "core/http/url.h"
#include "models/creds.h"
#include "platform/opener.h"
#include "platform/secret_store.h"

// The public client identifier issued for the desktop; a build without one cannot sign in.
#ifndef TQ_WORKOS_CLIENT_ID
#define TQ_WORKOS_CLIENT_ID ""
#endif

namespace tq::auth {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSuccessPage =
    "<html><body style=\"font-family:sans-serif;padding:40px\"><h2>Signed in to Tarnquiver</h2>"
    "<p>You can close this tab.</p></body></html>";
constexpr std::string_view kFailurePage =
    "<html><body style=\"font-family:sans-serif;padding:40px\"><h2>Sign-in failed</h2>"
    "<p>State mismatch or missing code. Return to the app and retry.</p></body></html>";
// Both the size of one read and the limit for a whole request; a connection that reaches it is
// judged on what has arrived.
constexpr std::size_t kMaxRequestBytes = 4096;
constexpr auto kConnectionReadLimit = 5s;
constexpr std::size_t kMaxPeerMessageChars = 300;

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home);
}

// A file that is missing, unreadable or not JSON gives the same empty result, so callers treat
// each as no file.
std::optional<json::Value> read_json_file(const fs::path& path) {
  auto text = files::read_regular(path, files::kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Accepts a value of any type and finds nothing in one that is not an object, so callers may pass
// null or an unchecked answer.
std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned time.
std::uint64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string errno_text(int err) { return std::strerror(err); }

// ----- Loopback listener ---------------------------------------------------------------------

process::Fd bind_loopback(std::uint16_t port) {
  // An empty Fd is this function's only sign of failure; user_login then tries the next port.
  process::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  int one = 1;
  // Lets a port left in TIME_WAIT by an earlier sign-in be bound again at once.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (::listen(fd.get(), 16) != 0) return {};
  return fd;
}

// Asks the socket for its port instead of trusting the number requested, since binding port 0 lets
// the system choose one.
Result<std::uint16_t> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno_text(errno));
  return ntohs(addr.sin_port);
}

void send_all(int fd, std::string_view data) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int flags = ::fcntl(fd, F_GETFL);
  // Accepted sockets are non-blocking; left so, a full send buffer would return EAGAIN and cut the
  // page short. The timeout above limits each blocking send to 5 s.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a browser that has already closed into an error return instead of a
    // SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Gives up silently: the page only informs the user, and the outcome of the sign-in does not
    // depend on its delivery.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send_page(int fd, std::string_view page) {
  send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           page.size(), page));
}

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  // The service's refusal (the user declined, say) carries `error` and nothing else.
  bool error = false;
};

// Reads the request line alone. "GET /callback?code=ab&state=x%2By HTTP/1.1" gives code "ab" and
// state "x+y". The path itself is not compared, a repeated key takes its last value, and a piece
// without "=" is skipped.
CallbackQuery read_callback_query(std::string_view request) {
  CallbackQuery out;
  auto line = request.substr(0, request.find('\n'));
  auto words = text::split_whitespace(line);
  if (words.size() < 2) return out;
  auto target = words[1];
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      auto key = piece.substr(0, eq);
      if (key == "code") out.code = url_decode(piece.substr(eq + 1));
      if (key == "state") out.state = url_decode(piece.substr(eq + 1));
      if (key == "error") out.error = true;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// One accepted connection whose request line is still incomplete. The deadline is set at accept
// and not extended by arriving bytes, so a slow sender is dropped as well.
struct Pending {
  process::Fd fd;
  std::string buf;
  std::chrono::steady_clock::time_point deadline;
};

// ----- Session store -------------------------------------------------------------------------

std::string item_account(std::string_view item) { return fmt::format("{}#{}", keychain_account(), item); }

std::mutex& refresh_mutex() {
  // Never deleted, so a thread still refreshing while the process exits does not meet a destroyed
  // mutex.
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

// ----- Configuration and PKCE ----------------------------------------------------------------

std::optional<std::string> non_empty_env(const char* name) { return creds::non_empty_env(name); }

// Each setting is looked up on its own: environment first, then desktop-auth.json, then the
// built-in value. One may come from the file while the other comes from the environment.
AuthClientConfig client_config() {
  std::optional<json::Value> file;
  if (auto home = home_dir()) file = read_json_file(*home / ".tarnquiver" / "desktop-auth.json");
  // A null value stands in for a missing file, and string_member finds nothing in it.
  const json::Value none;
  const json::Value& f = file ? *file : none;
  AuthClientConfig cfg;
  if (auto v = non_empty_env("TARNQUIVER_WORKOS_CLIENT_ID")) cfg.client_id = *v;
  else if (auto v = string_member(f, "client_id")) cfg.client_id = *v;
  else cfg.client_id = TQ_WORKOS_CLIENT_ID;
  if (auto v = non_empty_env("TARNQUIVER_AUTHKIT_DOMAIN")) cfg.authkit_domain = *v;
  else if (auto v = string_member(f, "authkit_domain")) cfg.authkit_domain = *v;
  else cfg.authkit_domain = kUserManagementBase;
  return cfg;
}

// The count is of random bytes, not characters: 48 bytes become 64 characters and 24 become 32.
// PKCE asks for a verifier of 43 to 128 characters.
Result<std::string> random_urlsafe(std::size_t n) {
  auto bytes = crypto::random_bytes(n);
  if (!bytes) return fail(fmt::format("system random source unavailable: {}", bytes.error()));
  return crypto::base64url_encode(*bytes);
}

Result<PkcePair> pkce_pair() {
  auto verifier = TQ_TRY(random_urlsafe(48));
  // The hash covers the encoded verifier text and not the random bytes behind it, because that
  // text is what the service receives and hashes for comparison.
  auto digest = crypto::sha256(verifier);
  std::string raw(reinterpret_cast<const char*>(digest.data()), digest.size());
  return PkcePair{verifier, crypto::base64url_encode(raw)};
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // These are the unreserved characters of a URL; every other byte is escaped. ":" is 0x3A and
    // becomes "%3A", a space becomes "%20" and never "+".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string url_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // In a query "+" means a space; a real plus arrives as "%2B".
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // UTF-8 is checked after all the bytes are decoded, since one character may be spread over
  // several escapes, as in "%C3%A9".
  return text::from_utf8_lossy(out);
}

// ----- Records -------------------------------------------------------------------------------

json::Ordered session_record(const SessionMeta& m) {
  // An absent value is written as null, so the record always has the same members; parse_session
  // reads null and a missing member alike.
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); };
  json::Ordered o = json::Ordered::object();
  o["user_id"] = m.user_id;
  o["org_id"] = opt(m.org_id);
  o["email"] = opt(m.email);
  o["name"] = opt(m.name);
  o["access_token_expires_at"] = m.access_token_expires_at;
  o["gateway_url"] = m.gateway_url;
  return o;
}

// Goes through text because the ordered and the plain JSON value are different types.
json::Value session_value(const SessionMeta& m) { return json::Value::parse(json::write(session_record(m))); }

// Accepts a record whole or not at all: one member of the wrong type makes it count as no session.
std::optional<SessionMeta> parse_session(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  SessionMeta m;
  auto req_str = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Returns true for a missing or null member and leaves the target empty; only a value of another
  // type is an error.
  auto opt_str = [&](const char* key, std::optional<std::string>& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!req_str("user_id", m.user_id) || !opt_str("org_id", m.org_id) || !opt_str("email", m.email) ||
      !opt_str("name", m.name) || !req_str("gateway_url", m.gateway_url))
    return std::nullopt;
  auto exp = v.find("access_token_expires_at");
  // A negative or fractional expiry is refused, as it would not fit the unsigned seconds it is
  // compared with.
  if (exp == v.end() || !exp->is_number_unsigned()) return std::nullopt;
  m.access_token_expires_at = exp->get<std::uint64_t>();
  return m;
}

// Takes the text between the first and second dot, so "a.b.c" reads "b". Any failure gives an
// empty object, which lets store_tokens look up members without checking first.
json::Value token_claims(std::string_view token) {
  auto empty = json::Value::object();
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return empty;
  auto rest = token.substr(dot + 1);
  auto payload = rest.substr(0, rest.find('.'));
  auto bytes = crypto::base64url_decode(payload);
  if (!bytes) return empty;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return empty;
  return std::move(*value);
}

// ----- Token endpoint ------------------------------------------------------------------------

std::string token_endpoint() {
  std::string base(kUserManagementBase);
  // The stand-in sign-in service in tests; never a remote address.
  if (auto v = non_empty_env("TARNQUIVER_TEST_WORKOS_BASE"); v && url::is_loopback(*v)) base = *v;
  return trim_trailing_slashes(base) + "/authenticate";
}

Result<TokenResponse> workos_authenticate(const json::Value& body, const std::string& endpoint,
                                          std::chrono::milliseconds total_limit) {
  // The one-time code, verifier and refresh token in the request are collected for two uses: they
  // are marked as secrets on the request, and redacted from an error text that might repeat them.
  std::vector<std::string> secrets;
  for (const char* key : {"code", "code_verifier", "refresh_token"})
    if (auto v = string_member(body, key)) secrets.push_back(*v);

  http_client::Settings settings;
  settings.connect_timeout = 10s;
  settings.total_timeout = total_limit;
  // The body carries credentials, and a followed redirect could send them on to another address.
  settings.follow_redirects = false;
  http_client::Client client(settings);
  auto request = http_client::Request::post_json(endpoint, body);
  for (const auto& s : secrets) request.secret(s);
  auto response = client.send(request);
  if (!response) return fail("reach WorkOS authenticate endpoint");

  // A body that is not JSON leaves an empty object, which ends in the general message on an error
  // status and in "no access_token" on success.
  json::Value parsed = json::Value::object();
  if (auto v = json::parse(response->body)) parsed = std::move(*v);
  if (!response->ok()) {
    std::string message = "authentication failed";
    const json::Value* chosen = nullptr;
    // "message" takes precedence over "error_description". If the chosen member is not a string,
    // the general text stays.
    if (parsed.is_object() && parsed.contains("message")) chosen = &parsed["message"];
    else if (parsed.is_object() && parsed.contains("error_description")) chosen = &parsed["error_description"];
    if (chosen && chosen->is_string()) message = chosen->get<std::string>();
    // Tokens found in a refused answer join the list, so the message cannot show them either.
    if (auto a = string_member(parsed, "access_token")) secrets.push_back(*a);
    if (auto r = string_member(parsed, "refresh_token")) secrets.push_back(*r);
    message = org_client::redact(message, secrets, kMaxPeerMessageChars);
    return fail(fmt::format("WorkOS: {} (HTTP {})", message, http_client::status_text(response->status)));
  }
  TokenResponse out;
  // Only the access token is required; store_tokens copes with the absence of the others.
  auto access = string_member(parsed, "access_token");
  if (!access) return fail("no access_token in response");
  out.access_token = *access;
  out.refresh_token = string_member(parsed, "refresh_token");
  out.organization_id = string_member(parsed, "organization_id");
  if (parsed.is_object() && parsed.contains("user")) out.user = parsed["user"];
  return out;
}

// ----- Callback ------------------------------------------------------------------------------

Result<std::string> await_callback(int listener_fd, const std::string& expected_state, std::chrono::milliseconds limit) {
  // Takes over the descriptor and closes it on every return, so the caller must have released it.
  process::Fd listener(listener_fd);
  int flags = ::fcntl(listener.get(), F_GETFL);
  // A connection reported by poll can be gone before accept; a blocking listener would then hang
  // past the time limit.
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail("listener blocking mode");
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Pending> pending;

  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return fail(fmt::format("sign-in timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    // A browser may open connections it never uses (pre-connects): they are dropped after a
    // short while and never end the wait.
    std::erase_if(pending, [&](const Pending& p) { return p.deadline <= now; });
    auto next = deadline;
    for (const auto& p : pending) next = std::min(next, p.deadline);
    // Sleeps until the nearest deadline. The cast rounds down, so 0.4 ms left would become 0 and
    // make the loop spin; the added 1 prevents that.
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()) + 1;

    // Entry 0 is the listener and entry i belongs to pending[i - 1]. This holds only while pending
    // keeps its order, so finished connections are noted in done and erased after the loop.
    std::vector<pollfd> fds{{listener.get(), POLLIN, 0}};
    for (const auto& p : pending) fds.push_back({p.fd.get(), POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("loopback accept failed: {}", errno_text(errno)));
    }
    if (n == 0) continue;

    std::vector<std::size_t> done;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Pending& p = pending[i - 1];
      char chunk[kMaxRequestBytes];
      // Asks for no more than the room left under the limit. That is never zero here, because a
      // full buffer is judged in the round that fills it.
      ssize_t got = ::recv(p.fd.get(), chunk, kMaxRequestBytes - p.buf.size(), 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means the browser closed the connection before sending a full line.
      if (got <= 0) {
        done.push_back(i - 1);
        continue;
      }
      p.buf.append(chunk, static_cast<std::size_t>(got));
      // The first line is enough, as the code and state are in it; the headers are not waited for.
      if (p.buf.find('\n') == std::string::npos && p.buf.size() < kMaxRequestBytes) continue;

      auto query = read_callback_query(text::from_utf8_lossy(p.buf));
      if (!query.code && !query.state && !query.error) {
        // An icon request or a stray visit: not the callback, so the wait goes on.
        send_all(p.fd.get(), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        done.push_back(i - 1);
        continue;
      }
      // The state must equal the random one made for this sign-in, which ties the callback to the
      // page that was opened.
      bool ok = query.state && query.code && crypto::constant_time_equal(*query.state, expected_state);
      send_page(p.fd.get(), ok ? kSuccessPage : kFailurePage);
      // A callback with an error, a wrong state or no code ends the sign-in at once, after the
      // failure page has been sent.
      if (!ok) return fail("authorization callback state mismatch");
      return std::move(*query.code);
    }
    // Erased from the back, so the smaller indices stay right: with 0 and 2 noted, 2 goes first
    // and 0 still names the same connection.
    for (auto it = done.rbegin(); it != done.rend(); ++it) pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*it));

    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // These concern a single connection that vanished or an interrupted call; the listener
        // itself still works.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return fail(fmt::format("loopback accept failed: {}", errno_text(errno)));
      }
      pending.push_back({process::Fd(fd), {}, std::chrono::steady_clock::now() + kConnectionReadLimit});
    }
  }
}

// ----- Sign-in -------------------------------------------------------------------------------

Result<SessionMeta> user_login(const LoginOptions& options) {
  auto cfg = client_config();
  if (!cfg.configured()) return fail(std::string(kNotConfigured));
  auto pkce = TQ_TRY(pkce_pair());
  auto state = TQ_TRY(random_urlsafe(24));

  process::Fd listener;
  // The first port that can be bound wins. The list must not be empty, since the error message
  // below reads its first and last entries.
  for (auto port : options.ports) {
    listener = bind_loopback(port);
    if (listener) break;
  }
  if (!listener)
    return fail(fmt::format("all registered loopback ports ({}-{}) are in use", options.ports.front(), options.ports.back()));
  auto port = TQ_TRY(local_port(listener.get()));
  // The socket is already listening before the browser opens, so a quick redirect finds it ready.
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);

  std::string base = trim_trailing_slashes(cfg.authkit_domain);
  // The page receives the PKCE challenge and state: only over TLS, or to this machine.
  if (!url::is_safe_remote_address(base))
    return fail(fmt::format("the sign-in page address must use https: {}", base));
  std::string auth_url = fmt::format(
      "{}/authorize?client_id={}&response_type=code&code_challenge={}&code_challenge_method=S256&redirect_uri={}"
      "&state={}&provider=authkit",
      base, url_encode(cfg.client_id), url_encode(pkce.challenge), url_encode(redirect_uri), url_encode(state));

  auto opened = options.open_url ? options.open_url(auth_url) : opener::open_url(auth_url);
  if (!opened) return fail("open system browser");

  // release() hands the descriptor over to await_callback, which closes it; keeping it here too
  // would close it twice.
  auto code = TQ_TRY(await_callback(listener.release(), state, options.callback_limit));
  // The verifier is first sent here. The browser saw only its hash, so a code alone is not enough
  // to obtain tokens.
  json::Value body = {{"client_id", cfg.client_id},
                      {"grant_type", "authorization_code"},
                      {"code", code},
                      {"code_verifier", pkce.verifier}};
  auto tokens = TQ_TRY(workos_authenticate(body, options.token_endpoint, options.token_limit));
  return store_tokens(tokens);
}

// ----- Session store -------------------------------------------------------------------------

std::string keychain_account() {
  // Secrets are filed under the gateway address in use, so changing gateways makes other entries
  // visible instead of mixing the tokens of two.
  auto c = creds::resolve();
  return c ? c->gateway_url : std::string(creds::kDefaultGatewayUrl);
}

std::optional<std::string> keychain_get(std::string_view item) {
  auto value = secret_store::current()->get(kKeychainService, item_account(item));
  // A store that fails, an entry that is absent and one that is blank all mean there is no secret.
  if (!value || !*value) return std::nullopt;
  auto trimmed = text::trim(**value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Status keychain_set(std::string_view item, std::string_view value) {
  return secret_store::current()->set(kKeychainService, item_account(item), value);
}

void keychain_delete(std::string_view item) { (void)secret_store::current()->remove(kKeychainService, item_account(item)); }

Result<fs::path> session_file_path() {
  auto home = home_dir();
  if (!home) return fail("no HOME");
  return *home / ".tarnquiver" / "session.json";
}

std::optional<SessionMeta> read_session() {
  auto path = session_file_path();
  if (!path) return std::nullopt;
  auto value = read_json_file(*path);
  if (!value) return std::nullopt;
  return parse_session(*value);
}

Result<SessionMeta> store_tokens(const TokenResponse& tokens) {
  auto claims = token_claims(tokens.access_token);
  auto now = now_seconds();
  SessionMeta m;
  m.user_id = string_member(claims, "sub").value_or("");
  m.org_id = string_member(claims, "org_id");
  // The organisation in the token comes first; the one beside it in the answer only fills a gap.
  if (!m.org_id) m.org_id = tokens.organization_id;
  if (tokens.user && tokens.user->is_object()) {
    m.email = string_member(*tokens.user, "email");
    auto first = string_member(*tokens.user, "first_name");
    auto last = string_member(*tokens.user, "last_name");
    if (first && last) m.name = *first + " " + *last;
    else if (first) m.name = first;
    else if (last) m.name = last;
  }
  auto exp = claims.find("exp");
  // Without a usable expiry in the token, the next statement assumes five minutes from now, so the
  // session is refreshed early instead of being kept indefinitely.
  if (exp != claims.end() && exp->is_number_unsigned()) m.access_token_expires_at = exp->get<std::uint64_t>();
  else m.access_token_expires_at = now + 300;
  m.gateway_url = keychain_account();

  if (tokens.refresh_token) {
    // Keeps the old refresh token as a spare before it is replaced. An answer without a new one
    // leaves the stored token alone.
    if (auto previous = keychain_get("refresh")) (void)keychain_set("refresh.bak", *previous);
    TQ_CHECK(keychain_set("refresh", *tokens.refresh_token));
  }
  TQ_CHECK(keychain_set("access", tokens.access_token));

  auto path = TQ_TRY(session_file_path());
  TQ_CHECK(files::ensure_private_dir(path.parent_path()));
  // Reached only when the tokens are stored. If an earlier step fails, the previous record stays
  // with its old expiry.
  TQ_CHECK(files::replace_private_json(path, session_record(m)));
  return m;
}

json::Value session_status() {
  json::Value out = {{"ok", true}, {"configured", client_config().configured()}};
  auto session = read_session();
  out["signed_in"] = session.has_value();
  if (session) {
    auto v = session_value(*session);
    // The gateway address belongs to the stored record and is taken out of the report.
    v.erase("gateway_url");
    out.update(v);
  }
  return out;
}

json::Value logout() {
  // The spare goes too, or refresh_session could start a new session from it after signing out.
  for (const char* item : {"access", "refresh", "refresh.bak"}) keychain_delete(item);
  if (auto path = session_file_path()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
  return {{"ok", true}};
}

// ----- Management bearer ---------------------------------------------------------------------

Result<SessionMeta> refresh_session(const std::string& endpoint) {
  auto cfg = client_config();
  auto token = keychain_get("refresh");
  // The spare is used only when the main entry is missing or blank, not when the service refuses
  // the main one.
  if (!token) token = keychain_get("refresh.bak");
  if (!token) return fail("no refresh token stored \u2014 sign in first");
  json::Value body = {{"client_id", cfg.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", *token}};
  auto tokens = TQ_TRY(workos_authenticate(body, endpoint));
  return store_tokens(tokens);
}

Result<ManagementAuth> management_auth(const std::string& endpoint) {
  if (auto session = read_session()) {
    // Refreshes 30 s ahead: a token that expires at 1000 is renewed from 970 on, so it does not
    // run out during the call it is meant for.
    if (now_seconds() + 30 >= session->access_token_expires_at) {
      // One refresh at a time in this process: a rotated refresh token presented twice can be
      // taken for reuse and end the session. A waiter looks again before refreshing.
      std::lock_guard lock(refresh_mutex());
      auto again = read_session();
      // Another thread may have refreshed while this one waited for the lock; its stored result is
      // then used as it is.
      if (again && now_seconds() + 30 < again->access_token_expires_at) {
        session = again;
      } else if (auto refreshed = refresh_session(endpoint)) {
        session = *refreshed;
      }
    }
    auto access = keychain_get("access");
    if (access && now_seconds() < session->access_token_expires_at) return ManagementAuth{*access, session->org_id};
  }
  // Reached without a session, without a stored access token or after its expiry. The API key then
  // takes the token's place, with the organisation from the same credentials.
  auto c = creds::resolve();
  if (!c) return fail(std::string(kNoCredentials));
  return ManagementAuth{c->api_key, c->org_id};
}

}  // namespace tq::auth
