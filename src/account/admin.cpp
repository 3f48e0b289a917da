/*
 * Builds URLs under one organisation's part of the gateway's admin API and makes two kinds of read
 * there: a generic GET and the model catalogue. admin_url checks a relative path twice, first as
 * plain text and then again after the URL has been parsed and its dot segments resolved, because
 * escaped dots pass the first check. Both reads resolve the credentials, check the gateway address
 * before the key is sent, and pass the gateway's error text through redact with that key. They
 * differ when nobody is signed in: admin_get fails, while admin_supported_models gives a normal
 * answer that says so.
 */
#include "account/admin.h"

#include <vector>

#include <fmt/format.h>

#include "account/org_client.h"
#include "core/text.h"
#include "core/http/url.h"
#include "core/http/url_credentials.h"
#include "models/creds.h"

namespace tq::admin {

namespace {

bool is_blank_char(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }

// Outside ASCII, white space, or another control character: none may reach a URL.
bool has_invalid_char(std::string_view text) {
  for (unsigned char c : text) {
    // 0x7f is DEL, the one ASCII control character above the space. Letters beyond ASCII are
    // refused through their UTF-8 bytes, which are all 0x80 or more.
    if (c >= 0x80 || is_blank_char(c) || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Gives -1 for anything but a hex digit, which percent_decode tests before it uses the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, so "%252e" becomes "%2e" and not a dot. A "%" without two hex digits after it
// stays as it is. "%2e" gives 2 * 16 + 14 = 46, the dot.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path as the URL Standard's parser leaves it: a segment that is "." or ".." once "%2e" (in
// either case) is read as a dot is resolved, and a dot segment at the end leaves its slash
// ("a/b/.." is "a/"). Other escapes stay as written.
std::string resolved_path(std::string_view path) {
  // The pieces are views into the argument and are joined before it can go away. "/a/%2E%2e/b"
  // keeps "a", drops it at the escaped "..", then keeps "b" and returns "/b".
  std::vector<std::string_view> out;
  std::size_t start = !path.empty() && path[0] == '/' ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view piece = path.substr(start, last ? std::string_view::npos : slash - start);
    const std::string decoded = percent_decode(piece);
    if (decoded == "." || decoded == "..") {
      // A ".." with nothing left to drop is ignored, so the result never climbs above the root.
      if (decoded == ".." && !out.empty()) out.pop_back();
      if (last) out.push_back({});
    } else {
      // The piece is kept as written; the decoded form serves only for the comparison with the dot
      // segments.
      out.push_back(piece);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string joined;
  for (const auto& p : out) {
    joined += '/';
    joined += p;
  }
  return joined.empty() ? "/" : joined;
}

// Characters a URL may not hold raw in its query; escaped so the parser takes the query as given.
std::string escape_query(std::string_view query) {
  std::string out;
  for (char c : query) {
    // "%" is not in the set, so an escape already present is not escaped twice: "a|b%20" becomes
    // "a%7Cb%20".
    if (std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out;
}

// The URL as the URL Standard's parser writes it back: scheme and host in lower case, the
// scheme's own port left out, dot segments (also written "%2e") resolved, and a query
// apostrophe escaped. Credentials in the gateway URL are refused: nothing may send them.
Result<std::string> normalised(const url::Url& parsed, std::string_view text, std::string_view path) {
  if (url::has_credentials(text)) return fail("The gateway URL is invalid.");
  std::string out = fmt::format("{}://{}", parsed.scheme, parsed.host);
  // The port must be the one of its own scheme: 443 is left out for https but written for http.
  const bool default_port = (parsed.scheme == "https" && parsed.port == 443) || (parsed.scheme == "http" && parsed.port == 80);
  if (parsed.port && !default_port) out += fmt::format(":{}", *parsed.port);
  out += path;
  if (parsed.query) {
    out += "?";
    for (char c : *parsed.query) out += c == '\'' ? std::string("%27") : std::string(1, c);
  }
  return out;
}

}  // namespace

Status validate_path_segment(std::string_view segment) {
  if (segment.empty()) return fail("Path segment is empty.");
  if (has_invalid_char(segment)) return fail("Path segment contains invalid characters.");
  if (segment == "." || segment == "..") return fail("Path segment must not be a traversal segment.");
  // "%" is refused with the delimiters, so an escaped slash such as "%2F" cannot stand in the
  // segment either.
  if (segment.find_first_of("#%/:?\\") != std::string_view::npos) {
    return fail("Path segment must not contain path or query delimiters.");
  }
  return {};
}

Result<std::string> admin_url(std::string_view gateway_url, std::string_view org_id, std::string_view path) {
  std::size_t qmark = path.find('?');
  // Without a "?" the position is npos and the whole path is taken. The segment rules below apply
  // to this part, the character check to the query as well.
  std::string_view q = path.substr(0, qmark);
  if (q.empty()) return fail("Admin path is empty.");
  if (has_invalid_char(path)) return fail("Admin path contains invalid characters.");
  // The check for empty above must come first, since front() on an empty view is undefined.
  if (q.front() == '/' || q.find("//") != std::string_view::npos || q.find('\\') != std::string_view::npos) {
    return fail("Admin path must be org-relative.");
  }
  for (std::size_t start = 0;;) {
    std::size_t slash = q.find('/', start);
    std::string_view piece = q.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty piece also arises from a slash at the end, so "projects/" is refused.
    if (piece.empty() || piece == "." || piece == "..") return fail("Admin path must not contain traversal segments.");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (q.find_first_of(":#") != std::string_view::npos) return fail("Admin path must not contain a scheme or fragment.");
  // These characters need no escaping, so the id can stand unchanged both in the URL and in the
  // prefix compared below.
  if (org_id.empty() ||
      org_id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") != std::string_view::npos) {
    return fail("The organization id is invalid.");
  }
  std::string text = fmt::format("{}/admin/v1/orgs/{}/{}", org_client::gateway_base(gateway_url), org_id, q);
  if (qmark != std::string_view::npos) text += "?" + escape_query(path.substr(qmark + 1));
  // Read as the URL Standard reads it: backslashes after "http:" are slashes, and one after the
  // host ends it.
  auto parsed = url::parse(url::special_reading(text));
  if (!parsed) return fail("The gateway URL is invalid.");
  // The closing slash keeps "acme" from matching "acme2". For "acme", the path
  // "projects/%2e%2e/%2e%2e/other" passes the text checks but resolves to "/admin/v1/orgs/other",
  // which lacks the prefix and is refused.
  std::string prefix = fmt::format("/admin/v1/orgs/{}/", org_id);
  // The gateway receives the resolved path, so that is what must stay inside the organisation.
  const std::string path_resolved = resolved_path(parsed->path);
  if (!path_resolved.starts_with(prefix)) return fail("Admin path must not contain traversal segments.");
  return normalised(*parsed, text, path_resolved);
}

Result<json::Value> admin_get(const std::string& path) {
  auto creds = creds::resolve();
  if (!creds) return fail("not_signed_in: sign in with `tarnquiver login` first");
  if (!creds->org_id) return fail("org_unknown: credentials do not name a single organization");
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  std::string url = TQ_TRY(admin_url(creds->gateway_url, *creds->org_id, path));
  auto client = org_client::make_client(org_client::Module::admin_read);
  auto answer = org_client::send(client, org_client::new_request(org_client::Module::admin_read, "GET", url), creds->api_key);
  if (!answer) return fail("The Tarnquiver gateway could not be reached.");
  if (!answer->body) return fail("The gateway returned an unreadable response.");
  auto body = json::parse(*answer->body);
  // The body is parsed before the status is looked at, so an error answer that is not JSON ends
  // here with its status in the message.
  if (!body) return fail(fmt::format("The gateway returned malformed JSON ({}).", org_client::status_text(answer->status)));
  if (answer->ok()) return std::move(*body);
  // Looks for the message inside "error", then at the top level, then falls back to a fixed
  // sentence.
  std::string message = org_client::string_at(*body, {"error", "message"})
                            .value_or(org_client::string_at(*body, {"message"}).value_or("The gateway rejected the request."));
  message = org_client::redact(message, creds->api_key, 300);
  return fail(fmt::format("{}: {}", org_client::status_text(answer->status), message));
}

Result<json::Ordered> admin_supported_models() {
  // Being signed out is an answer and not a failure: the caller gets the same three members, with
  // a reason and an empty list.
  auto signed_out = [](std::string reason) {
    json::Ordered out;
    out["signed_in"] = false;
    out["reason"] = std::move(reason);
    out["models"] = json::Ordered::array();
    return out;
  };
  auto creds = creds::resolve();
  if (!creds) return signed_out("Not signed in. Run `tarnquiver login` or sign in from Account.");
  if (!creds->org_id) return signed_out("No unambiguous active org in credentials.json; re-run `tarnquiver login`.");
  TQ_CHECK(org_client::check_gateway_address(creds->gateway_url));
  // The id goes through enc here, as this URL is put together without admin_url and its check of
  // the id's characters.
  std::string url = fmt::format("{}/admin/v1/orgs/{}/models", org_client::gateway_base(creds->gateway_url),
                                org_client::enc(*creds->org_id));
  auto client = org_client::make_client(org_client::Module::admin_models);
  auto answer = org_client::send(client, org_client::new_request(org_client::Module::admin_models, "GET", url), creds->api_key);
  if (!answer) return fail(fmt::format("model catalog request failed: {}", answer.error()));
  json::Value body = org_client::parse_or_null(answer->body);
  if (!answer->ok()) {
    auto message = org_client::string_at(body, {"error", "message"});
    return fail(org_client::redact(fmt::format("model catalog returned {}{}", org_client::status_text(answer->status),
                                               message ? ": " + *message : std::string()),
                                   creds->api_key));
  }
  json::Ordered out;
  out["signed_in"] = true;
  out["reason"] = nullptr;
  json::Value models = org_client::member_or(body, "models", json::Value::array());
  // The two JSON types are bridged by writing the list out and parsing it again. A "models" that
  // is missing or not an array becomes an empty list.
  out["models"] = models.is_array() ? json::Ordered::parse(json::write(models)) : json::Ordered::array();
  return out;
}

}  // namespace tq::admin
