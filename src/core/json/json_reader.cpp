/*
 * Turns JSON text into values by one forward pass over a byte view, with the line and column of
 * the stopping place in its errors. Callers either build a whole tree, as parse does with
 * read_value and then finish, or pull piece by piece: open a record or array, ask for the next key
 * or element, read or skip its value, repeat until the end is signalled. Both ways share one
 * position and one nesting count, so a tree read inside open records counts their levels too. A
 * key leaves its colon pending, and the value read that follows must consume it.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <locale.h>

#include "core/json/json.h"
#include "core/text.h"

namespace tq::json {

namespace {

// 127 levels nest and the 128th opening bracket is refused, as the peers' reader does; skipped
// values are exempt because skipping walks them without recursion.
constexpr std::size_t kMaxDepth = 127;

// The four white space characters of JSON; others, such as a form feed or a vertical tab, are met
// as unexpected bytes.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so that the -1 that stands for the end of the text can be passed directly; it
// counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15 for a hex digit of either case and -1 for any other byte, which hex_escape turns
// into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

// The kind tells which of the three members holds the number; the other two stay zero. Callers
// must look at it before using a value.
struct TextReader::Number {
  Token::Kind kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// ---------------------------------------------------------------------------------------------
// TextReader

std::unexpected<std::string> TextReader::error_at(std::size_t index,
                                                  std::string_view message) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fail(fmt::format("{} at line {} column {}", message, line, index - line_start));
}

// Places the fault at the last byte consumed, so code that reports this way steps over the
// offending byte first when it wants that byte's column.
std::unexpected<std::string> TextReader::error(std::string_view message) const {
  return error_at(pos_, message);
}

// Places the fault at the next byte, not yet consumed: for "[1 2]" the position is 3 and the
// column 4. At the end of the text the index is held to the size, so "[1" is reported at column 2.
std::unexpected<std::string> TextReader::peek_error(std::string_view message) const {
  return error_at(std::min(text_.size(), pos_ + 1), message);
}

// Skips white space for good but leaves the byte it returns unread. The cast to unsigned char
// keeps a byte of 0xFF apart from the -1 that means the end.
int TextReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Called before the bracket is consumed, so a refusal points at that bracket. A successful call
// must be matched by one decrement of depth_ when the container closes; after an error the count
// is not restored.
Status TextReader::enter() {
  if (depth_ >= kMaxDepth) return peek_error("recursion limit exceeded");
  ++depth_;
  return {};
}

// Consumes the colon that next_key left pending. Each public value read starts here, and clearing
// the flag makes a second call harmless: take_null may find no null and leave the value to token,
// which then expects no further colon.
Status TextReader::value_start() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

// Matches the rest of a literal whose first letter the caller has consumed. The mismatching byte
// is consumed too, so "nulx" fails at column 4, while "nul" is reported as the end of the text.
// What follows the literal is left to the caller's next step.
Status TextReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (text_[pos_++] != want) return error("expected ident");
  }
  return {};
}

// The caller must have peeked a minus sign or a digit, as the first byte is read without a bounds
// check. The grammar is walked by hand while the integer value is gathered, and the text is
// converted as a double only when no 64-bit integer form fits.
Result<TextReader::Number> TextReader::number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto at = [&]() -> int {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  };
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (at() == '0') {
    ++pos_;
    // A leading zero must stand alone: "0.5" and "0e1" go on, "01" is refused at its second digit.
    if (is_digit(at())) return peek_error("invalid number");
  } else if (is_digit(at())) {
    while (is_digit(at())) {
      unsigned d = static_cast<unsigned>(text_[pos_] - '0');
      // Tests before multiplying whether the result would pass the u64 maximum. With
      // 1844674407370955161 gathered, a next digit of 5 still fits exactly, while 6 sets the flag.
      // The flag then stays set, because the wrapped magnitude is no longer meaningful, and the
      // number is read as a double.
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  } else {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    ++pos_;
    return error("invalid number");
  }
  bool is_float = false;
  if (at() == '.') {
    ++pos_;
    is_float = true;
    if (!is_digit(at())) {
      return at() < 0 ? peek_error("EOF while parsing a value") : peek_error("invalid number");
    }
    while (is_digit(at())) ++pos_;
  }
  if (at() == 'e' || at() == 'E') {
    ++pos_;
    is_float = true;
    if (at() == '+' || at() == '-') ++pos_;
    if (at() < 0) return error("EOF while parsing a value");
    if (!is_digit(at())) {
      ++pos_;
      return error("invalid number");
    }
    while (is_digit(at())) ++pos_;
  }
  Number n{Token::Kind::Float};
  if (!is_float && !overflow) {
    if (!negative) {
      n.kind = Token::Kind::Unsigned;
      n.u = magnitude;
      return n;
    }
    // "-0" stays a float, as does anything below the i64 range.
    if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      n.kind = Token::Kind::Signed;
      // Negating in unsigned arithmetic avoids signed overflow for the lowest value: a magnitude
      // of 2^63 maps to itself and converts to the i64 minimum.
      n.i = static_cast<std::int64_t>(0 - magnitude);
      return n;
    }
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  auto [ptr, ec] = std::from_chars(first, last, n.f);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is refused; underflow reads as the nearest representable value.
    // strtod alone follows the process locale (a German one reads "1.5e-400" as 1).
    static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
    // strtod_l needs a terminated string, and the view may run straight on into other text. An
    // infinite result, as for "1e400", is refused below; a tiny one, as for "1e-400", is kept.
    std::string copy(first, last);
    n.f = strtod_l(copy.c_str(), nullptr, c_numeric);
    if (std::isinf(n.f)) return error("number out of range");
  } else if (ec != std::errc() || ptr != last) {
    return error("invalid number");
  }
  return n;
}

Status TextReader::hex_escape(std::uint32_t& value) {
  // Fewer than four bytes left is the end of the string, whatever they hold.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return error("EOF while parsing a string");
  }
  value = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[pos_++]);
    if (h < 0) return error("invalid escape");
    value = value * 16 + static_cast<std::uint32_t>(h);
  }
  return {};
}

// Appends the decoded string to `out`, starting from a position on the opening quote and ending
// past the closing one. On failure `out` may hold a decoded part.
Status TextReader::string_into(std::string& out) {
  ++pos_;  // opening quote
  const std::size_t size = text_.size();
  const char* data = text_.data();
  // Marks where this string begins in `out`, so that the UTF-8 check covers just the bytes added
  // here.
  const std::size_t first = out.size();
  bool non_ascii = false;
  for (;;) {
    std::size_t run = pos_;
    // Plain bytes are copied as one run up to the next quote, backslash or control character. Raw
    // bytes from 0x80 up set the flag that makes the closing quote trigger the UTF-8 check, so
    // pure ASCII text is spared it.
    while (run < size) {
      unsigned char c = static_cast<unsigned char>(data[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      non_ascii |= c >= 0x80;
      ++run;
    }
    out.append(data + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= size) return error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      // Bytes are checked once the string has ended, so bad UTF-8 is reported at its end.
      if (non_ascii && !text::is_valid_utf8(std::string_view(out).substr(first))) {
        return error("invalid unicode code point");
      }
      return {};
    }
    if (c < 0x20) {
      ++pos_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Backslash escape.
    ++pos_;
    if (pos_ >= size) return error("EOF while parsing a string");
    char e = data[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        TQ_CHECK(hex_escape(cp));
        // A trailing surrogate cannot come first, and alone it names no character, so it is
        // refused before the pair is looked for.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A leading surrogate must be followed by another \u escape holding a trailing one.
          for (char want : {'\\', 'u'}) {
            if (pos_ >= size) return error("EOF while parsing a string");
            if (data[pos_++] != want) return error("unexpected end of hex escape");
          }
          std::uint32_t low = 0;
          TQ_CHECK(hex_escape(low));
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

Status TextReader::ignore_string() {
  // Only the form is checked: escapes and their hex digits, control characters, the end. The
  // bytes and surrogates of a value nobody reads are not.
  ++pos_;  // opening quote
  const std::size_t size = text_.size();
  for (;;) {
    while (pos_ < size) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= size) return error("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    // The control character is not consumed here, unlike in string_into, so the reported column is
    // one lower than for a string that is read.
    if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (pos_ >= size) return error("EOF while parsing a string");
    switch (text_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        std::uint32_t ignored = 0;
        TQ_CHECK(hex_escape(ignored));
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

Status TextReader::ignore_number() {
  // Only the form is checked: a skipped number may be out of every range.
  auto at = [&]() -> int {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
  };
  // At the end of the text this gives 0, which is no digit, so a number cut off after its minus
  // sign or exponent falls into the "invalid number" branches.
  auto next = [&]() -> int { return pos_ < text_.size() ? text_[pos_++] : 0; };
  if (at() == '-') ++pos_;
  int c = next();
  if (c == '0') {
    if (is_digit(at())) return peek_error("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(at())) ++pos_;
  } else {
    return error("invalid number");
  }
  if (at() == '.') {
    ++pos_;
    if (!is_digit(at())) return peek_error("invalid number");
    while (is_digit(at())) ++pos_;
  }
  if (at() == 'e' || at() == 'E') {
    ++pos_;
    if (at() == '+' || at() == '-') ++pos_;
    if (!is_digit(next())) return error("invalid number");
    while (is_digit(at())) ++pos_;
  }
  return {};
}

// The view points into the text itself or, for a decoded key, into scratch_, which the next
// decoded key overwrites. Callers must finish with it, or copy it, before asking for another key.
Result<std::string_view> TextReader::key_view() {
  // Keys without escapes are compared in place; only escaped keys are decoded.
  std::size_t end = pos_ + 1;
  while (end < text_.size()) {
    unsigned char c = static_cast<unsigned char>(text_[end]);
    if (c == '"') {
      std::string_view key = text_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return key;
    }
    // Position has not moved yet, so string_into can start again from the opening quote. Non-ASCII
    // keys go that way to have their UTF-8 checked, and control characters to get their error.
    if (c == '\\' || c < 0x20 || c >= 0x80) break;
    ++end;
  }
  scratch_.clear();
  TQ_CHECK(string_into(scratch_));
  return std::string_view(scratch_);
}

// Reads a scalar completely but only names a container, leaving its bracket unread. That lets
// callers report a wrong type without walking the container's contents.
Result<Reader::Token> TextReader::token() {
  TQ_CHECK(value_start());
  Token t;
  int c = peek();
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n':
      ++pos_;
      TQ_CHECK(ident("ull"));
      t.kind = Token::Kind::Null;
      return t;
    case 't':
      ++pos_;
      TQ_CHECK(ident("rue"));
      t.kind = Token::Kind::Bool;
      t.b = true;
      return t;
    case 'f':
      ++pos_;
      TQ_CHECK(ident("alse"));
      t.kind = Token::Kind::Bool;
      return t;
    case '"':
      t.kind = Token::Kind::String;
      TQ_CHECK(string_into(t.s));
      return t;
    case '[': t.kind = Token::Kind::Array; return t;
    case '{': t.kind = Token::Kind::Object; return t;
    default:
      if (c == '-' || is_digit(c)) {
        Number n = TQ_TRY(number());
        t.kind = n.kind;
        t.u = n.u;
        t.i = n.i;
        t.f = n.f;
        return t;
      }
      return peek_error("expected value");
  }
}

// On false the value is still unread, though its colon and the white space before it are gone, so
// the caller can go on with any other value read. Any value starting with n is taken as a null,
// and a misspelt one is an error instead of false.
Result<bool> TextReader::take_null() {
  TQ_CHECK(value_start());
  if (peek() != 'n') return false;
  ++pos_;
  TQ_CHECK(ident("ull"));
  return true;
}

// Builds the value in place, calling itself for children; enter bounds that recursion. It handles
// the colons inside objects itself and does not use colon_pending_ or started_, so read_value must
// settle a pending colon first.
Status TextReader::parse_into(Value& out) {
  int c = peek();
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n': ++pos_; TQ_CHECK(ident("ull")); out = nullptr; return {};
    case 't': ++pos_; TQ_CHECK(ident("rue")); out = true; return {};
    case 'f': ++pos_; TQ_CHECK(ident("alse")); out = false; return {};
    case '"': {
      std::string s;
      TQ_CHECK(string_into(s));
      out = std::move(s);
      return {};
    }
    case '[': {
      TQ_CHECK(enter());
      ++pos_;
      out = Value::array();
      auto& items = out.get_ref<Value::array_t&>();
      c = peek();
      if (c == ']') {
        ++pos_;
        --depth_;
        return {};
      }
      if (c < 0) return peek_error("EOF while parsing a list");
      for (;;) {
        // The slot is made first and filled in place. Its reference stays valid through the
        // recursive call, because this array does not grow again until that call returns.
        items.emplace_back();
        TQ_CHECK(parse_into(items.back()));
        c = peek();
        if (c == ']') break;
        if (c == ',') {
          ++pos_;
          if (peek() == ']') return peek_error("trailing comma");
          continue;
        }
        if (c < 0) return peek_error("EOF while parsing a list");
        return peek_error("expected `,` or `]`");
      }
      ++pos_;
      --depth_;
      return {};
    }
    case '{': {
      TQ_CHECK(enter());
      ++pos_;
      out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      c = peek();
      if (c == '}') {
        ++pos_;
        --depth_;
        return {};
      }
      if (c < 0) return peek_error("EOF while parsing an object");
      for (;;) {
        if (c != '"') return peek_error("key must be a string");
        std::string key;
        TQ_CHECK(string_into(key));
        // A repeated key replaces the earlier value, as the peers' generic value does.
        Value& slot = members[std::move(key)];
        c = peek();
        if (c != ':') {
          return c < 0 ? peek_error("EOF while parsing an object") : peek_error("expected `:`");
        }
        ++pos_;
        TQ_CHECK(parse_into(slot));
        c = peek();
        if (c == '}') break;
        if (c == ',') {
          ++pos_;
          // The loop head tests c for the opening quote of a key, so it must be refreshed after
          // the comma.
          c = peek();
          if (c == '}') return peek_error("trailing comma");
          if (c < 0) return peek_error("EOF while parsing a value");
          continue;
        }
        if (c < 0) return peek_error("EOF while parsing an object");
        return peek_error("expected `,` or `}`");
      }
      ++pos_;
      --depth_;
      return {};
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n = TQ_TRY(number());
        // Keeps the three number kinds apart in the tree: 5 is stored unsigned, -5 signed, and 5.0
        // or -0 as a double.
        switch (n.kind) {
          case Token::Kind::Unsigned: out = n.u; break;
          case Token::Kind::Signed: out = n.i; break;
          default: out = n.f; break;
        }
        return {};
      }
      return peek_error("expected value");
  }
}

Result<Value> TextReader::read_value() {
  TQ_CHECK(value_start());
  Value v;
  TQ_CHECK(parse_into(v));
  return v;
}

// Moves past one complete value without decoding it. It leaves depth_ and started_ untouched,
// since its own bracket stack is dropped on return.
Status TextReader::skip_value() {
  TQ_CHECK(value_start());
  // Walks the value with a stack of the brackets that enclose the current one instead of
  // recursion, so skipped values may nest to any depth. Only the form is checked, and the
  // messages are those of the peers' reader for a skipped value (which knows no "trailing
  // comma": the comma is taken and a value is looked for).
  std::string open;
  for (;;) {
    int c = peek();
    bool opened = false;
    switch (c) {
      case -1: return peek_error("EOF while parsing a value");
      case 'n': ++pos_; TQ_CHECK(ident("ull")); break;
      case 't': ++pos_; TQ_CHECK(ident("rue")); break;
      case 'f': ++pos_; TQ_CHECK(ident("alse")); break;
      case '"': TQ_CHECK(ignore_string()); break;
      case '[':
      case '{':
        ++pos_;
        open.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          TQ_CHECK(ignore_number());
          break;
        }
        return peek_error("expected value");
    }
    // A scalar outside any bracket is the whole value. Past this line the stack is not empty,
    // which the calls to open.back() below rely on.
    if (!opened && open.empty()) return {};
    // Right after an opening bracket an element may not start with a comma; after a value one
    // must follow unless the bracket closes.
    bool accept_comma = !opened;
    for (;;) {
      // This loop closes as many brackets as end here: in "[[1]]" both are popped in turn after
      // the 1. It is left with a comma taken, or right after an opening bracket whose first item
      // is still to be read.
      const char frame = open.back();
      c = peek();
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        open.pop_back();
        if (open.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (c < 0) {
        return peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      if (accept_comma) {
        return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      break;
    }
    // Within an object the next value is preceded by a key and a colon; both are consumed here so
    // that the outer loop always starts at a value.
    if (open.back() == '{') {
      c = peek();
      if (c < 0) return peek_error("EOF while parsing an object");
      if (c != '"') return peek_error("key must be a string");
      TQ_CHECK(ignore_string());
      c = peek();
      if (c < 0) return peek_error("EOF while parsing an object");
      if (c != ':') return peek_error("expected `:`");
      ++pos_;
    }
  }
}

// The opened container stays on started_ until next_key, next_element or end_record_array meets
// its closing bracket, so the caller must read it to that end before going on with the enclosing
// one.
Result<Reader::Shape> TextReader::begin_record(std::string_view expected, bool allow_array) {
  TQ_CHECK(value_start());
  int c = peek();
  if (c == '{' || (c == '[' && allow_array)) {
    TQ_CHECK(enter());
    ++pos_;
    started_.push();
    return c == '{' ? Shape::Object : Shape::Array;
  }
  // Reading the token first means a malformed scalar gives its syntax error, and just a
  // well-formed one of the wrong type gives the type error. An array lands here when allow_array
  // is false.
  Token t = TQ_TRY(token());
  return invalid_type(t, expected);
}

Status TextReader::begin_array(std::string_view expected) {
  TQ_CHECK(value_start());
  if (peek() == '[') {
    TQ_CHECK(enter());
    ++pos_;
    started_.push();
    return {};
  }
  Token t = TQ_TRY(token());
  return invalid_type(t, expected);
}

// The bit in started_ tells the first element, which needs no comma, from later ones, which do.
// True promises only that an element is due: in "[,1]" the stray comma is left for the value read
// to refuse.
Result<bool> TextReader::next_element() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    started_.pop();
    --depth_;
    return false;
  }
  if (c < 0) return peek_error("EOF while parsing a list");
  if (!started_.back()) {
    started_.set_back();
    return true;
  }
  if (c != ',') return peek_error("expected `,` or `]`");
  ++pos_;
  if (peek() == ']') return peek_error("trailing comma");
  return true;
}

// Expects the bracket right after the last field. For a record of two fields "[1,2]" ends well,
// "[1,2,]" is a trailing comma and "[1,2,3]" has trailing characters.
Status TextReader::end_record_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    started_.pop();
    --depth_;
    return {};
  }
  if (c < 0) return peek_error("EOF while parsing a list");
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

// The value of the previous key must have been read or skipped before the next call; otherwise its
// colon is met where a comma or closing brace is expected, and reading fails.
Result<std::optional<std::string_view>> TextReader::next_key() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    started_.pop();
    --depth_;
    return std::nullopt;
  }
  if (!started_.back()) {
    if (c < 0) return peek_error("EOF while parsing an object");
    if (c != '"') return peek_error("key must be a string");
    started_.set_back();
  } else {
    if (c < 0) return peek_error("EOF while parsing an object");
    if (c != ',') return peek_error("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (c == '}') return peek_error("trailing comma");
    if (c < 0) return peek_error("EOF while parsing a value");
    if (c != '"') return peek_error("key must be a string");
  }
  // The view is passed on without a copy, with the lifetime key_view gives it.
  std::string_view key = TQ_TRY(key_view());
  // The colon is read with the value, so a repeated key is reported right after the key.
  colon_pending_ = true;
  return std::optional<std::string_view>(key);
}

Status TextReader::finish() {
  // Any byte left after white space is an error, so "1 2" is refused at column 3.
  if (peek() >= 0) return peek_error("trailing characters");
  return {};
}

// ---------------------------------------------------------------------------------------------

Result<Value> parse(std::string_view text) {
  TextReader reader(text);
  Value value = TQ_TRY(reader.read_value());
  TQ_CHECK(reader.finish());
  return value;
}

}  // namespace tq::json
