#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/json.h"
#include "core/json/json_quote.h"

namespace tq::json {

namespace {

// Where plain digits are used: the decimal point falls after `max_point` digits at most and
// fewer than `min_zeros` zeros follow "0." before the first digit.
struct PlainRange {
  int max_point;
  int min_zeros;
};
constexpr PlainRange kF64Range{16, 5};  // 1e-5 <= |x| < 1e16
constexpr PlainRange kF32Range{13, 6};  // 1e-6 <= |x| < 1e13
constexpr PlainRange kAlwaysPlain{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};

// Lays out the shortest round-trip digits of a number given in scientific form by to_chars
// ("-1.5e-07", "1e+16"): plain digits inside `range`, otherwise an exponent without "+" or
// leading zeros. Plain integral values keep ".0".
std::string layout(std::string_view sci, PlainRange range) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp = sci.substr(e + 1);
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  if (n <= point && point <= range.max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (0 < point && point <= range.max_point) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-range.min_zeros < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

template <class F>
std::string format_float(F value, PlainRange range) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)), range);
}

// The bytes each character adds when quoted: 0 as it is, 1 for a two-character escape, 5 for
// \u00XX.
constexpr auto kEscapeExtra = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) table[c] = 1;
  return table;
}();

// Inlined: it runs for every quote of a document quoted inside another.
[[gnu::always_inline]] inline char* escape_into(char* p, unsigned char c) {
  *p++ = '\\';
  switch (c) {
    case '"': *p++ = '"'; break;
    case '\\': *p++ = '\\'; break;
    case '\b': *p++ = 'b'; break;
    case '\t': *p++ = 't'; break;
    case '\n': *p++ = 'n'; break;
    case '\f': *p++ = 'f'; break;
    case '\r': *p++ = 'r'; break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      *p++ = 'u';
      *p++ = '0';
      *p++ = '0';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 0xF];
    }
  }
  return p;
}

#if defined(__SSE2__)
// Sixteen bytes at a time: a text quoted inside another (a tool's whole answer in its text item)
// is mostly runs of plain bytes between quotes, which a byte-by-byte loop pays for one by one.
constexpr std::size_t kBlock = 16;

__m128i load_block(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// All ones in each byte of the block that is a quote or a backslash.
__m128i quote_lanes(__m128i v) {
  return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
}
// The sum of the sixteen bytes.
std::size_t lane_sum(__m128i counts) {
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
}
// The bits of the block's quotes and backslashes, and of its control characters.
unsigned quote_bytes(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(quote_lanes(v))); }
unsigned control_bytes(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v)));
}
// The bit of every byte of the block that needs an escape.
unsigned escaped_bytes(__m128i v) { return quote_bytes(v) | control_bytes(v); }
#endif

std::size_t escape_extra(const unsigned char* in, std::size_t n) {
  std::size_t extra = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // A quote or backslash adds one byte: counted a block at a time, one count per byte lane, the
  // lanes summed before one can overflow (a popcount of each block's mask is a library call in
  // this build, dearer than the block). Controls, which a JSON text never holds raw, are looked up
  // one by one.
  if (n >= kBlock) {
    __m128i quotes = _mm_setzero_si128();
    unsigned counted = 0;
    for (; i + kBlock <= n; i += kBlock) {
      const __m128i v = load_block(in + i);
      quotes = _mm_sub_epi8(quotes, quote_lanes(v));
      if (++counted == 255) {
        extra += lane_sum(quotes);
        quotes = _mm_setzero_si128();
        counted = 0;
      }
      for (unsigned mask = control_bytes(v); mask != 0; mask &= mask - 1) {
        extra += kEscapeExtra[in[i + static_cast<unsigned>(__builtin_ctz(mask))]];
      }
    }
    extra += lane_sum(quotes);
  }
#endif
  for (; i < n; ++i) extra += kEscapeExtra[in[i]];
  return extra;
}

