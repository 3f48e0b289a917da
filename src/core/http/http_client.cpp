/*
 * Sends HTTP and HTTPS requests through a libcurl that is loaded on first need and closed again
 * when idle. Client::open() validates a request, takes a lease on the library, sets up one easy
 * and one multi handle and drives them until the final head is in. The returned Stream drives the
 * same handles further whenever its caller asks for a chunk, a line or the whole body. The libcurl
 * callbacks, the driving loop and the readers share one Impl, where received bytes wait in a
 * buffer and the first failure is kept with its secrets masked. send() and the for_each functions
 * are loops over such a stream.
 */
#include "core/http/http_client.h"
#include "core/http/http_library.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "core/crypto.h"
#include "core/redact.h"
#include "core/safe_open.h"

namespace tq::http_client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Handles ASCII only, whatever the locale, as header names need.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// Accepts tabs and printable ASCII. One byte outside that range, such as any part of a UTF-8
// sequence, rejects the whole text; empty text passes.
bool visible_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

// The characters HTTP allows in a header name or a method; open() checks both with it.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header fields whose values are credentials and must never reach an error message.
bool credential_header(std::string_view name) {
  // Matching on parts of the name is broad on purpose of masking: "X-Api-Key" and "X-Auth-Token"
  // both count, whatever their letter case.
  std::string n = lower(name);
  return n == "authorization" || n == "proxy-authorization" || n == "cookie" ||
         n.find("token") != std::string::npos || n.find("secret") != std::string::npos ||
         n.find("key") != std::string::npos;
}

// 30000 gives "30 s" and 1500 gives "1500 ms"; only whole seconds lose the finer unit.
std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  // The full qualification is needed, because inside this namespace the plain name means this
  // function and not the namespace that holds mask().
  return ::tq::redact::mask(text, secrets, "[redacted]");
}

// libcurl is mapped while requests need it, not for the life of the process: with it come some
// thirty libraries (TLS, Kerberos, LDAP, RTMP, SSH) that an idle process has no use for. Every
// live handle holds a lease; a short while after the last one goes, the library is closed, and
// the next request loads it again. The pause keeps a run of requests from paying for a load each.
struct CurlApi {
  // decltype takes only the type from curl's header. The function itself is not referenced, so the
  // program needs no link-time dependency on libcurl.
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Filled while the library is loaded; read without the lock only by holders of a lease, during
// which it cannot change.
CurlApi g_curl{};

constexpr milliseconds kUnloadAfter{1000};

// The process-wide state of the loaded library. The handle is set exactly while the library is
// loaded, and it is closed only when there are no leases, no pin and no newer generation.
struct CurlLibrary {
  std::mutex mutex;  // guards everything below and g_curl
  void* handle = nullptr;
  std::size_t leases = 0;
  std::uint64_t generation = 0;  // moves on at every lease taken, voiding a pending unload
  // Set once a transfer is freed before its name lookup finished: libcurl then leaves the
  // lookup's thread to end on its own, running libcurl's code, so the library stays for good.
  bool pinned = false;
};

CurlLibrary& curl_library() {
  // Allocated once and never destroyed, so a lease or a delayed unload that runs late in process
  // exit still finds a valid mutex.
  static auto* library = new CurlLibrary();
  return *library;
}

// Must be called with the library's mutex held. The global table and the handle are set only after
// every step has succeeded, so a failed load leaves the state as it was and the next request tries
// again.
Status load_curl(CurlLibrary& lib) {
  // OpenSSL is set up by us before libcurl sets it up, so that it keeps no exit handler.
  if (auto loaded = crypto::load_library(); !loaded) {
    return fail(fmt::format("http client init failed: {}", loaded.error()));
  }
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a transfer; RTLD_LOCAL
  // keeps libcurl's symbols from serving libraries loaded later.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(fmt::format("http client init failed: {}", why ? why : "libcurl.so.4 not found"));
  }
  CurlApi api{};
  std::string missing;
  // Looks up one function and stores it in its slot. The first name not found is remembered and
  // the rest are still tried, so one test after all the calls is enough.
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    if (!slot && missing.empty()) missing = name;
  };
  bind(api.global_init, "curl_global_init");
  bind(api.global_cleanup, "curl_global_cleanup");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_wakeup, "curl_multi_wakeup");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_strerror, "curl_multi_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    ::dlclose(handle);
    return fail(fmt::format("http client init failed: libcurl lacks {}", missing));
  }
  // Has to run before any handle is created; its counterpart is the cleanup call in
  // unload_if_idle().
  if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    // Copied into a string before the library is closed, since the text lives in the library's own
    // memory.
    std::string why = api.easy_strerror(code);
    ::dlclose(handle);
    return fail(fmt::format("http client init failed: {}", why));
  }
  // Published only now, when the table is complete and the library is initialised.
  g_curl = api;
  lib.handle = handle;
  return {};
}

