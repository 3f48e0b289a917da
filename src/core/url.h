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

// Whether the URL's host is one of 127.0.0.1, localhost or [::1]. Unparsable text is not.
bool is_loopback(std::string_view url);

// Whether the system may send to this address on its own account (an update feed, a storage
// upload): https with any host, or plain http only to a loopback host; never with credentials
// in the authority.
bool is_safe_remote_address(std::string_view url);

}  // namespace tq::url
