/*
 * Takes URLs apart and writes them again, with form-encoded queries, path clean-up and checks on
 * addresses that credentials may go to. There are two readers: parse follows Boost.URL's RFC 3986
 * grammar, while parse_standard first rewrites the text as the URL Standard reads it, works out
 * the host by itself and hands the rest to parse. The loopback and credential checks build on
 * parse_standard, because they compare the host with fixed spellings and need it in its one normal
 * form. Failures come back as a Result or an empty optional. Non-ASCII hosts need libidn2, which
 * is loaded at run time, and without it they are refused.
 */
#include "core/http/url.h"
#include "core/http/url_credentials.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include "core/shared_library.h"

namespace tq::url {
namespace {

namespace urls = boost::urls;

// The characters application/x-www-form-urlencoded leaves alone; a space becomes "+".
constexpr urls::grammar::lut_chars kFormSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._";

// Changes ASCII letters only, whatever the locale, so the bytes of a UTF-8 host pass through
// unharmed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Refuses a broken escape such as "%4" or "%zz" before decoding. "+" becomes a space, while "%2B"
// gives a real plus.
Result<std::string> form_decode_part(std::string_view part) {
  auto checked = urls::make_pct_string_view(part);
  if (!checked) return fail(fmt::format("invalid form encoding: {}", part));
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return checked->decode(opts);
}

}  // namespace

// Needs a scheme, an authority and a non-empty host. Scheme and host are lower-cased; path, query
// and fragment keep their case and their percent-encoding. It leaves userinfo alone, which
// parse_standard sets, and its error messages repeat the text given.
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
  if (view.has_port() && !view.port().empty()) {
    std::string_view digits = view.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits too many for an unsigned show up in ec, and those that fit are held to 65535, so the
    // narrowing below loses nothing.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return fail(fmt::format("invalid URL: {}", text));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.path = std::string(view.encoded_path());
  // A bare "?" gives an empty query rather than none, so that to_string writes the "?" back; the
  // fragment works the same way.
  if (view.has_query()) out.query = std::string(view.encoded_query());
  if (view.has_fragment()) out.fragment = std::string(view.encoded_fragment());
  return out;
}

std::string special_reading(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string plain;
  // Tabs and line breaks go from anywhere in the text, and before the colon is looked for, since
  // one may stand inside the scheme itself.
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

// Turns a value into exactly one path segment: a slash inside it is escaped too, so "a/b" becomes
// "a%2Fb".
std::string encode_segment(std::string_view value) {
  // Curl and many servers collapse "." and ".." segments; encoded they stay plain data.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return urls::encode(value, urls::unreserved_chars);
}

// Keeps the pairs in their order, repeated keys included, and writes "=" even for an empty value.
// The pair "a b" and "1&2" gives "a+b=1%262".
std::string form_encode(const Params& params) {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += urls::encode(key, kFormSafe, opts);
    out += '=';
    out += urls::encode(value, kFormSafe, opts);
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its key or
// value. "a=1&&b" gives a with "1" and b with an empty value, and "a=b=c" splits at the first "="
// only. One part that cannot be decoded fails the whole text.
Result<Params> form_decode(std::string_view text) {
  Params out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string key = TQ_TRY(form_decode_part(part.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) value = TQ_TRY(form_decode_part(part.substr(eq + 1)));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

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

std::string join(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

// Moves the path piece by piece from the input to the output, as RFC 3986 describes. For
// "/a/b/../c" the output grows to "/a/b", the ".." cuts it back to "/a", and "/c" follows: "/a/c".
// A ".." at the root finds nothing to drop, so "/../x" is "/x".
std::string remove_dot_segments(std::string_view path) {
  std::string out;
  // Drops the last segment of the output and the "/" before it.
  const auto pop = [&out] {
    // With no slash left in the output, all of it goes.
    const std::size_t at = out.rfind('/');
    out.erase(at == std::string::npos ? 0 : at);
  };
  std::string_view in = path;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Leaves the second slash in place, as the next segment starts with it; the "/../" case does
      // the same.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      pop();
    } else if (in == "/..") {
      in = "/";
      pop();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts behind the leading slash, so each turn takes at least one character and
      // the loop ends.
      const std::size_t end = in.find('/', 1);
      out += in.substr(0, end);
      in = end == std::string_view::npos ? std::string_view{} : in.substr(end);
    }
  }
  return out;
}

// Gives equivalent paths one spelling: escapes of unreserved characters are decoded, and the
// others stay with upper-case digits. Dot segments are resolved last, because decoding may uncover
// them: "/a/%2e%2e/%7eb%2f" becomes "/a/../~b%2F" and then "/~b%2F".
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
    // A "%" without two hexadecimal digits behind it is copied as it is. Decoded text is not read
    // again, so "%252e" stays "%252e" and does not turn into a dot.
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
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return remove_dot_segments(decoded);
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
  std::size_t start = text.find(':') + 1;
  while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
  const std::size_t end = text.find_first_of("/\\?#", start);
  const std::size_t at = text.substr(0, end).rfind('@');
  return fmt::format("{}[redacted]{}", text.substr(0, start), text.substr(at));
}

namespace {

// Compares exactly, so the caller lower-cases the scheme first.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// IDNA's mapping of a host of other scripts, from libidn2, loaded only when such a host is met.
struct Idn2Api {
  using ToAscii = int(const char*, char**, int);
  using Free = void(void*);
  // Null until load_idn2 binds them; idna_to_ascii looks at the table's error before it calls
  // either.
  ToAscii* to_ascii = nullptr;
  Free* free = nullptr;
};

shared_library::Table<Idn2Api> load_idn2() {
  shared_library::Table<Idn2Api> out;
  shared_library::Binder bind("libidn2.so.0");
  bind(out.api.to_ascii, "idn2_to_ascii_8z")(out.api.free, "idn2_free");
  out.error = bind.error();
  return out;
}

// UTS #46 non-transitional processing, as the URL Standard's "domain to ASCII" asks; none when the
// library is missing or refuses the name.
std::optional<std::string> idna_to_ascii(const std::string& host) {
  const auto& idn2 = shared_library::table<Idn2Api, load_idn2>();
  if (!idn2.error.empty()) return std::nullopt;
  char* out = nullptr;
  if (idn2.api.to_ascii(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || !out) return std::nullopt;
  // The library allocated this text, so it is copied and then given back through the library's own
  // free function.
  std::string ascii(out);
  idn2.api.free(out);
  return ascii;
}

// The URL Standard's IPv4 number: "0x" and hexadecimal digits, "0" and octal ones, or decimal;
// large values saturate (they fail the range checks all the same).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, but "0x" alone is 0. "010" is octal and gives 8, and "08" is
  // refused because 8 is no octal digit.
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    // Knows lower-case hexadecimal digits only; standard_host has lower-cased the host before it
    // gets here.
    const int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    // The cap of 2^40 lies above the largest bound ipv4_host tests, 2^32, and is small enough that
    // multiplying it by 16 cannot overflow 64 bits.
    value = std::min<std::uint64_t>(value * base + static_cast<unsigned>(digit), std::uint64_t{1} << 40);
  }
  return value;
}

// Answers at least one part, even for an empty host, so callers may use back() freely. Empty parts
// in the middle are kept and later fail as numbers. The parts point into the host's text.
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One empty part at the end ("127.0.0.1.") is dropped.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  const std::string_view last = dot_parts(host).back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// The URL Standard's IPv4 parser; none is failure.
std::optional<std::string> ipv4_host(std::string_view host) {
  const auto parts = dot_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t room = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= room) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// A special URL's host as the URL Standard writes it, from its text in the address (escapes and
// all); none is failure. Read here rather than by Boost.URL, which takes "127.0.0.1.evil.example"
// for an IPv4 address followed by a path.
std::optional<std::string> standard_host(std::string_view raw) {
  if (raw.starts_with('[')) {
    if (raw.size() < 2 || !raw.ends_with(']')) return std::nullopt;
    auto v6 = urls::parse_ipv6_address(raw.substr(1, raw.size() - 2));
    if (!v6) return std::nullopt;
    // Written as the Standard writes it: eight groups in lower-case hexadecimal, the first longest
    // run of two or more zero groups as "::" ("::ffff:7f00:1", never "::ffff:127.0.0.1").
    const auto bytes = v6->to_bytes();
    std::array<unsigned, 8> groups{};
    for (std::size_t g = 0; g < 8; ++g) groups[g] = (unsigned(bytes[2 * g]) << 8) | bytes[2 * g + 1];
    // Starting from a length of 1 keeps a single zero group from being shortened, and best at 8
    // means no run was found. The strict comparison below lets the first of two equally long runs
    // win.
    std::size_t best = 8, best_len = 1;
    for (std::size_t g = 0; g < 8;) {
      std::size_t run = 0;
      while (g + run < 8 && groups[g + run] == 0) ++run;
      if (run > best_len) {
        best = g;
        best_len = run;
      }
      g += run ? run : 1;
    }
    std::string out = "[";
    for (std::size_t g = 0; g < 8; ++g) {
      if (g == best) {
        // Behind an earlier group its own colon is already written, so one more makes "::"; at the
        // start both are needed. "::1" has its run at 0 with length 7, which gives "[::" and then
        // "1]".
        out += g == 0 ? "::" : ":";
        g += best_len - 1;
        continue;
      }
      out += fmt::format("{:x}", groups[g]);
      if (g + 1 < 8) out += ':';
    }
    return out + "]";
  }
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string host;
  // Escapes are decoded once and before any check, so "127%2E0.0.1" is judged as the address it
  // spells. A "%" that is still there afterwards is refused below.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) && hex(raw[i + 2])) {
      host += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      host += raw[i];
    }
  }
  if (host.empty()) return std::nullopt;
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    host = lower(host);
  } else {
    auto mapped = idna_to_ascii(host);
    if (!mapped || mapped->empty()) return std::nullopt;
    // The mapped name goes through the same checks as a plain one, since mapping can turn other
    // characters into ASCII digits and dots.
    host = lower(*mapped);
  }
  // The URL Standard's forbidden domain code points.
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  // A host that ends in a number is an IPv4 address or a failure, never a name: "a.1" is refused.
  if (ends_in_a_number(host)) return ipv4_host(host);
  return host;
}

