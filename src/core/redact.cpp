#include "core/redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tq::redact {

namespace {

// The longest escape, in characters: a surrogate pair of \u escapes, or an entity like &#x1F600;.
constexpr std::size_t kMaxEscape = 12;
// Shorter base64 forms would match ordinary words.
constexpr std::size_t kMinBase64 = 8;
// A start of a secret this long or longer counts as the secret (an echo cut short).
constexpr std::size_t kMinPrefix = 12;
// A secret is looked for as hexadecimal digits when they are at least this many.
constexpr std::size_t kMinHex = 16;
// How far a base64 match is widened to the left, to take in the user of a `user:secret` value.
constexpr std::uint64_t kBase64Reach = 64;
// A stream masks what it has held undecided this long (only text built to defeat it gets there).
constexpr std::uint64_t kStreamHold = 64 * 1024;
// Matches are merged as they come; beyond this many they are written out.
constexpr std::size_t kSpansHeld = 32;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool is_hex(unsigned char c) { return hex_value(c) >= 0; }
bool is_escape_start(unsigned char c) { return c == '%' || c == '\\' || c == '&'; }
// Line breaks are looked through: a secret wrapped over lines (base64 at 76 columns, a key cut
// by a break in a log) is found whole.
bool is_line_break(unsigned char c) { return c == '\n' || c == '\r'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
bool is_base64_char(unsigned char c) {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '-' || c == '_';
}

// What a completed escape at the top of the decoded text stands for.
struct Decoded {
  std::size_t count = 0;  // characters it replaces
  std::array<unsigned char, 8> bytes{};
  std::size_t size = 0;
};

std::optional<Decoded> code_point(std::size_t count, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  Decoded d;
  d.count = count;
  auto put = [&](std::uint32_t b) { d.bytes[d.size++] = static_cast<unsigned char>(b); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return d;
}

std::optional<Decoded> one_byte(std::size_t count, unsigned char b) {
  Decoded d;
  d.count = count;
  d.bytes[0] = b;
  d.size = 1;
  return d;
}

// A numeric entity without its ";" ("&#116", "&#x74"), as a browser reads one: ended by the
// last character, which cannot continue it and stays as written after what the entity stands for.
template <class At>
std::optional<Decoded> open_numeric_entity(std::size_t n, const At& at) {
  const unsigned char last = at(1);
  if (last == ';' || !is_hex(at(2))) return std::nullopt;
  const std::size_t reach = std::min(n, kMaxEscape);
  std::size_t k = 2;
  while (k <= reach && is_hex(at(k))) ++k;
  if (k + 1 > reach) return std::nullopt;
  const bool hex = at(k) == 'x' || at(k) == 'X';
  const std::size_t hash = hex ? k + 1 : k;
  if (hash + 1 > reach || at(hash) != '#' || at(hash + 1) != '&') return std::nullopt;
  if (hex ? is_hex(last) : (last >= '0' && last <= '9')) return std::nullopt;
  std::uint32_t cp = 0;
  for (std::size_t j = k - 1; j >= 2; --j) {
    const unsigned char c = at(j);
    const int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (v < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    if (cp > 0x10FFFF) return std::nullopt;
  }
  auto d = code_point(hash + 1, cp);
  if (d) d->bytes[d->size++] = last;
  return d;
}

// ASCII characters by their HTML names (those up to ten characters long with "&" and ";").
constexpr std::pair<std::string_view, unsigned char> kNamedEntities[] = {
    {"amp", '&'},     {"quot", '"'},    {"apos", '\''},   {"lt", '<'},      {"gt", '>'},       {"plus", '+'},
    {"sol", '/'},     {"lowbar", '_'},  {"UnderBar", '_'}, {"period", '.'},  {"colon", ':'},    {"equals", '='},
    {"excl", '!'},    {"num", '#'},     {"dollar", '$'},   {"percnt", '%'},  {"lpar", '('},     {"rpar", ')'},
    {"ast", '*'},     {"midast", '*'},  {"comma", ','},    {"semi", ';'},    {"quest", '?'},    {"commat", '@'},
    {"lsqb", '['},    {"lbrack", '['},  {"rsqb", ']'},     {"rbrack", ']'},  {"bsol", '\\'},   {"Hat", '^'},
    {"grave", '`'},   {"lcub", '{'},    {"lbrace", '{'},   {"rcub", '}'},    {"rbrace", '}'},   {"verbar", '|'},
    {"vert", '|'},    {"tilde", '~'},   {"Tab", '\t'},     {"NewLine", '\n'},
};

// The escape that the last characters of a decoded text complete, if any. `at(k)` is the k-th
// character from the end (1: the last), `n` how many there are (at most kMaxEscape are read).
template <class At>
std::optional<Decoded> completed_escape(std::size_t n, const At& at) {
  if (n < 2) return std::nullopt;
  const unsigned char last = at(1);
  const auto hex4 = [&](std::size_t from) {  // at(from), at(from - 1), at(from - 2), at(from - 3)
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(at(from - k));
      if (h < 0) return -1L;
      v = v * 16 + h;
    }
    return v;
  };
  if (is_hex(last)) {
    if (n >= 3 && at(3) == '%' && is_hex(at(2))) {
      return one_byte(3, static_cast<unsigned char>(hex_value(at(2)) * 16 + hex_value(last)));
    }
    if (n >= 6 && at(6) == '\\' && at(5) == 'u') {
      const long cp = hex4(4);
      if (cp < 0) return std::nullopt;
      if (cp >= 0xD800 && cp <= 0xDBFF) return std::nullopt;  // waits for its low half
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        if (n < 12 || at(12) != '\\' || at(11) != 'u') return std::nullopt;
        const long high = hex4(10);
        if (high < 0xD800 || high > 0xDBFF) return std::nullopt;
        return code_point(12, static_cast<std::uint32_t>(0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00)));
      }
      return code_point(6, static_cast<std::uint32_t>(cp));
    }
    if (n >= 4 && at(4) == '\\' && at(3) == 'x' && is_hex(at(2))) {
      return one_byte(4, static_cast<unsigned char>(hex_value(at(2)) * 16 + hex_value(last)));
    }
    return open_numeric_entity(n, at);
  }
  if (at(2) == '\\') {
    switch (last) {
      case '"': return one_byte(2, '"');
      case '\\': return one_byte(2, '\\');
      case '/': return one_byte(2, '/');
      case 'b': return one_byte(2, '\b');
      case 'f': return one_byte(2, '\f');
      case 'n': return one_byte(2, '\n');
      case 'r': return one_byte(2, '\r');
      case 't': return one_byte(2, '\t');
      default: break;
    }
  }
  if (last != ';') return open_numeric_entity(n, at);
  // An entity: the nearest '&' before the ';' starts it.
  std::size_t amp = 0;
  for (std::size_t k = 2; k <= std::min(n, kMaxEscape); ++k) {
    if (at(k) == '&') {
      amp = k;
      break;
    }
  }
  if (amp < 3) return std::nullopt;
  const auto named = [&](std::string_view name) {
    if (name.size() != amp - 2) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (at(amp - 1 - i) != static_cast<unsigned char>(name[i])) return false;
    }
    return true;
  };
  if (at(amp - 1) != '#') {
    for (const auto& [name, byte] : kNamedEntities) {
      if (named(name)) return one_byte(amp, byte);
    }
    return std::nullopt;
  }
  if (at(amp - 1) != '#' || amp < 4) return std::nullopt;
  std::size_t k = amp - 2;
  const bool hex = at(k) == 'x' || at(k) == 'X';
  if (hex) --k;
  if (k < 2) return std::nullopt;  // no digits
  std::uint32_t cp = 0;
  for (; k >= 2; --k) {
    const unsigned char c = at(k);
    const int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (v < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    if (cp > 0x10FFFF) return std::nullopt;
  }
  return code_point(amp, cp);
}

// A text decoded to its fixed point, as the masker sees it (for the secrets' own decoded forms).
std::string decoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    out += static_cast<char>(c);
    while (auto d = completed_escape(std::min(out.size(), kMaxEscape), [&](std::size_t k) {
      return static_cast<unsigned char>(out[out.size() - k]);
    })) {
      out.resize(out.size() - d->count);
      out.append(reinterpret_cast<const char*>(d->bytes.data()), d->size);
    }
  }
  return out;
}