// Runs a pause after the last lease went. If that was at generation 7 and another request came and
// went meanwhile, the counter stands at 8 and this call does nothing; the later lease has
// scheduled its own unload.
void unload_if_idle(std::uint64_t generation) {
  CurlLibrary& lib = curl_library();
  std::lock_guard lock(lib.mutex);
  if (lib.leases != 0 || lib.generation != generation || !lib.handle || lib.pinned) return;
  // Must come before dlclose, while the code it calls is still mapped.
  g_curl.global_cleanup();
  ::dlclose(lib.handle);
  lib.handle = nullptr;
  // Clears the pointers, which would otherwise point into unmapped memory.
  g_curl = CurlApi{};
}

// Keeps libcurl loaded while it lives; held by every stream, which frees its handles first.
class CurlLease {
 public:
  static Result<CurlLease> take() {
    CurlLibrary& lib = curl_library();
    std::lock_guard lock(lib.mutex);
    // A failed load returns from here before anything is counted, so there is no lease to give
    // back.
    if (!lib.handle) TQ_CHECK(load_curl(lib));
    ++lib.leases;
    // Voids an unload that is still waiting from an earlier idle moment, even if this lease is
    // gone again before it fires.
    ++lib.generation;
    return CurlLease(true);
  }
  CurlLease() = default;
  // The moved-from lease no longer counts as held, so each lease taken is given back once.
  CurlLease(CurlLease&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  CurlLease& operator=(CurlLease&& other) noexcept {
    if (this != &other) {
      // The lease held so far moves into a local that gives it back at the end of the block, after
      // the other one has been taken over.
      CurlLease old(std::move(*this));
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  // Only the lease that brings the count to zero schedules an unload; a moved-from or default one
  // does nothing.
  ~CurlLease() {
    if (!held_) return;
    CurlLibrary& lib = curl_library();
    std::uint64_t generation = 0;
    {
      // The lock is limited to this block, so the task is scheduled without holding the mutex that
      // unload_if_idle() takes.
      std::lock_guard lock(lib.mutex);
      if (--lib.leases != 0) return;
      generation = lib.generation;
    }
    tasks::spawn_after(kUnloadAfter, [generation] { unload_if_idle(generation); });
  }

 private:
  explicit CurlLease(bool held) : held_(held) {}
  bool held_ = false;
};

}  // namespace

// Loads the library if needed and pins it. Nothing clears the pin, so from then on requests never
// pay for another load. No lease is taken.
Status keep_loaded() {
  CurlLibrary& lib = curl_library();
  std::lock_guard lock(lib.mutex);
  if (!lib.handle) TQ_CHECK(load_curl(lib));
  lib.pinned = true;
  return {};
}

namespace {

bool is_redirect(int status) {
  // Only the codes that send the client on to a Location: 300 and 304 are answers in their own
  // right.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Run on every caller-supplied field before it reaches libcurl, which takes headers as whole
// lines: a line break in a value would begin another header, and a NUL would cut the line short.
Status check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), token_char)) {
    return fail(fmt::format("invalid header name: {:?}", std::string(name)));
  }
  // The explicit length keeps the NUL in the set; without it the view would end after the line
  // feed.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(fmt::format("invalid header value for {}", name));
  }
  return {};
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are stripped at the back as well, because libcurl hands header lines over with their
  // CR LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headers

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Removing comes first, while the name is still intact; the next line moves it away. All fields
  // of that name go, whatever their case, and the new one is placed at the end.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