// The URL Standard's reading of a special URL's path: "." and ".." segments, also written with
// "%2e" in either case, are resolved ("/a/%2e%2e/b" is "/b").
std::string standard_path(std::string_view path) {
  const auto is = [](std::string_view seg, std::initializer_list<std::string_view> forms) {
    const std::string low = lower(seg);
    return std::find(forms.begin(), forms.end(), low) != forms.end();
  };
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(path.starts_with('/') ? 1 : 0);
  // Empty segments are kept, and ".." removes just one segment, an empty one included. At the root
  // it removes nothing.
  for (bool last = false; !last;) {
    const std::size_t slash = rest.find('/');
    last = slash == std::string_view::npos;
    const std::string_view seg = rest.substr(0, slash);
    rest = last ? std::string_view{} : rest.substr(slash + 1);
    if (is(seg, {"..", ".%2e", "%2e.", "%2e%2e"})) {
      if (!out.empty()) out.pop_back();
      // A dot segment at the very end leaves an empty segment behind, which keeps the closing
      // slash: "/a/b/.." is "/a/".
      if (last) out.emplace_back();
    } else if (is(seg, {".", "%2e"})) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
  }
  std::string joined;
  for (std::string_view seg : out) {
    joined += '/';
    joined += seg;
  }
  return joined.empty() ? "/" : joined;
}

}  // namespace