std::string base64(std::string_view bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = bytes.size() - i) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

struct Form {
  std::string bytes;
  bool base64 = false;
  // Also found when cut short: any start of it at least this long (0: only whole).
  std::size_t min_prefix = 0;
};

// A keyword automaton over the forms of one group: a full transition table over the classes of
// bytes the forms use, so each character costs one lookup whatever came before.
struct Group {
  std::array<std::uint16_t, 256> cls{};
  std::uint32_t classes = 1;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> longest;  // the longest form that ends in the state (0: none)
  std::vector<std::uint8_t> base64;    // a base64 form ends in the state
  std::vector<std::uint32_t> depth;    // characters of the partial match the state stands for

  bool used() const { return !next.empty(); }
  std::uint32_t step(std::uint32_t s, unsigned char c) const { return next[s * classes + cls[c]]; }

  void build(const std::vector<Form>& forms, bool fold_case) {
    if (forms.empty()) return;
    for (const Form& f : forms) {
      for (unsigned char c : f.bytes) {
        if (cls[c]) continue;
        cls[c] = static_cast<std::uint16_t>(classes);
        if (fold_case && is_letter(c)) cls[c == lower(c) ? upper(c) : lower(c)] = static_cast<std::uint16_t>(classes);
        ++classes;
      }
    }
    std::vector<std::int64_t> go(classes, -1);
    longest.assign(1, 0);
    base64.assign(1, 0);
    depth.assign(1, 0);
    for (const Form& f : forms) {
      std::size_t s = 0;
      for (unsigned char c : f.bytes) {
        const std::size_t at = s * classes + cls[c];
        if (go[at] < 0) {
          go[at] = static_cast<std::int64_t>(longest.size());
          longest.push_back(0);
          base64.push_back(0);
          depth.push_back(depth[s] + 1);
          go.resize(longest.size() * classes, -1);
        }
        s = static_cast<std::size_t>(go[at]);
        if (f.min_prefix && depth[s] >= f.min_prefix) longest[s] = std::max(longest[s], depth[s]);
      }
      longest[s] = std::max<std::uint32_t>(longest[s], static_cast<std::uint32_t>(f.bytes.size()));
      base64[s] |= f.base64 ? 1 : 0;
    }
    const std::size_t states = longest.size();
    std::vector<std::uint32_t> fail(states, 0);
    std::vector<std::size_t> queue;
    queue.reserve(states);
    for (std::size_t c = 0; c < classes; ++c) {
      if (go[c] < 0) {
        go[c] = 0;
      } else {
        queue.push_back(static_cast<std::size_t>(go[c]));
      }
    }
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::size_t u = queue[q];
      for (std::size_t c = 0; c < classes; ++c) {
        const std::int64_t v = go[u * classes + c];
        const std::int64_t via_fail = go[fail[u] * classes + c];
        if (v < 0) {
          go[u * classes + c] = via_fail;
          continue;
        }
        const auto child = static_cast<std::size_t>(v);
        fail[child] = static_cast<std::uint32_t>(via_fail);
        longest[child] = std::max(longest[child], longest[fail[child]]);
        base64[child] |= base64[fail[child]];
        queue.push_back(child);
      }
    }
    next.assign(go.begin(), go.end());
  }
};