bool Headers::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string> Headers::get(std::string_view name) const {
  // With repeated fields the first one wins; fields() shows them all.
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// For values that are shown or logged: one with control or non-ASCII characters is treated as
// absent, not cleaned up.
std::optional<std::string> Headers::get_text(std::string_view name) const {
  auto value = get(name);
  if (!value || !visible_text(*value)) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------
// Request and Response

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Like the POST helpers below, this starts from a GET request and changes only what differs.
Request Request::del(std::string url) { return get(std::move(url)).with_method("DELETE"); }

Request Request::post_json(std::string url, const json::Value& body) {
  return get(std::move(url)).with_method("POST").json_body(body);
}

Request Request::post_json(std::string url, const json::Ordered& body) {
  return get(std::move(url)).with_method("POST").json_body(body);
}

Request& Request::with_method(std::string m) {
  method = std::move(m);
  return *this;
}

// Adds without replacing, so calling it twice with one name sends the field twice.
Request& Request::header(std::string name, std::string value) {
  headers.add(std::move(name), std::move(value));
  return *this;
}

Request& Request::bearer(std::string token) {
  bearer_token = std::move(token);
  return *this;
}

Request& Request::param(std::string key, std::string value) {
  query.emplace_back(std::move(key), std::move(value));
  return *this;
}

Request& Request::json_body(const json::Value& value) { return text_body(json::write(value), "application/json"); }

Request& Request::json_body(const json::Ordered& value) { return text_body(json::write(value), "application/json"); }

Request& Request::form_body(const url::Params& params) {
  return text_body(url::form_encode(params), "application/x-www-form-urlencoded");
}

Request& Request::text_body(std::string text, std::string content_type) {
  body = std::move(text);
  // Replaces an earlier content type, so the last body set decides both the body and its type.
  headers.set("Content-Type", std::move(content_type));
  return *this;
}

Request& Request::upload_file(std::filesystem::path path, std::uint64_t size,
                              std::function<void(std::string_view)> on_piece) {
  // Only the path is stored; the file is opened in Client::open(). The size given here is what
  // gets declared and sent, whatever the file's length is by then.
  file_body = FileBody{std::move(path), size, std::move(on_piece)};
  return *this;
}

Request& Request::range(std::uint64_t from) {
  range_from = from;
  return *this;
}

Request& Request::cancel_with(tasks::CancelToken token) {
  cancel = std::move(token);
  return *this;
}

Request& Request::secret(std::string value) {
  secrets.push_back(std::move(value));
  return *this;
}

std::optional<std::string> Response::request_id() const { return headers.get_text("x-tarnquiver-request-id"); }

// Parses anew on each call, so a caller that needs the value more than once should keep it.
Result<json::Value> Response::json() const { return json::parse(body); }

// ---------------------------------------------------------------------------------------------
// Stream: one easy handle driven by its own multi handle, so the caller pulls the body at its
// own pace and silence can be measured with finer grain than curl's one-second low-speed check.

struct Stream::Impl {
  CurlLease lease;  // first, so it goes last: after every handle below is freed
  Settings settings;
  std::vector<std::string> secrets;
  std::optional<tasks::CancelToken> cancel;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  // libcurl does not copy the POST data but reads it during the transfer, so it must live as long
  // as the handle.
  std::string body_copy;
  bool head_request = false;
  // libcurl writes its detailed error text here; the first byte stays zero while there is none.
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  // Wakes a poll in progress when the token is cancelled; declared after `multi` so it goes first.
  std::optional<tasks::CancelToken::Callback> wake;

  int status = 0;
  Headers headers;
  std::string effective_url;
  // Set once the final head is complete, not after interim heads or redirects that are being
  // followed. Client::open() returns as soon as it holds.
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;  // the transfer's own, once done
  std::optional<std::string> error;

  std::string pending;   // body bytes received, not yet handed out
  std::string line_buf;  // bytes of a line not yet complete
  Clock::time_point last_activity = Clock::now();

  // A body streamed from a file, and the bytes moved either way for the stall limit.
  int body_fd = -1;
  // Bytes of the declared size not yet read from the file; on_read() never reads beyond it.
  std::uint64_t body_left = 0;
  std::function<void(std::string_view)> on_piece;
  // Why on_read() stopped the transfer. libcurl itself reports only an abort, so describe() takes
  // the reason from here.
  std::optional<std::string> body_error;
  // The sum of bytes sent and received when on_progress() last saw it change; the stall limit
  // counts from that moment.
  curl_off_t moved = 0;
  Clock::time_point last_moved = Clock::now();

  ~Impl() {
    // Goes before the handles, so no cancellation can wake a multi handle that has been freed.
    wake.reset();
    if (body_fd >= 0) ::close(body_fd);
    // The easy handle must leave the multi handle before either of them is freed.
    if (multi && easy) g_curl.multi_remove_handle(multi, easy);
    if (easy) {
      // A lookup that answered, even "no such host", has had its thread joined.
      curl_off_t lookup_us = 0;
      const bool looked_up =
          (g_curl.easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us) == CURLE_OK && lookup_us > 0) ||
          (done && (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY));
      if (!looked_up) {
        CurlLibrary& lib = curl_library();
        std::lock_guard lock(lib.mutex);
        lib.pinned = true;
      }
      g_curl.easy_cleanup(easy);
    }
    if (multi) g_curl.multi_cleanup(multi);
    // libcurl keeps using this list until the easy handle is gone, so it is freed afterwards.
    if (header_list) g_curl.slist_free_all(header_list);
  }

  void fail_with(std::string message) {
    // Only the first failure is kept; a later one must not hide the cause.
    if (!error) error = redact(std::move(message), secrets);
  }

  // Called by libcurl once per header line, for every head of the transfer. Returning anything but
  // the full byte count would make libcurl abort.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    const bool status_line = line.starts_with("HTTP/");
    if (status_line) {
      // A new head begins (after a 1xx or a redirect): only the last one counts.
      self->headers = Headers{};
      self->status = 0;
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        // For "HTTP/1.1 200 OK" the space is at index 8, so the three characters from index 9 give
        // 200. If they are no number the status stays 0.
        auto code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), self->status);
      }
    }
    // An interim (1xx) head is not the answer: it does not break the silence a read may keep.
    if (self->status < 100 || self->status > 199 || self->status == 101) self->last_activity = Clock::now();
    if (status_line) return n;
    // An empty line ends a head. Whether it was the final one depends on its status and on whether
    // libcurl will follow the redirect: a 302 without a Location field is the answer itself.
    if (trim_ows(line).empty()) {
      bool followed = self->settings.follow_redirects && is_redirect(self->status) &&
                      self->headers.contains("location");
      if (self->status >= 200 && !followed) self->head_done = true;
    } else if (line.front() == ' ' || line.front() == '\t') {
      // A line that begins with white space continues the previous field: "a: 1" followed by "  2"
      // gives "1 2". Headers cannot be edited in place, so the list is copied, changed and
      // rebuilt.
      if (!self->headers.fields().empty()) {
        auto fields = self->headers.fields();
        fields.back().second += ' ';
        fields.back().second += trim_ows(line);
        self->headers = Headers{};
        for (auto& [k, v] : fields) self->headers.add(std::move(k), std::move(v));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon, so values may contain more of them. A line without any colon is
      // ignored.
      self->headers.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::size_t n = size * count;
    self->last_activity = Clock::now();
    // Body bytes prove that the head is over, even when on_header() did not mark it.
    self->head_done = true;
    // Everything received in one step is buffered here until pull() hands it out, including body
    // bytes that arrive together with the head.
    self->pending.append(data, n);
    return n;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    // The smaller of libcurl's buffer and the declared rest, so a file that has grown meanwhile is
    // not sent beyond its declared size.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, self->body_left));
    if (want == 0) return 0;
    for (;;) {
      ssize_t n = ::read(self->body_fd, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        self->body_error = fmt::format("request body unreadable: {}", std::strerror(errno));
        return CURL_READFUNC_ABORT;
      }
      // The file is shorter than declared. The length has already been promised to the server, so
      // the transfer is aborted instead of ending short.
      if (n == 0) {
        self->body_error = "request body ended early";
        return CURL_READFUNC_ABORT;
      }
      self->body_left -= static_cast<std::uint64_t>(n);
      // Runs inside the transfer on the thread that drives it, and the view is valid only during
      // the call.
      if (self->on_piece) self->on_piece(std::string_view(buffer, static_cast<std::size_t>(n)));
      return static_cast<std::size_t>(n);
    }
  }

  // A return value other than 0 makes libcurl abort, which describe() then reports as a
  // cancellation. Any change in the byte sum, in either direction of transfer, counts as movement.
  static int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Impl*>(user);
    if (dlnow + ulnow != self->moved) {
      self->moved = dlnow + ulnow;
      self->last_moved = Clock::now();
    }
    return self->cancel && self->cancel->cancelled() ? 1 : 0;
  }

  std::string describe(CURLcode code) const {
    // The text in errbuf is specific to this transfer; the generic phrase for the code is used
    // only when it is empty.
    std::string detail = errbuf[0] ? std::string(errbuf.data()) : std::string(g_curl.easy_strerror(code));
    switch (code) {
      case CURLE_ABORTED_BY_CALLBACK:
      case CURLE_READ_ERROR:
        // Both codes come from our own callbacks: a recorded reason means that the request's file
        // failed, none means that the token was cancelled.
        return body_error ? *body_error : "request cancelled";
      case CURLE_OPERATION_TIMEDOUT: {
        curl_off_t connected = 0;
        g_curl.easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
        // The connect time stays 0 until a connection stands, which tells the connect limit from
        // the limit on the whole request, as libcurl has one code for both.
        if (connected == 0 && settings.connect_timeout) {
          return fmt::format("connect timed out after {}", duration_text(*settings.connect_timeout));
        }
        if (settings.total_timeout) {
          return fmt::format("request timed out after {}", duration_text(*settings.total_timeout));
        }
        return fmt::format("timed out: {}", detail);
      }
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return fmt::format("connection failed: {}", detail);
      case CURLE_UNSUPPORTED_PROTOCOL:
        return fmt::format("unsupported URL scheme: {}", detail);
      case CURLE_URL_MALFORMAT:
        return fmt::format("invalid URL: {}", detail);
      case CURLE_TOO_MANY_REDIRECTS:
        return fmt::format("too many redirects: {}", detail);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
        return fmt::format("TLS failure: {}", detail);
      default:
        return fmt::format("transfer failed: {}", detail);
    }
  }

  // Runs the transfer until `ready()` holds, the transfer ends, or it must stop (cancelled,
  // silent for too long). A failure is kept in `error`; bytes received before it stay pending.
  template <class Ready>
  void drive(Ready ready) {
    // The limits count from the later of the last activity and the start of this call, so time the
    // caller spends between reads is not held against the server. With a 30 s limit, a byte at 0 s
    // and a call at 50 s, the limit is reached at 80 s.
    auto wait_from = Clock::now();
    while (!done && !error) {
      int running = 0;
      // Does whatever can be done without blocking; the header, body, read and progress callbacks
      // run inside this call.
      CURLMcode mc = g_curl.multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        fail_with(fmt::format("transfer failed: {}", g_curl.multi_strerror(mc)));
        return;
      }
      int queued = 0;
      while (CURLMsg* msg = g_curl.multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        done = true;
        result = msg->data.result;
        if (msg->data.result != CURLE_OK) {
          // The message is put together at once, while the handle still has the timing and error
          // text that describe() asks for.
          fail_with(describe(msg->data.result));
        } else {
          long code = 0;
          g_curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
          status = static_cast<int>(code);
          // A transfer that ended well has its head by definition, even if on_header() never
          // marked it complete.
          head_done = true;
        }
      }
      note_effective_url();
      if (done) return;
      // Tested before the cancellation and the limits, so data that has just arrived is delivered
      // even if a limit ran out at the same moment.
      if (ready()) return;
      if (cancel && cancel->cancelled()) {
        fail_with("request cancelled");
        return;
      }
      // Longest single wait. The limits below shorten it, so that the loop wakes when one of them
      // is due: with 300 ms left, the poll lasts at most 300 ms.
      int wait_ms = 1000;
      if (settings.read_timeout) {
        // last_activity moves only with received heads and body bytes; time spent connecting or
        // uploading counts as silence here. Uploads are measured by the stall limit below, which
        // counts bytes both ways.
        auto silent_since = std::max(last_activity, wait_from);
        auto left = *settings.read_timeout - std::chrono::duration_cast<milliseconds>(Clock::now() - silent_since);
        if (left.count() <= 0) {
          fail_with(fmt::format("read timed out after {} without data", duration_text(*settings.read_timeout)));
          return;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
      }
      if (settings.stall_timeout) {
        auto left = *settings.stall_timeout -
                    std::chrono::duration_cast<milliseconds>(Clock::now() - std::max(last_moved, wait_from));
        if (left.count() <= 0) {
          fail_with(fmt::format("transfer stalled: no byte moved for {}", duration_text(*settings.stall_timeout)));
          return;
        }
        wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
      }
      // Sleeps until a socket is ready, the time is up or the cancellation callback wakes it; the
      // loop then looks at everything again.
      g_curl.multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  void note_effective_url() {
    // Recorded once, after the final head, when redirects have been followed and the address no
    // longer changes.
    if (!head_done || !effective_url.empty()) return;
    char* where = nullptr;
    g_curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &where);
    // Copied, because the text belongs to the easy handle.
    if (where) effective_url = where;
  }

  // The base of every reader. It gives buffered bytes first, then the failure, then the end, so
  // what arrived before a failure is not lost. The transfer is driven only when the buffer is
  // empty, which is how the caller's pace governs it.
  Result<std::optional<std::string>> pull() {
    if (pending.empty() && !done && !error) drive([this] { return !pending.empty(); });
    if (!pending.empty()) return std::optional<std::string>(std::exchange(pending, {}));
    if (error) return fail(*error);
    return std::optional<std::string>();
  }
};