Result<Url> parse_standard(std::string_view text) {
  // What the URL Standard takes as written and RFC 3986 does not (another script, a space, a
  // brace) is escaped first, as the Standard escapes it where it keeps it; a host decodes it again.
  std::string read;
  for (char c : special_reading(text)) {
    const auto b = static_cast<unsigned char>(c);
    // "%" is not in this list, so escapes already in the text are not escaped twice.
    if (b < 0x20 || b >= 0x7F || std::string_view(" \"<>`{}|^").find(c) != std::string_view::npos) {
      read += fmt::format("%{:02X}", b);
    } else {
      read += c;
    }
  }
  const std::size_t colon = read.find(':');
  // Other schemes get parse's reading alone: no host rules, no dot segments resolved, no default
  // port dropped and userinfo not set.
  if (colon == std::string::npos || !special_scheme(lower(std::string_view(read).substr(0, colon))) ||
      read.compare(colon + 1, 2, "//") != 0) {
    return parse(read);
  }
  // The host is read by the Standard's rules; Boost.URL reads the rest with a plain name in its
  // place. The host ends at the authority's end, or at the port's ":" after the last "@".
  const std::size_t start = colon + 3;
  const std::size_t end = std::min(read.find_first_of("/?#", start), read.size());
  std::size_t host_at = start;
  if (const std::size_t at = std::string_view(read).substr(start, end - start).rfind('@'); at != std::string_view::npos) {
    host_at = start + at + 1;
  }
  std::size_t host_end = end;
  // An IPv6 host has colons of its own, so its end is looked for at the bracket and not at a
  // colon. Without a closing bracket the whole rest is taken, which standard_host then refuses.
  if (host_at < end && read[host_at] == '[') {
    const std::size_t close = read.find(']', host_at);
    host_end = close != std::string::npos && close < end ? close + 1 : end;
    // After the bracket only the port may follow: "[::1].evil.example" names no host.
    if (host_end < end && read[host_end] != ':') return fail(fmt::format("invalid URL: {}", text));
  } else if (const std::size_t port = read.find(':', host_at); port < end) {
    host_end = port;
  }
  auto host = standard_host(std::string_view(read).substr(host_at, host_end - host_at));
  if (!host) return fail(fmt::format("invalid URL: {}", text));
  // The rest still passes parse's checks, the port's range among them.
  Url out = TQ_TRY(parse(read.substr(0, host_at) + "h" + read.substr(host_end)));
  out.host = std::move(*host);
  out.userinfo = host_at > start;
  out.path = standard_path(out.path);
  const bool default_port = (out.port == 80 && (out.scheme == "http" || out.scheme == "ws")) ||
                            (out.port == 443 && (out.scheme == "https" || out.scheme == "wss")) ||
                            (out.port == 21 && out.scheme == "ftp");
  if (default_port) out.port.reset();
  return out;
}