std::uint32_t hash3(unsigned char a, unsigned char b, unsigned char c) {
  return ((((static_cast<std::uint32_t>(lower(a)) * 0x9E3779B1u) ^ (lower(b) * 0x85EBCA77u)) + lower(c)) *
          0xC2B2AE3Du) >> 16;
}

// Three characters (ASCII letters folded), exactly: a small open-addressing table.
class Trigrams {
 public:
  void insert(unsigned char a, unsigned char b, unsigned char c) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    put(key(a, b, c));
  }
  bool contains(unsigned char a, unsigned char b, unsigned char c) const {
    if (slots_.empty()) return false;
    const std::uint32_t k = key(a, b, c);
    for (std::size_t i = spread(k);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == k) return true;
      if (slots_[i] == 0) return false;
    }
  }
  bool empty() const { return count_ == 0; }
  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  static std::uint32_t key(unsigned char a, unsigned char b, unsigned char c) {
    return ((static_cast<std::uint32_t>(lower(a)) << 16) | (static_cast<std::uint32_t>(lower(b)) << 8) | lower(c)) + 1;
  }
  std::size_t spread(std::uint32_t k) const { return ((k * 0x9E3779B1u) >> 8) & (slots_.size() - 1); }
  void put(std::uint32_t k) {
    for (std::size_t i = spread(k);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == k) return;
      if (slots_[i] == 0) {
        slots_[i] = k;
        ++count_;
        return;
      }
    }
  }
  void grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), 0);
    count_ = 0;
    for (std::uint32_t k : old) {
      if (k) put(k);
    }
  }
  std::vector<std::uint32_t> slots_;
  std::size_t count_ = 0;
};

}  // namespace

struct Compiled {
  std::array<Group, 2> groups;  // exact forms; forms in either case (hexadecimal secrets)
  std::string mark;
  std::size_t longest = 0;  // the longest form
  // Plain text is skipped with windows of `window` characters and a shift table over the last
  // three (letters in either case); 0: no skipping, every character is looked at.
  std::size_t window = 0;
  std::vector<std::uint8_t> shift;
  std::array<bool, 256> in_forms{};  // bytes some form holds, in either case for the second group
  // Characters after a backslash that make a JSON escape decoding to a byte no form holds.
  std::array<bool, 256> plain_after_backslash{};
  // Every three characters that stand together in some form, so a line break can be passed over
  // at a search's speed when the text joined across it holds none of them.
  Trigrams joined;
};

namespace {

struct Entry {
  std::uint64_t begin = 0, end = 0;  // raw span
  std::array<std::uint32_t, 2> state{};
  unsigned char byte = 0;
};

// Where the masked text goes: back into the text itself while the marks fit in what they
// replace, else into a new string.
class Writer {
 public:
  Writer(const std::string& raw, std::string* in_place, std::string* out) : raw_(raw), in_place_(in_place), out_(out) {}

  std::uint64_t copied = 0;  // raw text before this is written out

  void raw_to(std::uint64_t to, std::uint64_t base) {
    if (to <= copied) return;
    const std::size_t from = static_cast<std::size_t>(copied - base), n = static_cast<std::size_t>(to - copied);
    if (out_) {
      out_->append(raw_, from, n);
    } else {
      std::memmove(in_place_->data() + written_, raw_.data() + from, n);
      written_ += n;
    }
    copied = to;
  }
  void mark(std::string_view mark, std::uint64_t end) {
    if (!out_ && written_ + mark.size() > end) {
      spill_.reserve(raw_.size() + mark.size());
      spill_.assign(*in_place_, 0, written_);
      out_ = &spill_;
    }
    if (out_) {
      out_->append(mark);
    } else {
      std::memcpy(in_place_->data() + written_, mark.data(), mark.size());
      written_ += mark.size();
    }
    copied = std::max(copied, end);
  }
  std::string result() {
    if (out_ == &spill_) return std::move(spill_);
    in_place_->resize(written_);
    return std::move(*in_place_);
  }