#if defined(__SSE2__)
// How far past the end of its quoted text `quote_into` may store when it stores whole blocks.
constexpr std::size_t kQuoteSlack = kBlock - 1;
#else
constexpr std::size_t kQuoteSlack = 0;
#endif

// Writes the `n` bytes at `in` quoted at `p` (`extra` is what escape_extra counts for them) and
// answers the end. With `blocks`, a text with escapes is stored a block at a time, and a store may
// reach up to kQuoteSlack bytes past the end: the caller makes room for it.
char* quote_into(char* p, const unsigned char* in, std::size_t n, std::size_t extra, bool blocks) {
  *p++ = '"';
  std::size_t i = 0;
  if (extra == 0) {
    if (n != 0) std::memcpy(p, in, n);
    p += n;
    i = n;
  }
#if defined(__SSE2__)
  if (blocks && extra != 0 && n >= kBlock) {
    // Every escape of a block is written from the one mask: the plain run before it is stored
    // with sixteen bytes read from where the run starts (the next store writes over the rest),
    // so a text with a quote every few bytes costs a store per escape, not a new block. Those
    // reads reach up to a block past this one: only while a whole block remains after it.
    while (i + 2 * kBlock <= n) {
      unsigned mask = escaped_bytes(load_block(in + i));
      unsigned from = 0;
      for (; mask != 0; mask &= mask - 1) {
        const auto escaped = static_cast<unsigned>(__builtin_ctz(mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), load_block(in + i + from));
        p += escaped - from;
        p = escape_into(p, in[i + escaped]);
        from = escaped + 1;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), load_block(in + i + from));
      p += kBlock - from;
      i += kBlock;
    }
    while (i + kBlock <= n) {
      const __m128i v = load_block(in + i);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      const unsigned mask = escaped_bytes(v);
      if (mask == 0) {
        p += kBlock;
        i += kBlock;
        continue;
      }
      const auto plain = static_cast<unsigned>(__builtin_ctz(mask));
      p += plain;
      i += plain;
      p = escape_into(p, in[i++]);
    }
  }
#else
  (void)blocks;
#endif
  for (; i < n; ++i) {
    const unsigned char c = in[i];
    if (kEscapeExtra[c] == 0) {
      *p++ = static_cast<char>(c);
    } else {
      p = escape_into(p, c);
    }
  }
  *p++ = '"';
  return p;
}

// Sized once, then written in place: texts full of quotes (a JSON document inside a string)
// would otherwise grow the output two appends per escape. `after` follows in the same write (a
// key's colon).
void append_quoted(std::string& out, std::string_view s, std::string_view after = {}) {
  const auto* in = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const std::size_t extra = escape_extra(in, n);
  const std::size_t at = out.size();
  const std::size_t size = at + n + extra + 2 + after.size();
  // Room for the block stores past the end, cut off again below.
  const std::size_t slack = extra != 0 && n > kQuoteSlack ? kQuoteSlack : 0;
  out.resize_and_overwrite(size + slack, [&](char* buf, std::size_t) {
    char* end = quote_into(buf + at, in, n, extra, true);
    if (!after.empty()) std::memcpy(end, after.data(), after.size());
    return size;
  });
}

}  // namespace

void append_string(std::string& out, std::string_view value) { append_quoted(out, value); }

