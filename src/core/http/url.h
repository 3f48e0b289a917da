#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tq::url {

// An absolute URL taken apart. Text fields hold the URL's own (still percent-encoded) text.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool userinfo = false;  // something stood before "@" in the authority (set by parse_standard)
};

using Params = std::vector<std::pair<std::string, std::string>>;

// Parses an absolute URL with a host ("http://h:1/p?q"). Errors: "invalid URL: {text}".
Result<Url> parse(std::string_view text);

// An address as the URL Standard reads it before parsing, written so that `parse` reads it the
// same way: spaces and control characters at the ends dropped, tabs and line breaks removed, and
// for http, https, ws, wss and ftp any run of slashes and backslashes after the scheme read as
// "//" and a backslash before the query as "/" (so "http:" + two backslashes + "h:1" is
// "http://h:1"). Other schemes get only the first two steps.
std::string special_reading(std::string_view text);

// Percent-encodes a value to stand as one path segment: only unreserved characters stay, so
// "/", "?", "#" and "%" cannot change the path; "." and ".." are encoded too.
std::string encode_segment(std::string_view value);

// application/x-www-form-urlencoded: "a=1&b=x+y". Used for query strings and form bodies.
std::string form_encode(const Params& params);
// Reads a form body or query string; "+" is a space. Errors: "invalid form encoding: {}".
Result<Params> form_decode(std::string_view text);

// Appends encoded parameters to a URL's query, keeping any query already there. The fragment,
// if any, stays at the end.
std::string with_query(std::string_view url, const Params& params);

// The base URL without trailing "/" characters, then `path` (which begins with "/").
std::string join(std::string_view base, std::string_view path);

// RFC 3986 section 5.2.4: "." and ".." segments taken out of a path ("/a/b/../c" is "/a/c";
// ".." never climbs above the root).
std::string remove_dot_segments(std::string_view path);

// A path in the form two paths are compared in: escapes of unreserved characters decoded (so
// "%2e%2E" is ".."), the other escapes in upper case, then dot segments removed. Servers read a
// path this way, so a prefix check on the raw text proves nothing.
std::string normalized_path(std::string_view path);

// An address as the URL Standard reads it: `special_reading` first, then, for http, https, ws,
// wss and ftp, a host whose escapes are decoded, whose letters of other scripts are mapped to
// ASCII as IDNA maps them (fullwidth "ｌｏｃａｌｈｏｓｔ" is "localhost"), lower-cased, and, when
// it ends in a number, read as an IPv4 address in any of its forms (2130706433, 0x7f.1, 127.1,
// "127.0.0.1.") and written as four decimal numbers. An IPv6 host is written compressed in its
// brackets; "." and ".." segments of the path (also as "%2e") are resolved. Errors:
// "invalid URL: {text}".
Result<Url> parse_standard(std::string_view text);
// The URL written back: scheme "://" host [":" port] path ["?" query] ["#" fragment], with "/"
// for an empty path.
std::string to_string(const Url& url);

// Whether a parsed host is this machine: 127.0.0.0/8, [::1] or localhost.
bool is_loopback_host(const Url& url);
// `parse_standard`, then `is_loopback_host`; unparsable text is not loopback.
bool is_loopback(std::string_view url);

// The one rule for an address that a credential (an API key, a bearer or session token) goes to:
// the address is parsed as the URL Standard parses it, then it must be https to any host, or
// plain http to a loopback host, and must hold no user name or password. Answers the address as
// parsed, written back: the one to connect to, so the check and the connection read one address.
// A refusal names the address (`what`, "the gateway address") and what to change (`change`,
// "TARNQUIVER_GATEWAY_URL").
Result<std::string> credential_address(std::string_view text, std::string_view what, std::string_view change);
// The words of the rule's refusal of a plain-http address on another host.
inline constexpr std::string_view kPlainHttpWords = "must use https (plain http only on a loopback host)";

// Whether the system may send to this address on its own account (an update feed, a storage
// upload): `credential_address` admits it.
bool is_safe_remote_address(std::string_view url);

}  // namespace tq::url