 private:
  const std::string& raw_;
  std::string* in_place_;
  std::string* out_;
  std::string spill_;
  std::size_t written_ = 0;
};

// The decoding and matching state. The text is decoded onto a stack: each character is pushed,
// and whenever the top completes an escape, the escape is replaced by what it stands for, which
// may complete another (so %25252B ends as "+"). Each entry keeps its raw span and the
// automaton states after it, so a replaced escape restarts matching from the state before it.
// The raw characters are matched too, for a secret that itself looks like an escape.
class Engine {
 public:
  explicit Engine(const Compiled& c) : c_(c) {
    std::size_t size = 16;
    while (size < c.longest + kMaxEscape + 4) size *= 2;
    ring_.resize(size);
    mask_ = size - 1;
  }

  // Raw text for widening base64 matches: held bytes from `base`, none before `floor`.
  const std::string* raw = nullptr;
  std::uint64_t base = 0;
  std::uint64_t floor = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> spans;  // sorted, apart
  std::uint64_t session = 0;                                  // where matching last restarted
  std::uint64_t after_break = 0;  // just past the last line break stepped over (0: none yet)

  void restart(std::uint64_t at) {
    height_ = 0;
    plain_run_ = 0;
    raw_state_ = {0, 0};
    session = at;
  }

  void step(std::uint64_t pos, unsigned char b) {
    if (is_line_break(b)) {
      // Not part of the decoded text; a raw match does not run across it.
      raw_state_ = {0, 0};
      after_break = pos + 1;
      return;
    }
    const bool synced = plain_run_ > c_.longest;
    if (!synced) {
      for (std::size_t g = 0; g < 2; ++g) {
        const Group& group = c_.groups[g];
        if (!group.used()) continue;
        raw_state_[g] = group.step(raw_state_[g], b);
        if (const auto len = group.longest[raw_state_[g]]) report(pos + 1 - len, pos + 1, group.base64[raw_state_[g]]);
      }
    }
    push(b, pos, pos + 1, !is_escape_start(b));
    if (synced) raw_state_ = top().state;  // before an escape below it is replaced
    while (auto d = completed_escape(std::min<std::uint64_t>(height_, kMaxEscape), [&](std::size_t k) {
      return ring_[(height_ - k) & mask_].byte;
    })) {
      const std::uint64_t begin = ring_[(height_ - d->count) & mask_].begin;
      height_ -= d->count;
      for (std::size_t k = 0; k < d->size; ++k) push(d->bytes[k], begin, pos + 1, false);
    }
  }

  bool settled() const { return plain_run_ >= kMaxEscape; }
  // Characters of the longest partial match, and whether it is all plain text.
  std::uint64_t pending(bool& plain) const {
    std::uint64_t stack = 0, raw_depth = 0;
    for (std::size_t g = 0; g < 2; ++g) {
      if (!c_.groups[g].used()) continue;
      if (height_) stack = std::max<std::uint64_t>(stack, c_.groups[g].depth[top().state[g]]);
      raw_depth = std::max<std::uint64_t>(raw_depth, c_.groups[g].depth[raw_state_[g]]);
    }
    const std::uint64_t d = std::max(stack, raw_depth);
    plain = d <= plain_run_;
    return d;
  }

  // The first raw position that a match found later could begin at.
  std::uint64_t safe_begin(std::uint64_t pos) const {
    std::uint64_t safe = pos;
    for (std::size_t g = 0; g < 2; ++g) {
      const Group& group = c_.groups[g];
      if (!group.used()) continue;
      safe = std::min<std::uint64_t>(safe, pos - group.depth[raw_state_[g]]);
      if (height_) {
        const std::uint64_t d = group.depth[top().state[g]];
        if (d) safe = std::min(safe, ring_[(height_ - d) & mask_].begin);
      }
    }
    // An escape still open may yet continue a partial match that stands before it.
    std::uint64_t open = 0;
    for (std::uint64_t k = 1; k <= std::min<std::uint64_t>(height_, kMaxEscape - 1); ++k) {
      if (is_escape_start(ring_[(height_ - k) & mask_].byte)) open = height_ - k + 1;
    }
    if (open) {
      const Entry& start = ring_[(open - 1) & mask_];
      safe = std::min(safe, start.begin);
      for (std::size_t g = 0; open > 1 && g < 2; ++g) {
        if (!c_.groups[g].used()) continue;
        const std::uint64_t d = c_.groups[g].depth[ring_[(open - 2) & mask_].state[g]];
        if (d) safe = std::min(safe, ring_[(open - 1 - d) & mask_].begin);
      }
    }
    return safe;
  }

