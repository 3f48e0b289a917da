/*
 * Tests, trims, collapses and counts UTF-8 text by character rather than by byte. The public
 * functions all walk the text through one decoder, which moves the index forward by at least one
 * byte per call, so every loop ends even on malformed input.
 */
#include "store/white_space.h"

#include <cstdint>

namespace tq::db {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one character at i, advancing i; malformed bytes count as one non-space character.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE3 >> 4 is 0xE, so 3 bytes. A stray continuation
  // byte such as 0x80 gets 0.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) {
      // Skips only the lead byte, so the byte that broke the sequence is decoded afresh: E3 20 20
      // gives one 0xFFFD and then two spaces.
      ++i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E3 80 80 goes 0x3, 0xC0, 0x3000.
    c = (c << 6) | (cont & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_char(text, i))) return false;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  // begin == text.size() means no visible character yet. For "  a b " the loop ends with begin 2
  // and end 5, giving "a b" as a view into the caller's text.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!is_white_space(next_char(text, i))) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (is_white_space(next_char(text, i))) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing runs leave nothing.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

}  // namespace tq::db
