// Answers and the extractors that read a request's path parameters, query and JSON body.

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "core/http/http_server.h"

namespace tq::http_server {

// Builds the plain answers that handlers return, and turns the raw path segments, query string and
// body of a request into checked values. An extractor gives either its value or a finished
// Response as the error, which a handler can return as its answer. Path parameters must have been
// stored by the router, and the body loaded, before the extractors run. Path and query text is
// split first, then percent-decoded, then checked as UTF-8. Adding a header keeps an earlier field
// of the same name beside the new one.
Response& Response::header(std::string name, std::string value) & {
  headers.insert(name, value);
  return *this;
}

// Chosen for a temporary, as in empty(405).header(...), so that the answer is moved along the
// chain instead of copied. The reference is to that temporary and must be used within the same
// expression.
Response&& Response::header(std::string name, std::string value) && {
  headers.insert(name, value);
  return std::move(*this);
}

Response empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

Response text(unsigned status, std::string message) {
  auto response = empty(status);
  response.body = std::move(message);
  response.headers.insert("content-type", kTextType);
  return response;
}

Response json_string(std::string body, unsigned status) {
  auto response = empty(status);
  response.body = std::move(body);
  response.headers.insert("content-type", kJsonType);
  return response;
}

Response json(const json::Value& value, unsigned status) { return json_string(json::write(value), status); }

Response json(const json::Ordered& value, unsigned status) {
  return json_string(json::write(value), status);
}

// With a stream set, the answer is written chunk by chunk until the source gives no piece, and
// body is not looked at. The status goes out before the first piece is asked for, so a source that
// throws can only cut the answer short.
Response ndjson(ChunkSource source) {
  auto response = empty(200);
  response.stream = std::move(source);
  response.headers.insert("content-type", kNdjsonType);
  return response;
}

// Names match without regard to case, and of a name sent twice the first field is given. The view
// points into headers, so it must not outlive the request.
std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The parsed fields have lost their trailing white space, so padded is searched first. A name
// missing there falls back to the parsed value.
std::optional<std::string_view> Request::raw_header(std::string_view name) const {
  for (const auto& [sent, value] : padded) {
    if (boost::beast::iequals(sent, name)) return std::string_view(value);
  }
  return header(name);
}

namespace {

// Decodes each sequence to its code point, because the lead and continuation bits alone do not
// prove it valid. C3 A9 gives (3 << 6) | 0x29 = U+00E9; C0 AF has the right bits but gives 0x2F,
// below the two-byte minimum of 0x80, and is refused.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of the
    // text is refused before any read past it.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient percent-decoding: a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" passes with 0 + 2 < 3, while "%4" keeps its "%".
    // The output is not decoded again, so "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal plus reaches this line; "%2B" was decoded above, so an encoded plus stays a
    // plus even in a query.
    out.push_back(plus_as_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

Response query_rejection(std::string_view reason) {
  return text(400, fmt::format("Failed to deserialize query string: {}", reason));
}

// Accepts "application/json" and subtypes ending in "+json", with parameters after ";" ignored:
// "application/vnd.api+json; charset=utf-8" passes. A subtype of "+json" alone is refused, as
// something must stand before the suffix.
bool is_json_content_type(std::string_view value) {
  auto end = value.find(';');
  auto mime = value.substr(0, end);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  // Compared in place, letters without case: this runs on every request with a body.
  auto same = [](std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); };
  constexpr std::string_view kFamily = "application/";
  if (mime.size() < kFamily.size() || !same(mime.substr(0, kFamily.size()), kFamily)) return false;
  const std::string_view subtype = mime.substr(kFamily.size());
  return same(subtype, "json") || (subtype.size() > 5 && same(subtype.substr(subtype.size() - 5), "+json"));
}

}  // namespace

// The router matched and stored this segment still encoded, so "a%2Fb" counts as one segment there
// and becomes "a/b" only here. A plus stays a plus in a path.
Extracted<std::string> path_param(const Request& request, std::string_view name) {
  for (const auto& [key, raw] : request.params) {
    if (key != name) continue;
    auto decoded = percent_decode(raw, false);
    if (!valid_utf8(decoded)) return std::unexpected(text(400, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name)));
    return decoded;
  }
  // A handler asking for a parameter its pattern lacks is a wiring fault, not the client's.
  return std::unexpected(text(500, fmt::format("internal error: no path parameter `{}`", name)));
}

