/*
 * Checks, cuts, splits and quotes UTF-8 held in plain byte strings. utf8_sequence is the strict
 * test with which from_utf8_lossy and is_valid_utf8 walk their input; trimming, splitting and word
 * counting use the looser decode, which takes the bytes as already valid. Outside bytes therefore
 * belong in from_utf8_lossy first, as debug_quote does for itself. Functions that return a
 * string_view point into the caller's text, which must outlive the result. Nothing is remembered
 * between calls; count_words leaves its state with the caller.
 */
#include "core/text.h"

#include <algorithm>
#include <iterator>

#include "core/text_escapes.h"

#include <fmt/format.h>

namespace tq::text {

namespace {

// Plain char may be signed, which would make 0xE2 negative and upset the range comparisons below;
// the cast gives 0 to 255.
unsigned byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool is_continuation(unsigned b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Needs i < s.size(). The lead byte fixes the length and the range of the second byte, then the
// loop counts the bytes that fit. A failure returns minus that count, at least 1, so a caller that
// steps over it still advances: E2 82 41 gives -2, and 41 is then read afresh as "A".
int utf8_sequence(std::string_view s, std::size_t i) {
  unsigned c = byte_at(s, i);
  if (c < 0x80) return 1;
  int n;
  unsigned lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin a two-byte form of an ASCII character;
  // like a stray continuation byte, they end in the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // With a second byte below A0 the value would fit in two bytes, and such overlong forms are
    // invalid. F0 below has the same kind of limit.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return -1;
  }
  int k = 1;
  for (; k < n; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size()) break;
    unsigned b = byte_at(s, i + static_cast<std::size_t>(k));
    // Only the second byte has a narrowed range. ED A0 80 stops here at k == 1 and gives -1; A0
    // and 80 then fail as lead bytes, so the three bytes count as three invalid parts.
    if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) break;
  }
  return k == n ? n : -k;
}

namespace {

// Decodes the character at s[i] of valid UTF-8; `len` receives its byte length.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // A sequence cut off by the end of the text comes back as its bare lead byte with length 1, so
  // nothing is read past the end and loops that add `len` still move on.
  unsigned c = byte_at(s, i);
  if (c < 0x80 || i + 1 >= s.size()) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (byte_at(s, i + 1) & 0x3F);
  }
  if (c < 0xF0 && i + 2 < s.size()) {
    len = 3;
    return ((c & 0x0F) << 12) | ((byte_at(s, i + 1) & 0x3F) << 6) | (byte_at(s, i + 2) & 0x3F);
  }
  if (i + 3 < s.size()) {
    len = 4;
    return ((c & 0x07) << 18) | ((byte_at(s, i + 1) & 0x3F) << 12) |
           ((byte_at(s, i + 2) & 0x3F) << 6) | (byte_at(s, i + 3) & 0x3F);
  }
  len = 1;
  return c;
}

// Start of the character that ends at byte `end` (exclusive).
std::size_t char_start_before(std::string_view s, std::size_t end) {
  // Needs end > 0. Steps back at most three bytes, since a character has no more than four.
  std::size_t i = end - 1;
  while (i > 0 && is_continuation(byte_at(s, i)) && end - i < 4) --i;
  return i;
}

}  // namespace

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = i;
    while (run < bytes.size() && byte_at(bytes, run) < 0x80) ++run;
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i >= bytes.size()) break;
    int n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.data() + i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      // One mark stands for the whole invalid part: 61 E2 82 62 becomes "a", one U+FFFD and "b".
      // The mark takes three bytes even for a single bad one, so the output can outgrow the
      // reserved size.
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    int n = utf8_sequence(bytes, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

bool is_whitespace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    if (!is_whitespace(decode(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // White space such as U+3000 takes several bytes, so the walk back goes by whole characters; a
    // test of the last byte alone would miss it.
    std::size_t start = char_start_before(s, end);
    std::size_t len;
    if (!is_whitespace(decode(s, start, len))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no piece is open; otherwise this is the offset where the current one began.
  // Only the first white space after a word closes it, so runs of white space yield no empty
  // pieces.
  std::size_t piece = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    bool ws = is_whitespace(decode(s, i, len));
    if (ws && piece != std::string_view::npos) {
      out.push_back(s.substr(piece, i - piece));
      piece = std::string_view::npos;
    } else if (!ws && piece == std::string_view::npos) {
      piece = i;
    }
    i += len;
  }
  if (piece != std::string_view::npos) out.push_back(s.substr(piece));
  return out;
}

// Only a step from white space into a word counts. Starting with in_word false, "foo ba" gives 2
// and leaves it true; "r baz" then gives 1, because "r" continues the open word, so the total is
// 3. Pieces must be cut between characters, not inside one.
std::size_t count_words(std::string_view s, bool& in_word) {
  std::size_t words = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const bool ws = is_whitespace(decode(s, i, len));
    if (!ws && !in_word) ++words;
    in_word = !ws;
    i += len;
  }
  return words;
}

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  for (std::string_view piece : split_whitespace(s)) {
    // Pieces are never empty, so `out` is empty only before the first one and no leading space
    // appears.
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // The text is longer than the limit here, so s[end] exists. A continuation byte there means the
  // cut would split a character: for C3 A9 with a limit of 1 it moves back to 0.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(byte_at(s, end))) --end;
  return s.substr(0, end);
}

std::string shortened(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  const std::string note = fmt::format(" \u2026 ({} bytes in all)", s.size());
  // The note's length comes off the limit before the cut: 5000 bytes with a limit of 100 need a
  // 24-byte note, which leaves up to 76 for the text. The comparison keeps the unsigned
  // subtraction from wrapping.
  std::string out(truncate_bytes(s, max_bytes > note.size() ? max_bytes - note.size() : 0));
  out += note;
  return out;
}

std::string_view truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) {
    std::size_t len;
    decode(s, i, len);
    i += len;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Each character has exactly one byte that is not a continuation byte, so counting those needs
  // no decoding.
  for (char c : s) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

namespace {

bool escaped_in_debug(char32_t c) {
  if (c < 0x80) return false;
  const auto* end = std::end(detail::kEscapedRanges);
  // Finds the first range that starts after `c`, so only the one before it can contain `c`. This
  // needs the table sorted by `first`, without overlaps.
  const auto* it = std::upper_bound(std::begin(detail::kEscapedRanges), end, c,
                                    [](char32_t v, const detail::CodeRange& r) {
                                      return v < r.first;
                                    });
  return it != std::begin(detail::kEscapedRanges) && c <= (it - 1)->last;
}

}  // namespace

std::string debug_quote(std::string_view raw) {
  // decode needs valid text, so bad bytes become U+FFFD first. `s` views this local copy.
  std::string valid = from_utf8_lossy(raw);
  std::string_view s = valid;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = decode(s, i, len);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        // What cannot be seen or would change its neighbour (controls, format characters,
        // separators, unassigned and private-use code points, combining marks) is written as
        // its number, so that a name shows what it really holds.
        if (c < 0x20 || c == 0x7F || escaped_in_debug(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// The size of `cp` picks the number of bytes, and each byte after the first carries six bits.
// U+20AC takes three: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tq::text