  void report(std::uint64_t b, std::uint64_t e, bool widen) {
    if (widen && raw) {
      const std::uint64_t lowest = std::max({floor, base, b > kBase64Reach ? b - kBase64Reach : 0});
      while (b > lowest && is_base64_char(static_cast<unsigned char>((*raw)[b - 1 - base]))) --b;
    }
    while (!spans.empty() && spans.back().second >= b) {
      b = std::min(b, spans.back().first);
      e = std::max(e, spans.back().second);
      spans.pop_back();
    }
    spans.emplace_back(b, e);
  }

 private:
  const Entry& top() const { return ring_[(height_ - 1) & mask_]; }

  void push(unsigned char b, std::uint64_t begin, std::uint64_t end, bool plain) {
    const std::array<std::uint32_t, 2> prev = height_ ? top().state : std::array<std::uint32_t, 2>{0, 0};
    Entry& e = ring_[height_ & mask_];
    e.begin = begin;
    e.end = end;
    e.byte = b;
    ++height_;
    plain_run_ = plain ? plain_run_ + 1 : 0;
    for (std::size_t g = 0; g < 2; ++g) {
      const Group& group = c_.groups[g];
      if (!group.used()) continue;
      e.state[g] = group.step(prev[g], b);
      if (const auto len = group.longest[e.state[g]]) {
        report(ring_[(height_ - len) & mask_].begin, end, group.base64[e.state[g]]);
      }
    }
  }

  const Compiled& c_;
  std::vector<Entry> ring_;
  std::uint64_t mask_ = 0;
  std::uint64_t height_ = 0;
  std::uint64_t plain_run_ = 0;
  std::array<std::uint32_t, 2> raw_state_{};
};

// The next escape in the text that could matter: one whose start or decoded characters some
// form holds, or that could combine with what follows. The JSON escapes of ordinary text
// (\n, \") are passed over, so they keep the fast search going.
class Escapes {
 public:
  Escapes(std::string_view text, const Compiled& c) : text_(text), c_(c) {}

  std::size_t next(std::size_t from) {
    if (from >= cached_from_ && from <= cached_) return cached_;
    cached_from_ = from;
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    for (std::size_t at = from;;) {
      const std::size_t e = next_start(at);
      if (e == std::string_view::npos) return cached_ = e;
      if (is_line_break(static_cast<unsigned char>(text_[e]))) {
        const std::size_t after = passable_break(e);
        if (!after) return cached_ = e;
        at = after;
        continue;
      }
      // The commonest, \n or \" in JSON text, without a call.
      if (p[e] == '\\' && e + 2 < n && c_.plain_after_backslash[p[e + 1]] && !is_escape_start(p[e + 2])) {
        at = e + 2;
        continue;
      }
      const std::size_t after = neutral_end(e);
      if (!after) return cached_ = e;
      at = after;
    }
  }

 private:
  // The next '%', '\\', '&' or line break at or after `from`, sixteen bytes at a time where it can.
  std::size_t next_start(std::size_t from) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i pct = _mm_set1_epi8('%'), bsl = _mm_set1_epi8('\\'), amp = _mm_set1_epi8('&');
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, pct), _mm_cmpeq_epi8(v, bsl)), _mm_cmpeq_epi8(v, amp)),
          _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
      if (const int bits = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    }