// The moves and the destructor are defined here, where Impl is complete. Moving a Stream leaves
// Impl at its address, which the libcurl callbacks hold as a raw pointer.
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

int Stream::status() const { return impl_->status; }
const Headers& Stream::headers() const { return impl_->headers; }
const std::string& Stream::url() const { return impl_->effective_url; }
std::optional<std::string> Stream::request_id() const { return impl_->headers.get_text("x-tarnquiver-request-id"); }

Result<std::optional<std::string>> Stream::next_chunk() {
  // Bytes that next_line() read past its last line come first, so a caller may change from lines
  // to chunks without losing any.
  if (!impl_->line_buf.empty()) return std::optional<std::string>(std::exchange(impl_->line_buf, {}));
  return impl_->pull();
}

Result<std::optional<std::string>> Stream::next_line() {
  Impl& s = *impl_;
  // The part of line_buf already searched. Only new bytes are looked through, so a long line
  // arriving in many small chunks is not scanned from its start each time.
  std::size_t scanned = 0;
  for (;;) {
    std::size_t nl = s.line_buf.find('\n', scanned);
    std::size_t line_end = nl == std::string::npos ? s.line_buf.size() : nl;
    // Applies to unfinished lines too, so a body without line breaks cannot grow the buffer
    // without end. The line feed is not counted, but a carriage return is: with a limit of 10, ten
    // bytes pass and eleven fail.
    if (line_end > s.settings.max_line_bytes) {
      s.fail_with(fmt::format("response line exceeds {} bytes", s.settings.max_line_bytes));
      return fail(*s.error);
    }
    if (nl != std::string::npos) {
      std::string line = s.line_buf.substr(0, nl);
      s.line_buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    scanned = s.line_buf.size();
    auto chunk = TQ_TRY(s.pull());
    if (!chunk) {
      // At the end of the body, left-over bytes form a last line without a line feed. "a\nb" gives
      // "a" and "b"; "a\n" gives only "a", with no empty line after it.
      if (s.line_buf.empty()) return std::optional<std::string>();
      std::string line = std::exchange(s.line_buf, {});
      if (line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    s.line_buf += *chunk;
  }
}

Result<std::string> Stream::read_all() {
  Impl& s = *impl_;
  const std::size_t cap = s.settings.max_body_bytes;
  auto too_large = [&]() -> Result<std::string> {
    s.fail_with(fmt::format("response body exceeds {} bytes", cap));
    return fail(*s.error);
  };
  // A declared length over the limit fails before anything is read. Answers that never carry a
  // body may declare the length of the one they stand for.
  bool bodiless = s.head_request || s.status == 204 || s.status == 304;
  if (auto declared = s.headers.get("content-length"); declared && !bodiless) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    // Only a cleanly parsed length is used for the early refusal. One that cannot be parsed is
    // passed over, and the limit in the loop below still holds.
    if (ec == std::errc() && end == declared->data() + declared->size() && length > cap) return too_large();
  }
  // Starts with what next_line() left over, so this returns the whole rest of the body after some
  // lines were read.
  std::string body = std::exchange(s.line_buf, {});
  for (;;) {
    // Checked after each chunk, so the body can pass the limit by at most one chunk before the
    // read fails. A body of exactly the limit is accepted.
    if (body.size() > cap) return too_large();
    auto chunk = TQ_TRY(s.pull());
    if (!chunk) break;
    body += *chunk;
  }
  if (body.size() > cap) return too_large();
  return body;
}

// ---------------------------------------------------------------------------------------------
// Client

Result<Stream> Client::open(const Request& request) const {
  auto impl = std::make_unique<Stream::Impl>();
  // Has to precede every use of the function table, which is empty while the library is not
  // loaded.
  impl->lease = TQ_TRY(CurlLease::take());
  impl->settings = settings_;
  impl->cancel = request.cancel;
  impl->secrets = request.secrets;
  // The secrets are gathered before the first check that can fail, so that every message built by
  // the helper below is masked.
  if (request.bearer_token) impl->secrets.push_back(*request.bearer_token);
  for (const auto& [name, value] : request.headers.fields()) {
    if (credential_header(name)) impl->secrets.push_back(value);
  }
  auto failed = [&](std::string message) { return fail(redact(std::move(message), impl->secrets)); };

  std::string target = url::with_query(request.url, request.query);
  auto parsed = url::parse(target);
  if (!parsed) return failed(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return failed(fmt::format("unsupported URL scheme: {}", parsed->scheme));
  }
  // All text from the caller is checked before a handle exists, so a malformed request never
  // reaches the network.
  for (const auto& [name, value] : request.headers.fields()) {
    if (auto ok = check_header(name, value); !ok) return failed(ok.error());
  }
  if (request.bearer_token) {
    if (auto ok = check_header("authorization", *request.bearer_token); !ok) return failed(ok.error());
  }
  if (settings_.user_agent) {
    if (auto ok = check_header("user-agent", *settings_.user_agent); !ok) return failed(ok.error());
  }
  if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), token_char)) {
    return failed(fmt::format("invalid method: {:?}", request.method));
  }
  if (request.cancel && request.cancel->cancelled()) return failed("request cancelled");

  impl->easy = g_curl.easy_init();
  impl->multi = g_curl.multi_init();
  if (!impl->easy || !impl->multi) return failed("http client init failed: could not create a handle");
  CURL* h = impl->easy;

  g_curl.easy_setopt(h, CURLOPT_URL, target.c_str());
  // Limits both the first request and any redirect to HTTP and HTTPS, so a Location cannot lead to
  // another protocol that libcurl supports, such as file.
  g_curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  g_curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which is not workable in a program with
  // several threads.
  g_curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  g_curl.easy_setopt(h, CURLOPT_ERRORBUFFER, impl->errbuf.data());
  g_curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &Stream::Impl::on_header);
  g_curl.easy_setopt(h, CURLOPT_HEADERDATA, impl.get());
  g_curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &Stream::Impl::on_body);
  g_curl.easy_setopt(h, CURLOPT_WRITEDATA, impl.get());
  g_curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Stream::Impl::on_progress);
  g_curl.easy_setopt(h, CURLOPT_XFERINFODATA, impl.get());
  // libcurl calls the progress function only when this is off. Without it neither the stall limit
  // nor a cancellation during the transfer would be noticed by on_progress().
  g_curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // Peers are verified against the system trust store, always.
  g_curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name; verifying the chain alone
  // would accept a valid certificate of another host.
  g_curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  g_curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, settings_.follow_redirects ? 1L : 0L);
  g_curl.easy_setopt(h, CURLOPT_MAXREDIRS, settings_.max_redirects);
  if (settings_.connect_timeout) {
    g_curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
  }
  if (settings_.total_timeout) {
    g_curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout->count()));
  }
  if (settings_.user_agent) g_curl.easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent->c_str());
  // Proxies from the environment apply, but never to this machine: local services get bearer
  // tokens that must not pass through a proxy.
  std::string no_proxy = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* value = std::getenv(name); value && *value) {
      no_proxy = std::string_view(value) == "*" ? "*" : fmt::format("{},{}", value, no_proxy);
      break;
    }
  }
  g_curl.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

  if (request.method == "HEAD") {
    impl->head_request = true;
    // Also tells libcurl not to expect a body. With just the method's name changed, it would wait
    // for the bytes that the Content-Length announces.
    g_curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    g_curl.easy_setopt(h, CURLOPT_POST, 1L);
  } else if (request.method != "GET") {
    // Changes only the word sent as the method; how a body is sent is decided by the options
    // below.
    g_curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.file_body) {
    auto body = files::open_regular(request.file_body->path);
    if (!body) return failed(fmt::format("request body unreadable: {}", body.error().cause()));
    // The descriptor now belongs to Impl, whose destructor closes it, also when a later step here
    // fails.
    impl->body_fd = body->release().release();
    impl->body_left = request.file_body->size;
    impl->on_piece = request.file_body->on_piece;
    g_curl.easy_setopt(h, CURLOPT_UPLOAD, 1L);
    g_curl.easy_setopt(h, CURLOPT_READFUNCTION, &Stream::Impl::on_read);
    g_curl.easy_setopt(h, CURLOPT_READDATA, impl.get());
    g_curl.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.file_body->size));
  } else if (request.body || request.method == "POST") {
    // A POST without a body gets an empty one. Otherwise libcurl would ask its read function for
    // data, which by default reads standard input.
    impl->body_copy = request.body.value_or("");
    g_curl.easy_setopt(h, CURLOPT_POSTFIELDS, impl->body_copy.c_str());
    // The length is given explicitly, so a body with NUL bytes is sent whole.
    g_curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->body_copy.size()));
  }

  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers.fields()) {
    // "Name;" is curl's way to send a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.bearer_token) lines.push_back("Authorization: Bearer " + *request.bearer_token);
  // An open-ended range: 500 gives "Range: bytes=500-", everything from byte 500 on. Whether the
  // server honoured it shows in the status, 206 or 200.
  if (request.range_from) lines.push_back(fmt::format("Range: bytes={}-", *request.range_from));
  // No 100-continue round trip, no "Accept: */*" that the caller did not ask for, and no form
  // content type that the caller did not ask for.
  lines.push_back("Expect:");
  // A name with nothing after the colon tells libcurl to leave out the header it would add by
  // itself.
  if (!request.headers.contains("accept")) lines.push_back("Accept:");
  if ((request.body || request.method == "POST") && !request.headers.contains("content-type")) {
    lines.push_back("Content-Type:");
  }
  for (const auto& line : lines) {
    // On failure the list built so far is left intact and still belongs to Impl, so the early
    // return frees it.
    curl_slist* next = g_curl.slist_append(impl->header_list, line.c_str());
    if (!next) return failed("http client init failed: out of memory");
    impl->header_list = next;
  }
  g_curl.easy_setopt(h, CURLOPT_HTTPHEADER, impl->header_list);

  if (g_curl.multi_add_handle(impl->multi, h) != CURLM_OK) return failed("http client init failed: multi handle");
  if (impl->cancel) {
    // The callback captures the bare handle and not Impl; it is valid because the destructor
    // removes the callback before freeing the handle.
    CURLM* multi = impl->multi;
    impl->wake.emplace(*impl->cancel, [multi] { g_curl.multi_wakeup(multi); });
  }

  // Both clocks start again here, so that the time spent on the setup above does not count towards
  // the limits.
  impl->last_activity = Clock::now();
  impl->last_moved = impl->last_activity;
  impl->drive([&s = *impl] { return s.head_done; });
  // Only a missing head fails the call. If the transfer broke after the head, the stream is
  // returned, and its reads give the received bytes first and then the error.
  if (!impl->head_done) {
    return fail(impl->error.value_or("transfer failed: no response"));
  }
  return Stream(std::move(impl));
}