// Keeps the pairs in the order sent, repeats included; single refuses a repeat only for a key that
// is asked for. One piece with invalid UTF-8 refuses the whole query.
Extracted<Query> Query::parse(const Request& request) {
  Query query;
  std::string_view rest = request.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto piece = rest.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would read the last piece
    // forever.
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    // Split at the first "=" of the raw text: "a=b=c" gives the value "b=c", and "%3D" or "%26"
    // cannot split a pair. A piece without "=" gets an empty value.
    const auto eq = piece.find('=');
    auto key = percent_decode(piece.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::string{} : percent_decode(piece.substr(eq + 1), true);
    if (!valid_utf8(key) || !valid_utf8(value)) return std::unexpected(query_rejection("invalid UTF-8"));
    query.pairs_.emplace_back(std::move(key), std::move(value));
  }
  return query;
}

// Three outcomes: an error for a repeated key, an empty optional for an absent one, else a copy of
// the value. "k" and "k=" both count as present with empty text.
Extracted<std::optional<std::string>> Query::single(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    if (found) return std::unexpected(query_rejection(fmt::format("duplicate field `{}`", key)));
    found = v;
  }
  return found;
}

// Inside Query an unqualified text finds this member, not the free function that builds a
// Response.
Extracted<std::optional<std::string>> Query::text(std::string_view key) const { return single(key); }

Extracted<std::string> Query::required_text(std::string_view key) const {
  auto value = single(key);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::unexpected(query_rejection(fmt::format("missing field `{}`", key)));
  // Moves out of the copy made by single; pairs_ keeps its value.
  return std::move(**value);
}

Extracted<std::optional<std::uint32_t>> Query::u32(std::string_view key) const {
  auto value = single(key);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<std::uint32_t>{};
  const std::string& digits = **value;
  std::uint64_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    // n is at most 0xFFFFFFFF before each step, so n * 10 + 9 fits in 64 bits and the range test
    // sees the true value: 4294967295 passes, 4294967296 fails at its last digit. Signs and spaces
    // are refused, leading zeros accepted.
    if (c < '0' || c > '9' || (n = n * 10 + static_cast<unsigned>(c - '0')) > 0xFFFFFFFFull) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    return std::unexpected(query_rejection(
        fmt::format("{}: invalid value: string {}, expected u32", key, json::write(json::Value(digits)))));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

// Only the exact lower-case words count; "1", "True" and an empty value are refused, while an
// absent key gives an empty optional.
Extracted<std::optional<bool>> Query::boolean(std::string_view key) const {
  auto value = single(key);
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<bool>{};
  if (**value == "true") return std::optional<bool>(true);
  if (**value == "false") return std::optional<bool>(false);
  return std::unexpected(query_rejection(
      fmt::format("{}: invalid value: string {}, expected a boolean", key, json::write(json::Value(**value)))));
}

// Rewrites the reader's dotted path with indexes in brackets: "items.0.name" becomes
// "items[0].name". A failure at the top level has no path and gives the bare message.
std::string field_error(const json::ReadFailure& failure) {
  if (failure.path.empty()) return failure.message;
  // The reader joins every segment with dots; an all-digit segment is an element index (no
  // record field is named by digits alone).
  std::string path;
  std::string_view rest = failure.path;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (!segment.empty() && segment.find_first_not_of("0123456789") == std::string_view::npos) {
      path += fmt::format("[{}]", segment);
    } else {
      if (!path.empty()) path += '.';
      path += segment;
    }
  }
  return fmt::format("{}: {}", path, failure.message);
}

Response unprocessable_body(std::string_view reason) {
  return text(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", reason));
}

// The content type is judged first, so a wrong type answers 415 even when the body was also too
// large. The view points into the request and must not outlive it.
Extracted<std::string_view> json_body_checked(const Request& request) {
  const auto type = request.header("content-type");
  if (!type || !is_json_content_type(*type)) {
    return std::unexpected(text(415, "Expected request with `Content-Type: application/json`"));
  }
  switch (request.body_state) {
    case BodyState::TooLarge:
      return std::unexpected(text(413, "Failed to buffer the request body: length limit exceeded"));
    case BodyState::Failed:
      return std::unexpected(text(400, fmt::format("Failed to buffer the request body: {}", request.body_error)));
    // An absent body passes like a read one, leaving the caller to deal with empty text.
    case BodyState::Absent:
    case BodyState::Read:
      break;
  }
  return std::string_view(request.body);
}

Extracted<json::Value> json_body(const Request& request) {
  auto checked = json_body_checked(request);
  if (!checked) return std::unexpected(std::move(checked).error());
  // One value, white space around it allowed: text after it is a malformed body, not a second
  // request to leave unread.
  auto value = json::parse(*checked);
  if (!value) {
    return std::unexpected(text(400, fmt::format("Failed to parse the request body as JSON: {}", value.error())));
  }
  return std::move(value).value();
}

// Looks at neither the content type nor body_state; json_body_checked does that. After a body that
// was too large or failed to load, this text is empty.
std::string_view json_body_text(const Request& request) { return request.body; }

}  // namespace tq::http_server