#endif
    for (; i < n; ++i) {
      if (is_escape_start(p[i]) || is_line_break(p[i])) return i;
    }
    return std::string_view::npos;
  }

  // Where the run of line breaks at `e` ends when no form can run across it: the two characters
  // on each side, joined, hold no three characters that stand together in a form. 0 otherwise.
  std::size_t passable_break(std::size_t e) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    std::size_t r = e;
    while (r < n && is_line_break(p[r])) ++r;
    if (c_.joined.empty()) return 0;
    if (r == n || e == 0) return r;  // nothing on one side
    if (e < 2 || r + 2 > n) return 0;
    const unsigned char l2 = p[e - 2], l1 = p[e - 1], r1 = p[r], r2 = p[r + 1];
    if (is_line_break(l2) || is_line_break(r2) || is_escape_start(l1) || is_escape_start(r1)) return 0;
    if (c_.joined.contains(l2, l1, r1) || c_.joined.contains(l1, r1, r2)) return 0;
    return r;
  }

  // An escape whose whole chain (\\\" is two) decodes, within a short reach, to characters
  // that no form holds, and leaves nothing open behind it: text around it matches as it is.
  // Where such an escape's chain ends, or 0.
  std::size_t neutral_end(std::size_t e) const {
    // The common ones first: \n, \" or %20 with no escape right after.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text_[k]); };
    const auto plain = [&](unsigned char d) { return !is_escape_start(d) && !c_.in_forms[d]; };
    if (!c_.in_forms[at(e)]) {
      if (at(e) == '\\') {
        // A run of backslashes decodes to one (\\\\ is \\), which then escapes what follows.
        std::size_t k = e;
        while (k < text_.size() && at(k) == '\\') ++k;
        if (k + 1 < text_.size() && at(k) != 'u' && at(k) != 'x' && !is_escape_start(at(k)) &&
            !is_escape_start(at(k + 1)) && !is_line_break(at(k + 1))) {
          const unsigned char pair[2] = {'\\', at(k)};
          auto d = completed_escape(2, [&](std::size_t j) { return pair[2 - j]; });
          if (!d) return k;  // the backslash stays as written, and so does what follows
          if (plain(d->bytes[0])) return k + 1;
        }
      }
      if (at(e) == '%' && e + 3 < text_.size() && is_hex(at(e + 1)) && is_hex(at(e + 2)) && !is_escape_start(at(e + 3)) &&
          plain(static_cast<unsigned char>(hex_value(at(e + 1)) * 16 + hex_value(at(e + 2))))) {
        return e + 3;
      }
      // One \u escape of a character outside the surrogates (caf\u00e9), nothing escaped after it.
      if (at(e) == '\\' && e + 6 < text_.size() && at(e + 1) == 'u' && !is_escape_start(at(e + 6)) &&
          !is_line_break(at(e + 6))) {
        auto d = completed_escape(6, [&](std::size_t j) { return at(e + 6 - j); });
        if (d && d->count == 6 && std::all_of(d->bytes.begin(), d->bytes.begin() + d->size, plain)) return e + 6;
      }
      // An ampersand that no entity can start with: letters, if any, then a character that
      // neither ends an entity nor begins an escape (the "&q=" of a URL, "& " in prose).
      if (at(e) == '&') {
        std::size_t k = e + 1;
        while (k < text_.size() && k - e < kMaxEscape && is_letter(at(k))) ++k;
        if (k < text_.size() && k - e < kMaxEscape && at(k) != ';' && at(k) != '#' && !is_escape_start(at(k)) &&
            !is_line_break(at(k))) {
          return k;
        }
      }
    }
    constexpr std::size_t kReach = 64;
    struct Local {
      unsigned char byte;
      bool decoded;
    };
    std::array<Local, kReach> stack;
    std::size_t height = 0;
    const std::size_t end = std::min(text_.size(), e + kReach);
    for (std::size_t k = e; k < end; ++k) {
      const auto c = static_cast<unsigned char>(text_[k]);
      if (is_line_break(c)) continue;
      stack[height++] = {c, false};
      while (auto d = completed_escape(std::min(height, kMaxEscape), [&](std::size_t j) { return stack[height - j].byte; })) {
        height -= d->count;
        for (std::size_t j = 0; j < d->size; ++j) stack[height++] = {d->bytes[j], true};
      }
      bool open = false;
      for (std::size_t j = 1; j <= std::min(height, kMaxEscape - 1) && !open; ++j) open = is_escape_start(stack[height - j].byte);
      if (open && k + 1 < text_.size()) continue;
      for (std::size_t j = 0; j < height; ++j) {
        if ((stack[j].decoded || is_escape_start(stack[j].byte)) && c_.in_forms[stack[j].byte]) return 0;
      }
      return k + 1;
    }
    return 0;
  }

  std::string_view text_;
  const Compiled& c_;
  std::size_t cached_from_ = 1, cached_ = 0;
};

void write_spans(Engine& engine, Writer& w, std::string_view mark, std::uint64_t before, std::uint64_t base) {
  while (!engine.spans.empty() && engine.spans.front().second < before) {
    w.raw_to(engine.spans.front().first, base);
    w.mark(mark, engine.spans.front().second);
    engine.spans.pop_front();
  }
  engine.floor = w.copied;
}

std::uint64_t reach_back(std::uint64_t safe) { return safe > kBase64Reach ? safe - kBase64Reach : 0; }