void quote_before_itself(std::string& text, std::span<const std::string_view> head, std::string_view middle,
                         std::string_view tail) {
  const std::size_t n = text.size();
  const std::size_t extra = escape_extra(reinterpret_cast<const unsigned char*>(text.data()), n);
  std::size_t head_size = 0;
  for (std::string_view piece : head) head_size += piece.size();
  const std::size_t quoted = n + extra + 2;
  const std::size_t raw_at = head_size + quoted + middle.size();
  const std::size_t size = raw_at + n + tail.size();
  // The size asked for, not the one handed in: a buffer that grows may be given more.
  text.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    // The text moves to its place at the end first; its quoted form is then written from there,
    // ahead of it, and whatever the block stores left past that form `middle` writes over.
    auto put = [](char* at, std::string_view piece) {
      if (!piece.empty()) std::memcpy(at, piece.data(), piece.size());
    };
    if (n != 0) std::memmove(buf + raw_at, buf, n);
    put(buf + raw_at + n, tail);
    const auto* in = reinterpret_cast<const unsigned char*>(buf + raw_at);
    quote_into(buf + head_size, in, n, extra, middle.size() >= kQuoteSlack);
    put(buf + head_size + quoted, middle);
    char* p = buf;
    for (std::string_view piece : head) {
      put(p, piece);
      p += piece.size();
    }
    return size;
  });
}

std::string format_f64(double value) { return format_float(value, kF64Range); }
std::string format_f32(float value) { return format_float(value, kF32Range); }

std::string format_f64_plain(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return format_float(value, kAlwaysPlain);
}

double widen_f32(float value) {
  // The value of the shortest digits, read straight from to_chars: how they are laid out changes
  // nothing of it, and every f32 a record writes as a tree passes here. Scientific, as the text
  // is written: plain, to_chars gives a large float's exact value instead of its shortest digits.
  char buf[64];
  const auto text = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  double out = static_cast<double>(value);
  if (std::isfinite(value)) std::from_chars(buf, text.ptr, out);
  return out;
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.set_back();
  if (pretty_) newline_indent();
}

void Writer::close(char bracket) {
  bool had_items = has_items_.back();
  has_items_.pop();
  if (pretty_ && had_items) newline_indent();
  out_ += bracket;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push();
}

void Writer::end_object() { close('}'); }

void Writer::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push();
}

void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name, pretty_ ? ": " : ":");
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::number(std::uint64_t value) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t value) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::number(double value) {
  before_value();
  out_ += format_f64(value);
}

void Writer::number_f32(float value) {
  before_value();
  out_ += format_f32(value);
}

void Writer::number_widened_f32(float value) {
  before_value();
  // The f64 nearest an f32's shortest digits (nine at most) has those same digits as its own
  // shortest: no other text of that length or less lies within half an f64 step of it. So the
  // float's digits are laid out in the f64 range, without reading them back and writing again.
  out_ += format_float(value, kF64Range);
}

void Writer::string(std::string_view value) {
  before_value();
  append_quoted(out_, value);
}

template <class J>
void Writer::tree(const J& v) {
  switch (v.type()) {
    case J::value_t::boolean: boolean(v.template get<bool>()); break;
    case J::value_t::number_integer: number(v.template get<std::int64_t>()); break;
    case J::value_t::number_unsigned: number(v.template get<std::uint64_t>()); break;
    case J::value_t::number_float: number(v.template get<double>()); break;
    case J::value_t::string: string(v.template get_ref<const std::string&>()); break;
    case J::value_t::array:
      begin_array();
      for (const auto& item : v.template get_ref<const typename J::array_t&>()) tree(item);
      end_array();
      break;
    case J::value_t::object:
      begin_object();
      for (const auto& [k, item] : v.template get_ref<const typename J::object_t&>()) {
        key(k);
        tree(item);
      }
      end_object();
      break;
    default: null(); break;
  }
}

void Writer::value(const Value& v) { tree(v); }
void Writer::raw(std::string_view text) {
  before_value();
  out_ += text;
}
void Writer::value(const Ordered& v) { tree(v); }

std::string write(const Value& value) {
  Writer w;
  w.value(value);
  return w.take();
}

std::string write(const Ordered& value) {
  Writer w;
  w.value(value);
  return w.take();
}

std::string write_pretty(const Value& value) {
  Writer w(true);
  w.value(value);
  return w.take();
}

std::string write_pretty(const Ordered& value) {
  Writer w(true);
  w.value(value);
  return w.take();
}

}  // namespace tq::json
