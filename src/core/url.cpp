/*
 * Splits URLs into parts, builds and normalizes them, and tests what they point at. parse leaves
 * the grammar to Boost.URL and adds checks of its own, and is_loopback relies on it. The form
 * functions share one encoding, so form_decode reads back what form_encode writes, and with_query
 * uses it to extend a URL. special_reading and has_credentials scan the raw text instead, so they
 * also answer for text that parse refuses; hide_credentials and is_safe_remote_address start from
 * has_credentials.
 */
#include "core/url.h"
#include "core/url_credentials.h"

#include <cctype>
#include <charconv>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

namespace tq::url {
namespace {

namespace urls = boost::urls;

// The characters application/x-www-form-urlencoded leaves alone; a space becomes "+".
constexpr urls::grammar::lut_chars kFormSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._";

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> form_decode_part(std::string_view part) {
  // Checks the escapes first, so "%zz" fails here and decode works only on well-formed ones.
  // "a+b%21" gives "a b!".
  auto checked = urls::make_pct_string_view(part);
  if (!checked) return fail(fmt::format("invalid form encoding: {}", part));
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return checked->decode(opts);
}

}  // namespace

// Takes absolute URLs with a non-empty host. Scheme and host are lowered because their case
// carries no meaning; path, query and fragment keep their case and their percent escapes.
Result<Url> parse(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return fail(fmt::format("invalid URL: {}", text));
  }
  const urls::url_view& view = *parsed;
  // Boost.URL reads "h:12ab/" as port 12 and path "ab/"; after an authority a path must start
  // with "/", so such text is refused here.
  if (!view.encoded_path().empty() && view.encoded_path().front() != '/') {
    return fail(fmt::format("invalid URL: {}", text));
  }
  Url out;
  out.scheme = lower(view.scheme());
  out.host = lower(view.encoded_host());
  // A colon with no digits after it is allowed and leaves the port unset, as if there were no
  // colon.
  if (view.has_port() && !view.port().empty()) {
    std::string_view digits = view.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Boost.URL accepts a port as a run of digits of any length, so the value is checked here
    // before it is narrowed to 16 bits; 65536 is refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return fail(fmt::format("invalid URL: {}", text));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.path = std::string(view.encoded_path());
  if (view.has_query()) out.query = std::string(view.encoded_query());
  if (view.has_fragment()) out.fragment = std::string(view.encoded_fragment());
  return out;
}

std::string special_reading(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string plain;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') plain += c;
  }
  const std::size_t colon = plain.find(':');
  if (colon == std::string::npos) return plain;
  const std::string scheme = lower(std::string_view(plain).substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp") return plain;
  std::size_t at = colon + 1;
  while (at < plain.size() && (plain[at] == '/' || plain[at] == '\\')) ++at;
  std::string out = plain.substr(0, colon + 1) + "//";
  // The authority ends at the first slash, backslash, "?" or "#"; up to the query a backslash is
  // a slash.
  const std::size_t authority_end = std::min(plain.find_first_of("/\\?#", at), plain.size());
  out.append(plain, at, authority_end - at);
  bool in_path = true;
  for (std::size_t i = authority_end; i < plain.size(); ++i) {
    if (plain[i] == '?' || plain[i] == '#') in_path = false;
    out += in_path && plain[i] == '\\' ? '/' : plain[i];
  }
  return out;
}

std::string encode_segment(std::string_view value) {
  // Curl and many servers collapse "." and ".." segments; encoded they stay plain data.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  // Only unreserved characters stay as they are, so a "/" in the value cannot start a new segment:
  // "a/b c" becomes "a%2Fb%20c".
  return urls::encode(value, urls::unreserved_chars);
}

std::string form_encode(const Params& params) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  for (const auto& [key, value] : params) {
    // Each pair writes at least "=", so `out` is empty only before the first pair, even when that
    // pair's key and value are both empty.
    if (!out.empty()) out += '&';
    out += urls::encode(key, kFormSafe, opts);
    out += '=';
    out += urls::encode(value, kFormSafe, opts);
  }
  return out;
}