std::string run_whole(const Compiled& c, std::string text, bool cut) {
  const std::size_t n = text.size();
  Writer w(text, &text, nullptr);
  Engine engine(c);
  engine.raw = &text;
  Escapes escapes(text, c);
  const std::size_t m = c.window;
  const std::size_t longest = c.longest;

  std::size_t pos = 0;
  std::size_t slow_until = n;
  std::size_t w0 = 0;  // fast search: no match pending that began before this
  bool fast = m != 0;
  engine.restart(0);
  while (pos < n || fast) {
    if (fast) {
      const std::size_t esc = escapes.next(w0);
      const std::size_t stop = esc == std::string_view::npos ? n : esc;
      std::size_t start;
      if (std::size_t t = w0 + m - 1; t < stop) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t candidate = std::string_view::npos;
        while (t < stop) {
          const std::uint8_t sh = c.shift[hash3(p[t - 2], p[t - 1], p[t])];
          if (!sh) {
            candidate = t + 1 - m;
            break;
          }
          t += sh;
        }
        if (candidate != std::string_view::npos) {
          start = candidate;
          slow_until = candidate + m;
        } else {
          start = std::max(w0, stop > longest ? stop - longest + 1 : 0);
          slow_until = std::min(stop + 1, n);
        }
      } else {
        start = std::max(w0, stop > longest ? stop - longest + 1 : 0);
        slow_until = std::min(stop + 1, n);
      }
      write_spans(engine, w, c.mark, reach_back(w0), 0);
      engine.restart(start);
      pos = start;
      fast = false;
      if (pos >= n) break;
    }
    engine.step(pos, static_cast<unsigned char>(text[pos]));
    ++pos;
    if (engine.spans.size() > kSpansHeld) write_spans(engine, w, c.mark, reach_back(engine.safe_begin(pos)), 0);
    if (m && pos >= slow_until && pos < n && engine.settled()) {
      bool plain = false;
      const std::uint64_t d = engine.pending(plain);
      // A partial match that runs over a line break is not one the fast search could go on
      // with: its raw text is longer than its depth.
      if (plain && d < m && pos - engine.session >= 2 * d && engine.after_break <= pos - d) {
        const std::size_t esc = escapes.next(pos);
        if (esc == std::string_view::npos || esc - pos > longest + kMaxEscape) {
          w0 = pos - d;
          fast = true;
        }
      }
    }
  }
  if (!cut) {
    write_spans(engine, w, c.mark, UINT64_MAX, 0);
    w.raw_to(n, 0);
    return w.result();
  }
  const std::uint64_t safe = engine.safe_begin(n);
  while (!engine.spans.empty() && engine.spans.front().first < safe) {
    w.raw_to(engine.spans.front().first, 0);
    w.mark(c.mark, engine.spans.front().second);
    engine.spans.pop_front();
  }
  w.raw_to(std::max<std::uint64_t>(w.copied, safe), 0);
  return w.result();
}

}  // namespace

Masker::Masker(std::span<const std::string> secrets, std::string_view mark) {
  std::array<std::vector<Form>, 2> forms;
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    const bool hex = std::all_of(secret.begin(), secret.end(), [](char ch) { return is_hex(static_cast<unsigned char>(ch)); });
    // An echo cut short ("tqk+live/abc…") still shows the secret's start: any start of it of
    // kMinPrefix characters or more is masked too.
    const std::size_t prefix = secret.size() > kMinPrefix ? kMinPrefix : 0;
    if (hex) {
      std::string folded(secret);
      for (char& ch : folded) ch = static_cast<char>(lower(static_cast<unsigned char>(ch)));
      forms[1].push_back({folded, false, prefix});
    } else {
      forms[0].push_back({secret, false, prefix});
    }
    // The secret's bytes written as hexadecimal digits, in either case (a dump, a request id).
    if (2 * secret.size() >= kMinHex) {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string digits;
      for (unsigned char ch : secret) {
        digits += kDigits[ch >> 4];
        digits += kDigits[ch & 15];
      }
      forms[1].push_back({digits, false, digits.size() > 2 * kMinPrefix ? 2 * kMinPrefix : 0});
    }
    // A secret that itself holds an escape is also looked for as it decodes.
    if (std::string own = decoded(secret); own != secret && !own.empty()) forms[0].push_back({own, false});
    if (secret.find(' ') != std::string::npos) {
      std::string form(secret);
      std::replace(form.begin(), form.end(), ' ', '+');
      forms[0].push_back({form, false});
    }
    // Base64 of the secret, and of anything followed by it (`user:secret`): at each of the three
    // alignments, the characters that only the secret's bits decide, then those up to the end
    // of the encoding (padding included) when the secret ends it.
    for (std::size_t phase = 0; phase < 3; ++phase) {
      for (bool url : {false, true}) {
        const std::string full = base64(std::string(phase, '\0') + secret, url);
        const std::size_t first = (8 * phase + 5) / 6;
        const std::size_t last = (8 * (phase + secret.size())) / 6;  // one past the last whole character
        if (last <= first || last - first < kMinBase64) continue;
        forms[0].push_back({full.substr(first, last - first), true});
        if (full.size() > last) {
          // Where the secret ends the encoding: with its padding, and without (unpadded forms).
          forms[0].push_back({full.substr(first), true});
          if (const auto bare = full.find('='); bare != std::string::npos && bare > last) {
            forms[0].push_back({full.substr(first, bare - first), true});
          }
        }
      }
    }
  }
  if (forms[0].empty() && forms[1].empty()) return;
  auto c = std::make_shared<Compiled>();
  c->mark = std::string(mark);
  std::size_t shortest = SIZE_MAX;
  for (std::size_t g = 0; g < 2; ++g) {
    for (const Form& f : forms[g]) {
      c->longest = std::max(c->longest, f.bytes.size());
      shortest = std::min(shortest, f.min_prefix ? f.min_prefix : f.bytes.size());
      const auto* p = reinterpret_cast<const unsigned char*>(f.bytes.data());
      for (std::size_t j = 2; j < f.bytes.size(); ++j) c->joined.insert(p[j - 2], p[j - 1], p[j]);
      for (unsigned char ch : f.bytes) {
        c->in_forms[ch] = true;
        if (g == 1) c->in_forms[upper(ch)] = c->in_forms[lower(ch)] = true;
      }
    }
    c->groups[g].build(forms[g], g == 1);
  }
  for (const char after : std::string_view("\"\\/bfnrt")) {
    const unsigned char pair[2] = {'\\', static_cast<unsigned char>(after)};
    const auto d = completed_escape(2, [&](std::size_t j) { return pair[2 - j]; });
    c->plain_after_backslash[static_cast<unsigned char>(after)] =
        d && !is_escape_start(d->bytes[0]) && !c->in_forms[d->bytes[0]] && !c->in_forms['\\'];
  }
  // A form of one or two characters could stand on both sides of a line break unseen by `joined`.
  if (shortest < 3) c->joined.clear();
  if (shortest >= 4) {
    c->window = std::min<std::size_t>(shortest, 250);
    const std::size_t m = c->window;
    c->shift.assign(65536, static_cast<std::uint8_t>(m - 2));
    for (const auto& group : forms) {
      for (const Form& f : group) {
        const auto* p = reinterpret_cast<const unsigned char*>(f.bytes.data());
        for (std::size_t j = 2; j < m; ++j) {
          std::uint8_t& s = c->shift[hash3(p[j - 2], p[j - 1], p[j])];
          s = std::min<std::uint8_t>(s, static_cast<std::uint8_t>(m - 1 - j));
        }
      }
    }
  }
  compiled_ = std::move(c);
}