// Any status counts as a result, 404 as much as 200; an error means that no complete answer was
// received.
Result<Response> Client::send(const Request& request) const {
  Stream stream = TQ_TRY(open(request));
  std::string body = TQ_TRY(stream.read_all());
  return Response{stream.status(), stream.headers(), std::move(body), stream.url()};
}

Result<Response> Client::for_each_chunk(const Request& request,
                                        const std::function<Status(std::string_view)>& fn) const {
  // The head is not judged here, so the function is also given the body of a failure status. When
  // it returns an error the loop ends, and the stream's destructor drops the rest of the transfer.
  Stream stream = TQ_TRY(open(request));
  while (auto chunk = TQ_TRY(stream.next_chunk())) TQ_CHECK(fn(*chunk));
  return Response{stream.status(), stream.headers(), {}, stream.url()};
}

Result<Response> Client::for_each_line(const Request& request,
                                       const std::function<Status(std::string_view)>& fn) const {
  // Stops early in the same way as for_each_chunk(). The returned response has an empty body, as
  // the lines were already handed out.
  Stream stream = TQ_TRY(open(request));
  while (auto line = TQ_TRY(stream.next_line())) TQ_CHECK(fn(*line));
  return Response{stream.status(), stream.headers(), {}, stream.url()};
}

// ---------------------------------------------------------------------------------------------
// Status phrases

std::optional<std::string_view> reason_phrase(int status) {
  // Unassigned codes give none, which lets status_text() tell them from known ones.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  // Pads to three digits: 404 gives "404 Not Found", 599 gives "599 <unknown status code>", and a
  // status of 0 is shown as "000".
  return fmt::format("{:03} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

}  // namespace tq::http_client
