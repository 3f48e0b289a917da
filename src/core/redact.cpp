#include "core/redact.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/text.h"

namespace tq::redact {

namespace {

// Decoding one layer more than a peer would nest (a percent-encoded JSON string inside a JSON
// string) costs little; more stops pathological input from multiplying the work.
constexpr int kMaxLayers = 4;

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) in the raw text

// A decoded form of the raw text: each byte with the raw span it was written as.
struct View {
  std::string text;
  std::vector<Span> spans;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at `at`, or -1.
long hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

char short_escape(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// One layer of JSON escapes and percent-escapes decoded; everything else kept as it stands.
View decode(const View& in) {
  const std::string_view s = in.text;
  View out;
  out.text.reserve(s.size());
  out.spans.reserve(s.size());
  const auto emit = [&](std::string_view bytes, std::size_t from, std::size_t count) {
    const Span span{in.spans[from].first, in.spans[from + count - 1].second};
    for (char b : bytes) {
      out.text += b;
      out.spans.push_back(span);
    }
  };
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (const char c = short_escape(s[i + 1])) {
        emit(std::string_view(&c, 1), i, 2);
        i += 2;
        continue;
      }
      if (s[i + 1] == 'u') {
        if (long cp = hex4(s, i + 2); cp >= 0) {
          std::size_t used = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
            const long low = hex4(s, i + 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              used = 12;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          std::string bytes;
          text::append_utf8(bytes, static_cast<std::uint32_t>(cp));
          emit(bytes, i, used);
          i += used;
          continue;
        }
      }
    }
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      const char b = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      emit(std::string_view(&b, 1), i, 3);
      i += 3;
      continue;
    }
    emit(s.substr(i, 1), i, 1);
    ++i;
  }
  return out;
}

}  // namespace

std::string mask(std::string_view text, std::span<const std::string> secrets, std::string_view mark) {
  std::vector<Span> hits;
  View view;
  view.text = std::string(text);
  view.spans.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) view.spans.emplace_back(i, i + 1);
  for (int layer = 0; layer < kMaxLayers; ++layer) {
    for (const std::string& secret : secrets) {
      if (secret.empty()) continue;
      // Every start, not only those after the last hit: overlapping echoes are all found.
      for (auto at = view.text.find(secret); at != std::string::npos; at = view.text.find(secret, at + 1)) {
        hits.emplace_back(view.spans[at].first, view.spans[at + secret.size() - 1].second);
      }
    }
    View next = decode(view);
    if (next.text == view.text) break;
    view = std::move(next);
  }
  if (hits.empty()) return std::string(text);
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t k = 0; k < hits.size();) {
    std::size_t begin = hits[k].first, end = hits[k].second;
    for (++k; k < hits.size() && hits[k].first <= end; ++k) end = std::max(end, hits[k].second);
    out.append(text, copied, begin - copied);
    out += mark;
    copied = end;
  }
  out.append(text, copied);
  return out;
}

std::string mask(std::string_view text, std::string_view secret, std::string_view mark) {
  const std::string one[] = {std::string(secret)};
  return mask(text, one, mark);
}

}  // namespace tq::redact