// The user name and password are not written, and an empty path becomes "/".
std::string to_string(const Url& url) {
  std::string out = fmt::format("{}://{}", url.scheme, url.host);
  if (url.port) out += fmt::format(":{}", *url.port);
  out += url.path.empty() ? "/" : url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

bool is_loopback_host(const Url& url) {
  if (url.host == "localhost" || url.host == "[::1]") return true;
  return url.host.starts_with("127.") && std::count(url.host.begin(), url.host.end(), '.') == 3 &&
         url.host.find_first_not_of("0123456789.") == std::string::npos;
}

// Text that cannot be read counts as not loopback. The scheme plays no part.
bool is_loopback(std::string_view text) {
  auto parsed = parse_standard(text);
  return parsed && is_loopback_host(*parsed);
}

Result<std::string> credential_address(std::string_view text, std::string_view what, std::string_view change) {
  auto parsed = parse_standard(text);
  // Comes before the validity check, so an unreadable address with a password is still reported
  // for the password. Both tests are needed: a tab between the two slashes ends the raw text's
  // authority early, while parse_standard removes the tab and finds the user name.
  if (has_credentials(text) || (parsed && parsed->userinfo)) {
    return fail(fmt::format("{} must not include a user name or password (user:password@); change {}", what, change));
  }
  if (!parsed) return fail(fmt::format("{} is not a valid address; change {}", what, change));
  // Plain http is accepted for this machine only; any other scheme, such as ws or ftp, is refused
  // with the same words.
  const bool safe = parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback_host(*parsed));
  if (!safe) return fail(fmt::format("{} {}; change {}", what, kPlainHttpWords, change));
  return to_string(*parsed);
}

// Only success counts here, so the words for the message are left empty. Plain http to a loopback
// host passes too.
bool is_safe_remote_address(std::string_view text) { return credential_address(text, "", "").has_value(); }

}  // namespace tq::url