// Keeps the order of pairs and repeated keys. "a=1&&b" gives (a, 1) and (b, empty): the empty part
// is skipped, and a part without "=" is a key with an empty value.
Result<Params> form_decode(std::string_view text) {
  Params out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    // Splits at the first "=" and before decoding, so "a=b=c" gives the value "b=c" and an encoded
    // "%3D" never acts as the separator.
    std::size_t eq = part.find('=');
    std::string key = TQ_TRY(form_decode_part(part.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) value = TQ_TRY(form_decode_part(part.substr(eq + 1)));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// New parameters go after an existing query but before the fragment, since anything after "#"
// would belong to the fragment: "h/p?a=1#f" with b=2 gives "h/p?a=1&b=2#f".
std::string with_query(std::string_view url, const Params& params) {
  if (params.empty()) return std::string(url);
  std::size_t hash = url.find('#');
  std::string_view head = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
  std::string out(head);
  std::size_t question = head.find('?');
  if (question == std::string_view::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  out += form_encode(params);
  out += fragment;
  return out;
}

// Only slashes at the end of `base` are dropped; `path` is added as it stands and must bring its
// own leading slash. "h/api//" and "/v1" give "h/api/v1".
std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

// Each pass either drops a dot segment from the front of `in` or moves one segment to `out`.
// "/a/b/../c" first builds "/a/b"; "/../" then pops it to "/a", and "/c" follows, giving "/a/c".
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  // Drops the last segment of the output and the "/" before it.
  const auto pop = [&out] {
    const std::size_t at = out.rfind('/');
    // With no slash left the whole output goes, so extra ".." segments stop at the root: "/../x"
    // gives "/x".
    out.erase(at == std::string::npos ? 0 : at);
  };
  std::string_view in = path;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Leaves the second slash in `in`, where it starts the next segment.
      in.remove_prefix(3);
      pop();
    } else if (in == "/..") {
      in = "/";
      pop();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from 1 skips the slash that begins this segment, so the segment moves together
      // with its leading slash.
      const std::size_t end = in.find('/', 1);
      out += in.substr(0, end);
      in = end == std::string_view::npos ? std::string_view{} : in.substr(end);
    }
  }
  return out;
}

// Brings paths that differ only in needless escapes or dot segments to one form: "/a/%2E%2E/b%2fc"
// gives "/b%2Fc". An escaped slash stays escaped, because decoding it would add a segment.
std::string normalized_path(std::string_view path) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      const char c = static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
      if (unreserved) {
        decoded += c;
      } else {
        decoded += '%';
        decoded += static_cast<char>(std::toupper(static_cast<unsigned char>(path[i + 1])));
        decoded += static_cast<char>(std::toupper(static_cast<unsigned char>(path[i + 2])));
      }
      // Skips the two digits just used. The decoded text is not scanned again, so "%252e" stays as
      // it is instead of turning into a dot.
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // Dot segments go last, so that those written as "%2e" are already plain dots and get removed
  // too.
  return remove_dot_segments(decoded);
}

bool is_loopback(std::string_view text) {
  // parse is the stricter reader, so once it succeeds parse_uri succeeds as well and `parsed` can
  // be used unchecked.
  if (!parse(text)) return false;
  auto parsed = urls::parse_uri(text);
  switch (parsed->host_type()) {
    case urls::host_type::ipv4:
      return parsed->host_ipv4_address() == urls::ipv4_address::loopback();
    case urls::host_type::ipv6:
      return parsed->host_ipv6_address().is_loopback();
    case urls::host_type::name:
      // Only the literal name: "localhost." or a sub-domain may resolve anywhere.
      return lower(parsed->encoded_host()) == "localhost";
    default:
      return false;
  }
}

bool has_credentials(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  return rest.substr(0, rest.find_first_of("/\\?#")).find('@') != std::string_view::npos;
}

std::string hide_credentials(std::string_view text) {
  if (!has_credentials(text)) return std::string(text);
  // has_credentials was true, so the colon and an "@" before `end` exist and neither search can
  // fail. Both functions must keep the same set of delimiters for this to hold.
  std::size_t start = text.find(':') + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const std::size_t end = text.find_first_of("/\\?#", start);
  const std::size_t at = text.substr(0, end).rfind('@');
  return fmt::format("{}[redacted]{}", text.substr(0, start), text.substr(at));
}

bool is_safe_remote_address(std::string_view text) {
  if (has_credentials(text)) return false;
  std::string_view rest;
  bool plain = false;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
    plain = true;
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The authority here does not stop at a backslash, as it does in has_credentials, so this
  // catches an "@" that follows one.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (!plain) return true;
  std::string host;
  // An IPv6 host contains colons itself, so its end is the bracket and not the first colon:
  // "[::1]:80" gives "[::1]", while "localhost:80" is cut at the colon.
  if (authority.starts_with('[')) {
    auto end = authority.find(']');
    host = std::string(authority.substr(0, end == std::string_view::npos ? authority.size() : end + 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace tq::url