Masker::Masker(std::string_view secret, std::string_view mark) {
  const std::string one[] = {std::string(secret)};
  *this = Masker(one, mark);
}

std::string Masker::mask(std::string text) const {
  if (!compiled_ || text.empty()) return text;
  return run_whole(*compiled_, std::move(text), false);
}

std::string Masker::mask_prefix(std::string text) const {
  if (!compiled_ || text.empty()) return text;
  return run_whole(*compiled_, std::move(text), true);
}

struct Stream::State {
  explicit State(std::shared_ptr<const Compiled> c) : compiled(std::move(c)), engine(*compiled) {
    engine.raw = &held;
    engine.restart(0);
  }
  std::shared_ptr<const Compiled> compiled;
  Engine engine;
  std::string held;       // raw text from `base` that is not written out yet
  std::uint64_t base = 0;
  std::uint64_t pos = 0;  // raw text read so far
  std::uint64_t copied = 0;
  bool opened = false;  // the first held span's mark is already written

  // Writes out what is decided, then forgets it.
  void settle(std::string& out, bool all) {
    Writer w(held, nullptr, &out);
    w.copied = copied;
    const std::string_view mark = compiled->mark;
    auto& spans = engine.spans;
    const std::uint64_t safe = all ? UINT64_MAX : reach_back(engine.safe_begin(pos));
    const auto write_front = [&] {
      if (opened) {
        w.copied = std::max(w.copied, spans.front().second);
      } else {
        w.raw_to(spans.front().first, base);
        w.mark(mark, spans.front().second);
      }
    };
    while (!spans.empty() && (all || spans.front().second < safe)) {
      write_front();
      opened = false;
      spans.pop_front();
    }
    if (!spans.empty() && spans.front().first < safe) {
      // Nothing found later can begin before this span: its mark goes out now, its end later.
      write_front();
      opened = true;
    } else {
      w.raw_to(std::min({all ? pos : safe, pos, spans.empty() ? pos : spans.front().first}), base);
    }
    if (!all && pos - w.copied > kStreamHold) {
      // Undecided for too long: whatever it is, it is not shown.
      if (opened) {
        w.copied = pos;
      } else {
        w.mark(mark, pos);
      }
      spans.clear();
      opened = false;
      engine.restart(pos);
    }
    copied = w.copied;
    engine.floor = copied;
    const std::uint64_t drop = copied - base;
    held.erase(0, static_cast<std::size_t>(drop));
    base += drop;
    engine.base = base;
  }
};

Stream::Stream(const Masker& masker) {
  if (masker.compiled_) state_ = std::make_unique<State>(masker.compiled_);
}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

void Stream::feed(std::string_view bytes, std::string& out) {
  if (!state_) {
    out.append(bytes);
    return;
  }
  State& s = *state_;
  s.held.append(bytes);
  for (unsigned char b : bytes) {
    s.engine.step(s.pos, b);
    ++s.pos;
    if (s.engine.spans.size() > kSpansHeld) s.settle(out, false);
  }
  s.settle(out, false);
}

void Stream::finish(std::string& out) {
  if (state_) state_->settle(out, true);
}

json::Value mask_value(const json::Value& value, const Masker& masker) {
  if (value.is_string()) return masker.mask(value.get<std::string>());
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(mask_value(item, masker));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [key, item] : value.items()) out[masker.mask(key)] = mask_value(item, masker);
    return out;
  }
  return value;
}

std::string mask(std::string_view text, std::span<const std::string> secrets, std::string_view mark) {
  return Masker(secrets, mark).mask(std::string(text));
}

std::string mask(std::string_view text, std::string_view secret, std::string_view mark) {
  return Masker(secret, mark).mask(std::string(text));
}

}  // namespace tq::redact
