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
// Any run of a secret's characters this long counts as the secret: an echo cut short, the end
// of a key left after a break, a piece of it in a log. Shorter pieces would match ordinary text.
constexpr std::size_t kMinPiece = 12;
// A secret is looked for as hexadecimal digits when they are at least this many.
constexpr std::size_t kMinHex = 16;
// The groups of forms, each found in any mix of letter cases: the secret and its encodings; a
// secret's bytes written as hexadecimal digits, where a dump may put separators between the bytes.
constexpr std::size_t kGroups = 2;
constexpr std::size_t kDump = 1;
// A dump puts at most this many separators between two bytes (hexdump's double space).
constexpr std::uint8_t kMaxSeparators = 2;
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
// Quoted-printable writes its digits in upper case; "=de" in "id=deadbeef" is left as it is.
bool is_upper_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool is_escape_start(unsigned char c) { return c == '%' || c == '\\' || c == '&' || c == '='; }
bool is_dump_separator(unsigned char c) { return c == ' ' || c == ':'; }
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
    if (n >= 3 && at(3) == '=' && is_upper_hex(at(2)) && is_upper_hex(last)) {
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

// Whether an escape begun `k` characters from the top (1: the top) may still be completed by
// what follows. "%" and "=" begin one only when alone or followed by one digit.
template <class At>
bool still_open(std::size_t k, const At& at) {
  const unsigned char c = at(k);
  if (c == '%') return k == 1 || (k == 2 && is_hex(at(1)));
  if (c == '=') return k == 1 || (k == 2 && is_upper_hex(at(1)));
  return is_escape_start(c);
}

// A text decoded to its fixed point, as the masker sees it (for the secrets' own decoded forms).
std::string decoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_line_break(c)) continue;
    out += static_cast<char>(c);
    while (auto d = completed_escape(std::min(out.size(), kMaxEscape), [&](std::size_t k) {
      return static_cast<unsigned char>(out[out.size() - k]);
    })) {
      out.resize(out.size() - d->count);
      for (std::size_t k = 0; k < d->size; ++k) {
        if (!is_line_break(d->bytes[k])) out += static_cast<char>(d->bytes[k]);
      }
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

// The public prefixes of the keys this system knows ("tqk_live_", "sk-ant-api03-"), longest
// first. Every key of its kind starts so, and honest text names them ("keys start with
// tqk_live_"), so no run of one counts as a piece of the secret. Only these fixed texts are: a
// prefix read off the key's shape would take characters of its secret part along whenever they
// hold "-" or "_" ("tqk_live_ab12-8f3K..." is "tqk_live_" and a secret "ab12-8f3K...").
constexpr std::string_view kPublicPrefixes[] = {"sk-ant-admin01-", "sk-ant-api03-", "tqk_live_", "tqk_test_",
                                                "sk-proj-", "sk-ant-", "sk-"};

// The public prefix `secret` starts with, when a piece's worth of the key follows it; 0 for none.
std::size_t public_prefix(std::string_view secret) {
  for (std::string_view prefix : kPublicPrefixes) {
    if (secret.starts_with(prefix)) return secret.size() - prefix.size() >= kMinPiece ? prefix.size() : 0;
  }
  return 0;
}

struct Form {
  std::string bytes;
  bool base64 = false;
  bool piece = false;    // a run of a longer text: searched for, but its characters are the text's
  bool outline = false;  // that longer text: not searched for, only its characters' neighbours count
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

// The fast search's shift table has 2^kShiftBits places, one per hash of three characters.
constexpr unsigned kShiftBits = 16;
// Sets of three characters have 2^kSetBits bits.
constexpr unsigned kSetBits = 19;
// The set of four characters has 2^kQuadBits bits.
constexpr unsigned kQuadBits = 20;

// Every form is found in any mix of letter cases, so three characters are hashed as their lower
// case: one entry per three, whatever their cases (entering each mix would fill the tables).
constexpr std::array<unsigned char, 256> kFold = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

std::uint32_t hash3(unsigned char a, unsigned char b, unsigned char c, unsigned bits = kShiftBits) {
  return ((((static_cast<std::uint32_t>(kFold[a]) * 0x9E3779B1u) ^ (kFold[b] * 0x85EBCA77u)) + kFold[c]) * 0xC2B2AE3Du) >>
         (32 - bits);
}
std::uint32_t hash3_other(unsigned char a, unsigned char b, unsigned char c) {
  return ((((static_cast<std::uint32_t>(kFold[c]) * 0x27D4EB2Fu) ^ (kFold[a] * 0x165667B1u)) + kFold[b]) * 0x85EBCA6Bu) >>
         (32 - kSetBits);
}

// Four characters, hashed as their lower case like three are.
std::uint32_t hash4(const unsigned char (&q)[4]) {
  std::uint32_t h = 0x811C9DC5u;
  for (const unsigned char ch : q) h = (h ^ kFold[ch]) * 0x01000193u;
  return (h ^ (h >> 15)) * 0x2C1B3C6Du >> (32 - kQuadBits);
}

// Every four characters that stand together in some form: three alone are too common once every
// form is found in any case (a form's threes, folded, cover much of what ordinary words hold).
// Like the sets of three, it may answer yes for four it does not hold, never no for four it holds.
class Quads {
 public:
  void insert(const unsigned char (&q)[4]) {
    if (bits_.empty()) bits_.assign((std::size_t{1} << kQuadBits) / 64, 0);
    const std::uint32_t h = hash4(q);
    bits_[h >> 6] |= std::uint64_t{1} << (h & 63);
  }
  bool contains(const unsigned char (&q)[4]) const {
    if (bits_.empty()) return false;
    const std::uint32_t h = hash4(q);
    return (bits_[h >> 6] >> (h & 63)) & 1;
  }
  bool empty() const { return bits_.empty(); }
  void clear() { bits_.clear(); }

 private:
  std::vector<std::uint64_t> bits_;
};

// Three characters, by their hash (two hashes for a set as large as a dump's): a set that may
// answer yes for three it does not hold (rarely; the text is then read slowly there), never no
// for three it holds.
class Trigrams {
 public:
  explicit Trigrams(bool two_hashes = false) : two_(two_hashes) {}

  void insert(unsigned char a, unsigned char b, unsigned char c) {
    if (bits_.empty()) bits_.assign((std::size_t{1} << kSetBits) / 64, 0);
    set(hash3(a, b, c, kSetBits));
    if (two_) set(hash3_other(a, b, c));
  }
  bool contains(unsigned char a, unsigned char b, unsigned char c) const {
    if (bits_.empty() || !test(hash3(a, b, c, kSetBits))) return false;
    return !two_ || test(hash3_other(a, b, c));
  }
  bool empty() const { return bits_.empty(); }
  void clear() { bits_.clear(); }

 private:
  void set(std::uint32_t h) { bits_[h >> 6] |= std::uint64_t{1} << (h & 63); }
  bool test(std::uint32_t h) const { return (bits_[h >> 6] >> (h & 63)) & 1; }
  bool two_;
  std::vector<std::uint64_t> bits_;
};

}  // namespace

struct Compiled {
  std::array<Group, kGroups> groups;
  std::string mark;
  std::size_t longest = 0;  // the longest form
  // The most raw characters one match can take up (a dump's separators included).
  std::size_t reach = 0;
  // Plain text is skipped with windows of `window` characters and a shift table over the last
  // three (hashed as their lower case); 0: no skipping, every character is looked at.
  std::size_t window = 0;
  std::vector<std::uint8_t> shift;
  std::array<bool, 256> in_forms{};  // bytes some form holds, in either case
  // Characters after a backslash that make a JSON escape decoding to a byte no form holds.
  std::array<bool, 256> plain_after_backslash{};
  // Every three characters that stand together in some form, so a line break can be passed over
  // at a search's speed when the text joined across it holds none of them.
  Trigrams joined;
  // The same by four, to look closer where three are found: empty when some form is shorter.
  Quads joined4;
  // The three characters that end a window where a form may begin: a shift of 0 in the table
  // is trusted only for these (another three whose hash collides move on by one).
  Trigrams ending;
  // The same two for the dump group, whose three characters count only among hexadecimal
  // digits and separators: nothing else stands in a dump.
  Trigrams joined_dump{true}, ending_dump{true};
};

namespace {

bool in_dump(unsigned char c) { return is_hex(c) || is_dump_separator(c); }

// Whether the three characters from `p` may stand together in a form that a break or a window
// boundary cuts.
bool in_some_form(const Trigrams& forms, const Trigrams& dumps, const unsigned char* p) {
  return forms.contains(p[0], p[1], p[2]) ||
         (in_dump(p[0]) && in_dump(p[1]) && in_dump(p[2]) && dumps.contains(p[0], p[1], p[2]));
}

struct Entry {
  std::uint64_t begin = 0, end = 0;  // raw span
  std::array<std::uint32_t, kGroups> state{};
  std::uint64_t digits = 0;       // characters the dump group has taken up to here
  std::uint8_t separators = 0;    // separators it has passed over just before
  unsigned char byte = 0;
};

// The dump group's view of a text: separators between bytes are passed over, so where a match
// begins is kept per digit taken, not per character.
struct DumpTrack {
  std::uint32_t state = 0;
  std::uint64_t digits = 0;
  std::uint8_t separators = 0;

  // Takes `b`; false when it was a separator passed over.
  bool take(const Group& group, unsigned char b) {
    const std::uint32_t depth = group.depth[state];
    if (is_dump_separator(b) && separators < kMaxSeparators && depth > 0 && depth % 2 == 0) {
      ++separators;
      return false;
    }
    state = group.step(state, b);
    ++digits;
    separators = 0;
    return true;
  }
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
// The raw characters are matched too, for a secret that itself looks like an escape. Line
// breaks, raw or decoded, are not part of the decoded text, so a secret wrapped over lines is
// found whole.
class Engine {
 public:
  explicit Engine(const Compiled& c) : c_(c) {
    std::size_t size = 16;
    while (size < c.longest + kMaxEscape + 4) size *= 2;
    ring_.resize(size);
    digit_begin_.resize(size);
    raw_digit_begin_.resize(size);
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
    raw_state_ = {};
    raw_dump_ = {};
    session = at;
  }

  void step(std::uint64_t pos, unsigned char b) {
    if (is_line_break(b)) {
      // Not part of the decoded text; a raw match does not run across it.
      raw_state_ = {};
      raw_dump_.state = 0;
      raw_dump_.separators = 0;
      after_break = pos + 1;
      // A quoted-printable soft break: "=" at the end of a line joins it to the next.
      if (height_ && top().byte == '=' && top().end - top().begin == 1) {
        --height_;
        plain_run_ = 0;
      }
      return;
    }
    const bool synced = plain_run_ > c_.longest;
    if (!synced) {
      for (std::size_t g = 0; g < kDump; ++g) {
        const Group& group = c_.groups[g];
        if (!group.used()) continue;
        raw_state_[g] = group.step(raw_state_[g], b);
        if (const auto len = group.longest[raw_state_[g]]) report(pos + 1 - len, pos + 1, group.base64[raw_state_[g]]);
      }
    }
    // The dump group's raw view keeps its own account of where each digit stood.
    if (const Group& dump = c_.groups[kDump]; dump.used() && raw_dump_.take(dump, b)) {
      raw_digit_begin_[(raw_dump_.digits - 1) & mask_] = pos;
      if (const auto len = dump.longest[raw_dump_.state]) {
        report(raw_digit_begin_[(raw_dump_.digits - len) & mask_], pos + 1, false);
      }
    }
    push(b, pos, pos + 1, !is_escape_start(b));
    if (synced) {  // before an escape below it is replaced
      for (std::size_t g = 0; g < kDump; ++g) raw_state_[g] = top().state[g];
    }
    while (auto d = completed_escape(std::min<std::uint64_t>(height_, kMaxEscape), [&](std::size_t k) {
      return ring_[(height_ - k) & mask_].byte;
    })) {
      const std::uint64_t begin = ring_[(height_ - d->count) & mask_].begin;
      height_ -= d->count;
      bool joined = false;
      for (std::size_t k = 0; k < d->size; ++k) {
        if (is_line_break(d->bytes[k])) {
          joined = true;  // an escaped line break (\n in JSON) joins what stands around it
        } else {
          push(d->bytes[k], begin, pos + 1, false);
        }
      }
      if (joined) {
        plain_run_ = 0;
        after_break = pos + 1;
      }
    }
  }

  bool settled() const { return plain_run_ >= kMaxEscape; }
  // Raw characters of the longest partial match, and whether they are all plain text.
  std::uint64_t pending(std::uint64_t pos, bool& plain) const {
    const std::uint64_t d = pos - partial_begin(pos);
    plain = d <= plain_run_;
    return d;
  }

  // The first raw position that a match found later could begin at.
  std::uint64_t safe_begin(std::uint64_t pos) const {
    std::uint64_t safe = partial_begin(pos);
    // An escape still open may yet continue a partial match that stands before it.
    std::uint64_t open = 0;
    const auto at = [&](std::size_t k) { return ring_[(height_ - k) & mask_].byte; };
    for (std::uint64_t k = 1; k <= std::min<std::uint64_t>(height_, kMaxEscape - 1); ++k) {
      if (still_open(k, at)) open = height_ - k + 1;
    }
    if (open) {
      const Entry& start = ring_[(open - 1) & mask_];
      safe = std::min(safe, start.begin);
      for (std::size_t g = 0; open > 1 && g < kGroups; ++g) {
        if (!c_.groups[g].used()) continue;
        const std::uint64_t d = c_.groups[g].depth[ring_[(open - 2) & mask_].state[g]];
        if (d) safe = std::min(safe, decoded_begin(g, open - 2, d));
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

  // Where the partial match of depth `d` that ends at stack entry `index` begins in the raw text.
  std::uint64_t decoded_begin(std::size_t g, std::uint64_t index, std::uint64_t d) const {
    if (g == kDump) return digit_begin_[(ring_[index & mask_].digits - d) & mask_];
    return ring_[(index + 1 - d) & mask_].begin;
  }

  // Where the longest partial match now under way begins (`pos` when there is none).
  std::uint64_t partial_begin(std::uint64_t pos) const {
    std::uint64_t begin = pos;
    for (std::size_t g = 0; g < kGroups; ++g) {
      const Group& group = c_.groups[g];
      if (!group.used()) continue;
      if (height_) {
        if (const std::uint64_t d = group.depth[top().state[g]]) begin = std::min(begin, decoded_begin(g, height_ - 1, d));
      }
      if (g == kDump) {
        if (const std::uint64_t d = group.depth[raw_dump_.state]) {
          begin = std::min(begin, raw_digit_begin_[(raw_dump_.digits - d) & mask_]);
        }
      } else {
        begin = std::min<std::uint64_t>(begin, pos - group.depth[raw_state_[g]]);
      }
    }
    return begin;
  }

  void push(unsigned char b, std::uint64_t begin, std::uint64_t end, bool plain) {
    const Entry prev = height_ ? top() : Entry{};
    Entry& e = ring_[height_ & mask_];
    e.begin = begin;
    e.end = end;
    e.byte = b;
    ++height_;
    plain_run_ = plain ? plain_run_ + 1 : 0;
    for (std::size_t g = 0; g < kDump; ++g) {
      const Group& group = c_.groups[g];
      if (!group.used()) continue;
      e.state[g] = group.step(prev.state[g], b);
      if (const auto len = group.longest[e.state[g]]) {
        report(ring_[(height_ - len) & mask_].begin, end, group.base64[e.state[g]]);
      }
    }
    if (const Group& dump = c_.groups[kDump]; dump.used()) {
      DumpTrack track{prev.state[kDump], prev.digits, prev.separators};
      if (track.take(dump, b)) {
        digit_begin_[(track.digits - 1) & mask_] = begin;
        if (const auto len = dump.longest[track.state]) report(digit_begin_[(track.digits - len) & mask_], end, false);
      }
      e.state[kDump] = track.state;
      e.digits = track.digits;
      e.separators = track.separators;
    }
  }

  const Compiled& c_;
  std::vector<Entry> ring_;
  std::vector<std::uint64_t> digit_begin_;      // raw start of the dump group's n-th digit, by n
  std::vector<std::uint64_t> raw_digit_begin_;  // the same for its raw view
  std::uint64_t mask_ = 0;
  std::uint64_t height_ = 0;
  std::uint64_t plain_run_ = 0;
  std::array<std::uint32_t, kDump> raw_state_{};
  DumpTrack raw_dump_;
};

// The next escape in the text that could matter: one whose start or decoded characters some
// form holds, or that could combine with what follows. The JSON escapes of ordinary text
// (\n, \") are passed over, so they keep the fast search going.
class Escapes {
 public:
  Escapes(std::string_view text, const Compiled& c) : text_(text), c_(c) {}

  // The first raw position a match that runs through the escape or break at the last stop
  // returned could begin at.
  std::size_t earliest = 0;

  std::size_t next(std::size_t from) {
    if (from >= cached_from_ && from <= cached_) return cached_;
    cached_from_ = from;
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    // A match through `e` begins in the run of characters some form holds that ends there (the
    // walk got here, so what stands before is plain text, or escapes of what no form holds).
    const auto stop = [&](std::size_t e) {
      const std::size_t low = e > c_.reach ? e - c_.reach + 1 : 0;
      std::size_t k = e;
      while (k > low && (c_.in_forms[p[k - 1]] || (c_.groups[kDump].used() && is_dump_separator(p[k - 1])))) --k;
      earliest = k;
      return cached_ = e;
    };
    for (std::size_t at = from;;) {
      const std::size_t e = next_start(at);
      if (e == std::string_view::npos) return cached_ = e;
      if (const std::size_t r = breaks_end(e); r > e) {
        const std::size_t after = passable_break(e, r);
        if (!after) return stop(e);
        at = after;
        continue;
      }
      // The commonest, \" or \\ in JSON text, without a call (\\ only before a character that
      // the backslash it decodes to does not escape).
      if (p[e] == '\\' && e + 2 < n && c_.plain_after_backslash[p[e + 1]] && !is_escape_start(p[e + 2]) &&
          (p[e + 1] != '\\' || backslash_stays(p[e + 2]))) {
        at = e + 2;
        continue;
      }
      const std::size_t after = neutral_end(e);
      if (!after) return stop(e);
      at = after;
    }
  }

 private:
  unsigned char at(std::size_t k) const { return static_cast<unsigned char>(text_[k]); }

  // The next escape start or line break at or after `from`, sixteen bytes at a time where it can.
  std::size_t next_start(std::size_t from) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t n = text_.size();
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i pct = _mm_set1_epi8('%'), bsl = _mm_set1_epi8('\\'), amp = _mm_set1_epi8('&');
    const __m128i eq = _mm_set1_epi8('='), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, pct), _mm_cmpeq_epi8(v, bsl)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, eq))),
          _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
      if (const int bits = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    }
#endif
    for (; i < n; ++i) {
      if (is_escape_start(p[i]) || is_line_break(p[i])) return i;
    }
    return std::string_view::npos;
  }

  // Where a run of line breaks that begins at `e` ends: raw ones and their JSON escapes (\n, \r,
  // with any run of backslashes before the letter, which decodes to one). `e` when none does.
  std::size_t breaks_end(std::size_t e) const {
    const std::size_t n = text_.size();
    if (at(e) != '\\' && !is_line_break(at(e))) return e;
    for (std::size_t r = e;;) {
      if (r < n && is_line_break(at(r))) {
        ++r;
        continue;
      }
      std::size_t k = r;
      while (k < n && at(k) == '\\') ++k;
      if (k == r || k == n || (at(k) != 'n' && at(k) != 'r')) return r;
      r = k + 1;
    }
  }

  // `r` when no form can run across the line breaks from `e` to `r`: the two characters on each
  // side, joined, hold no three characters that stand together in a form. 0 otherwise.
  std::size_t passable_break(std::size_t e, std::size_t r) const {
    const std::size_t n = text_.size();
    if (c_.joined.empty()) return 0;
    if (r == n || e == 0) return r;  // nothing on one side
    if (e < 2 || r + 2 > n) return 0;
    const unsigned char l2 = at(e - 2), l1 = at(e - 1), r1 = at(r), r2 = at(r + 1);
    if (is_line_break(l2) || is_line_break(r2)) return 0;
    // An escape on the left has been read to its end already; one on the right could decode
    // into what is joined.
    if (is_escape_start(l1)) return 0;
    // \" right after the break: what it stands for is in no form, so nothing runs across.
    if (r1 == '\\' && r2 != '\\' && c_.plain_after_backslash[r2]) return r;
    if (!stays(r, r1) || !stays(r + 1, r2)) return 0;
    if ((c_.joined.contains(l2, l1, r1) || c_.joined.contains(l1, r1, r2)) && !apart_by_four(e, r)) return 0;
    if (in_dump(l1) && in_dump(r1) && ((in_dump(l2) && c_.joined_dump.contains(l2, l1, r1)) ||
                                       (in_dump(r2) && c_.joined_dump.contains(l1, r1, r2)))) {
      return 0;
    }
    return r;
  }

  // Whether no form of four characters or more runs across the breaks from `e` to `r`, by fours:
  // one with a characters on the left (a >= 1) and at least 4 - a on the right holds the four of
  // the left's last min(a, 3) and the right's first. Both twos around the breaks are plain (the
  // caller's tests); a third on the right counts only when it stands for itself.
  bool apart_by_four(std::size_t e, std::size_t r) const {
    if (c_.joined4.empty()) return false;
    const std::size_t n = text_.size();
    const unsigned char l2 = at(e - 2), l1 = at(e - 1), r1 = at(r), r2 = at(r + 1);
    if (e >= 3) {
      const unsigned char l3 = at(e - 3);
      if (!is_line_break(l3) && c_.joined4.contains({l3, l2, l1, r1})) return false;
    }
    if (c_.joined4.contains({l2, l1, r1, r2})) return false;
    if (r + 2 < n) {
      const unsigned char r3 = at(r + 2);
      if (is_line_break(r3) || !stays(r + 2, r3) || c_.joined4.contains({l1, r1, r2, r3})) return false;
    }
    return true;
  }

  // Whether the character at `k` stands for itself: it begins no escape, or one that cannot be
  // completed whatever follows it ("=" or "%" before a letter that is no digit of theirs, "&"
  // before letters and a character that ends no entity, "\\" before a letter no escape uses).
  static bool backslash_stays(unsigned char c) {
    return !is_escape_start(c) && !is_line_break(c) && std::string_view("\"/bfnrtux").find(static_cast<char>(c)) == std::string_view::npos;
  }
  bool stays(std::size_t k, unsigned char c) const { return !is_escape_start(c) || escape_stays(k, c); }
  bool escape_stays(std::size_t k, unsigned char c) const {
    const std::size_t n = text_.size();
    const auto plain_after = [&](std::size_t j) {
      return j < n && !is_escape_start(at(j)) && !is_line_break(at(j));
    };
    switch (c) {
      case '=': return plain_after(k + 1) && !is_upper_hex(at(k + 1));
      case '%': return plain_after(k + 1) && !is_hex(at(k + 1));
      case '\\': return k + 1 < n && backslash_stays(at(k + 1));
      default: {  // '&'
        std::size_t j = k + 1;
        while (j < n && j - k < kMaxEscape && is_letter(at(j))) ++j;
        if (j == n || j - k >= kMaxEscape || at(j) == ';' || at(j) == '#' || is_line_break(at(j))) return false;
        return !is_escape_start(at(j)) || (at(j) != '&' && stays(j, at(j)));
      }
    }
  }

  // A separator that an escape decodes to counts where it could stand inside a dump: between
  // two hexadecimal digits on each side.
  bool inside_dump(std::size_t before, std::size_t after) const {
    return c_.groups[kDump].used() && before >= 2 && is_hex(at(before - 1)) && is_hex(at(before - 2)) &&
           after + 1 < text_.size() && is_hex(at(after)) && is_hex(at(after + 1));
  }

  // Whether `d`, decoded from the escape at `e` that ends before `after`, leaves the text around
  // it as it is for the forms.
  bool plain(unsigned char d, std::size_t e, std::size_t after) const {
    if (is_escape_start(d) || c_.in_forms[d] || is_line_break(d)) return false;
    return !(is_dump_separator(d) && inside_dump(e, after));
  }

  // "=" alone, an "=" and one digit, or a quoted-printable escape whose character could not join
  // a form with the characters around it. Where it ends, or 0.
  std::size_t equals_end(std::size_t e) const {
    const std::size_t n = text_.size();
    if (e + 1 == n) return n;
    const unsigned char c1 = at(e + 1);
    if (is_line_break(c1)) return 0;  // a soft line break joins the lines
    if (!is_upper_hex(c1)) return is_escape_start(c1) ? 0 : e + 1;
    if (e + 2 == n) return n;
    const unsigned char c2 = at(e + 2);
    if (!is_upper_hex(c2)) return is_escape_start(c2) || is_line_break(c2) ? 0 : e + 2;
    if (e + 4 >= n) return 0;
    const auto d = static_cast<unsigned char>(hex_value(c1) * 16 + hex_value(c2));
    const unsigned char r1 = at(e + 3), r2 = at(e + 4);
    if (!stays(e + 3, r1) || !stays(e + 4, r2) || is_line_break(r1) || is_line_break(r2)) return 0;
    if (plain(d, e, e + 3)) return e + 3;
    // "step=42" decodes to a "B" that a key may hold: it matters only where it joins its
    // neighbours into a form.
    if (is_escape_start(d) || is_line_break(d) || is_dump_separator(d) || c_.joined.empty() || e < 2) return 0;
    const unsigned char l2 = at(e - 2), l1 = at(e - 1);
    if (is_escape_start(l2) || is_escape_start(l1) || is_line_break(l2) || is_line_break(l1)) return 0;
    const unsigned char around[5] = {l2, l1, d, r1, r2};
    for (std::size_t k = 0; k < 3; ++k) {
      if (in_some_form(c_.joined, c_.joined_dump, around + k)) return 0;
    }
    return e + 3;
  }

  // An escape whose whole chain (\\\" is two) decodes, within a short reach, to characters
  // that no form holds, and leaves nothing open behind it: text around it matches as it is.
  // Where such an escape's chain ends, or 0.
  std::size_t neutral_end(std::size_t e) const {
    const std::size_t n = text_.size();
    if (at(e) == '=') {
      if (const std::size_t after = equals_end(e)) return after;
    }
    // The common ones first: \", \\ or %20 with no escape right after.
    if (!c_.in_forms[at(e)]) {
      if (at(e) == '\\') {
        // A run of backslashes decodes to one (\\\\ is \\), which then escapes what follows.
        std::size_t k = e;
        while (k < n && at(k) == '\\') ++k;
        if (k + 1 < n && at(k) != 'u' && at(k) != 'x' && !is_escape_start(at(k)) && !is_escape_start(at(k + 1)) &&
            !is_line_break(at(k + 1))) {
          const unsigned char pair[2] = {'\\', at(k)};
          auto d = completed_escape(2, [&](std::size_t j) { return pair[2 - j]; });
          if (!d) return k;  // the backslash stays as written, and so does what follows
          if (plain(d->bytes[0], e, k + 1)) return k + 1;
        }
      }
      if (at(e) == '%' && e + 3 < n && is_hex(at(e + 1)) && is_hex(at(e + 2)) && !is_escape_start(at(e + 3)) &&
          plain(static_cast<unsigned char>(hex_value(at(e + 1)) * 16 + hex_value(at(e + 2))), e, e + 3)) {
        return e + 3;
      }
      // One \u escape of a character outside the surrogates (caf\u00e9), nothing escaped after it.
      if (at(e) == '\\' && e + 6 < n && at(e + 1) == 'u' && !is_escape_start(at(e + 6)) && !is_line_break(at(e + 6))) {
        auto d = completed_escape(6, [&](std::size_t j) { return at(e + 6 - j); });
        if (d && d->count == 6 &&
            std::all_of(d->bytes.begin(), d->bytes.begin() + d->size, [&](unsigned char b) { return plain(b, e, e + 6); })) {
          return e + 6;
        }
      }
      // An ampersand that no entity can start with: letters, if any, then a character that
      // neither ends an entity nor begins an escape (the "&q=" of a URL, "& " in prose).
      if (at(e) == '&') {
        std::size_t k = e + 1;
        while (k < n && k - e < kMaxEscape && is_letter(at(k))) ++k;
        if (k < n && k - e < kMaxEscape && at(k) != ';' && at(k) != '#' && at(k) != '&' && stays(k, at(k)) &&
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
    const std::size_t end = std::min(n, e + kReach);
    const bool dump = c_.groups[kDump].used();
    for (std::size_t k = e; k < end; ++k) {
      const auto c = at(k);
      // What stands on both sides of a break is joined: only the breaks' own test may pass it.
      if (is_line_break(c)) return 0;
      stack[height++] = {c, false};
      while (auto d = completed_escape(std::min(height, kMaxEscape), [&](std::size_t j) { return stack[height - j].byte; })) {
        height -= d->count;
        for (std::size_t j = 0; j < d->size; ++j) {
          if (is_line_break(d->bytes[j])) return 0;  // joins what stands around it
          stack[height++] = {d->bytes[j], true};
        }
      }
      bool open = false;
      const auto top = [&](std::size_t j) { return stack[height - j].byte; };
      for (std::size_t j = 1; j <= std::min(height, kMaxEscape - 1) && !open; ++j) open = still_open(j, top);
      if (open && k + 1 < n) continue;
      for (std::size_t j = 0; j < height; ++j) {
        if ((stack[j].decoded || is_escape_start(stack[j].byte)) && c_.in_forms[stack[j].byte]) return 0;
        if (stack[j].decoded && dump && is_dump_separator(stack[j].byte)) return 0;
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

// Where reading every character may start at or before `start` (not before `floor`): never in
// the middle of an escape, whose raw characters read as plain text could join a form that the
// decoded ones do not.
std::size_t clean_start(std::string_view text, std::size_t start, std::size_t floor) {
  for (std::size_t k = 1; k < kMaxEscape && start - floor >= k;) {
    if (is_escape_start(static_cast<unsigned char>(text[start - k]))) {
      start -= k;
      k = 1;
    } else {
      ++k;
    }
  }
  return start;
}

std::string run_whole(const Compiled& c, std::string text, bool cut) {
  const std::size_t n = text.size();
  Writer w(text, &text, nullptr);
  Engine engine(c);
  engine.raw = &text;
  Escapes escapes(text, c);
  const std::size_t m = c.window;
  const std::size_t reach = c.reach;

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
            if (c.ending.contains(p[t - 2], p[t - 1], p[t]) ||
                (c.ending_dump.contains(p[t - 2], p[t - 1], p[t]) && std::all_of(p + t + 1 - m, p + t + 1, in_dump))) {
              candidate = t + 1 - m;
              break;
            }
            ++t;
            continue;
          }
          t += sh;
        }
        if (candidate != std::string_view::npos) {
          start = candidate;
          slow_until = candidate + m;
        } else {
          start = std::max(w0, stop < n ? escapes.earliest : (n > reach ? n - reach + 1 : 0));
          slow_until = std::min(stop + 1, n);
        }
      } else {
        start = std::max(w0, stop < n ? escapes.earliest : (n > reach ? n - reach + 1 : 0));
        slow_until = std::min(stop + 1, n);
      }
      start = clean_start(text, start, w0);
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
      const std::uint64_t d = engine.pending(pos, plain);
      // A partial match that runs over a line break is not one the fast search could go on
      // with: its raw text is longer than its depth.
      if (plain && d < m && pos - engine.session >= 2 * d && engine.after_break <= pos - d) {
        // From where the fast search would go on: the plain text between there and here holds no
        // escape, and the walk is not made twice.
        const std::size_t esc = escapes.next(pos - d);
        if (esc == std::string_view::npos || (esc >= pos && esc - pos > reach + kMaxEscape)) {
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
  std::array<std::vector<Form>, kGroups> forms;
  // A text whose every run of `piece` characters, at steps of `step`, is a form of its own: pieces
  // that overlap or touch become one mark, so any run at least that long is masked whole. A text
  // no longer than a piece is one form.
  const auto add_pieces = [](std::vector<Form>& to, const std::string& text, std::size_t piece, std::size_t step) {
    to.push_back({text, false, false, text.size() > piece});
    if (text.size() <= piece) return;
    for (std::size_t at = 0; at + piece <= text.size(); at += step) to.push_back({text.substr(at, piece), false, true});
    if ((text.size() - piece) % step) to.push_back({text.substr(text.size() - piece), false, true});
  };
  // Base64 of the text, and of anything followed by it (`user:secret`): at each of the three
  // alignments, the characters that only the text's bits decide, then those up to the end of
  // the encoding (padding included) when the text ends it.
  const auto add_base64 = [](std::vector<Form>& to, const std::string& text) {
    for (std::size_t phase = 0; phase < 3; ++phase) {
      for (bool url : {false, true}) {
        const std::string full = base64(std::string(phase, '\0') + text, url);
        const std::size_t first = (8 * phase + 5) / 6;
        const std::size_t last = (8 * (phase + text.size())) / 6;  // one past the last whole character
        if (last <= first || last - first < kMinBase64) continue;
        to.push_back({full.substr(first, last - first), true});
        if (full.size() > last) {
          // Where the text ends the encoding: with its padding, and without (unpadded forms).
          to.push_back({full.substr(first), true});
          if (const auto bare = full.find('='); bare != std::string::npos && bare > last) {
            to.push_back({full.substr(first, bare - first), true});
          }
        }
      }
    }
  };
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    if (const std::size_t prefix = public_prefix(secret)) {
      // Whole, the key is masked with its prefix; in pieces, only past it.
      forms[0].push_back({secret, false});
      add_pieces(forms[0], secret.substr(prefix), kMinPiece, 1);
    } else {
      add_pieces(forms[0], secret, kMinPiece, 1);
    }
    // The secret's bytes written as hexadecimal digits, in either case (a dump, a request id),
    // from any byte on.
    if (2 * secret.size() >= kMinHex) {
      std::string digits;
      for (unsigned char ch : secret) {
        digits += kDigits[ch >> 4];
        digits += kDigits[ch & 15];
      }
      add_pieces(forms[kDump], digits, 2 * kMinPiece, 2);
    }
    // A secret that itself holds an escape is also looked for as it decodes.
    if (std::string own = decoded(secret); own != secret && !own.empty()) forms[0].push_back({own, false});
    if (secret.find(' ') != std::string::npos) {
      std::string form(secret);
      std::replace(form.begin(), form.end(), ' ', '+');
      forms[0].push_back({form, false});
    }
    // Base64 of the secret, and of the secret percent-encoded (a URL or a form value, then encoded
    // for a header): the reserved bytes or every byte, with upper- or lower-case digits; and each
    // of those as a peer that changes the case of what it echoes writes it, upper- or lower-cased
    // before it was encoded. Base64 keeps the case of what it encodes, so each is a form of its own.
    std::vector<std::string> encoded{secret};
    for (const bool every : {false, true}) {
      for (const bool lower_digits : {false, true}) {
        std::string percent;
        for (unsigned char ch : secret) {
          if (!every && (is_letter(ch) || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' || ch == '~')) {
            percent += static_cast<char>(ch);
          } else {
            percent += '%';
            percent += lower_digits ? kDigits[ch >> 4] : static_cast<char>(upper(static_cast<unsigned char>(kDigits[ch >> 4])));
            percent += lower_digits ? kDigits[ch & 15] : static_cast<char>(upper(static_cast<unsigned char>(kDigits[ch & 15])));
          }
        }
        encoded.push_back(std::move(percent));
      }
    }
    for (std::size_t i = 0, plain = encoded.size(); i < plain; ++i) {
      std::string up = encoded[i], down = encoded[i];
      for (char& c : up) c = static_cast<char>(upper(static_cast<unsigned char>(c)));
      for (char& c : down) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
      encoded.push_back(std::move(up));
      encoded.push_back(std::move(down));
    }
    std::sort(encoded.begin(), encoded.end());
    encoded.erase(std::unique(encoded.begin(), encoded.end()), encoded.end());
    for (const std::string& text : encoded) add_base64(forms[0], text);
  }
  if (std::all_of(forms.begin(), forms.end(), [](const auto& group) { return group.empty(); })) return;
  auto c = std::make_shared<Compiled>();
  c->mark = std::string(mark);
  std::size_t shortest = SIZE_MAX;
  std::array<std::vector<Form>, kGroups> searched;
  std::vector<std::array<unsigned char, 3>> dump_trigrams;
  for (std::size_t g = 0; g < kGroups; ++g) {
    for (const Form& f : forms[g]) {
      const auto* p = reinterpret_cast<const unsigned char*>(f.bytes.data());
      for (unsigned char ch : f.bytes) {
        c->in_forms[ch] = true;
        c->in_forms[upper(ch)] = c->in_forms[lower(ch)] = true;
      }
      if (!f.outline) {
        c->longest = std::max(c->longest, f.bytes.size());
        // Separators in a dump: at most kMaxSeparators after each byte but the last.
        const std::size_t span = g == kDump ? f.bytes.size() + kMaxSeparators * (f.bytes.size() / 2 - 1) : f.bytes.size();
        c->reach = std::max(c->reach, span);
        shortest = std::min(shortest, f.bytes.size());
        searched[g].push_back(f);
      }
      if (f.piece) continue;
      if (g != kDump) {
        for (std::size_t j = 2; j < f.bytes.size(); ++j) {
          c->joined.insert(p[j - 2], p[j - 1], p[j]);
          if (j >= 3) c->joined4.insert({p[j - 3], p[j - 2], p[j - 1], p[j]});
        }
        continue;
      }
      // Every three characters a dump of the text can show, its separators included: the fast
      // search stops at each of them, wherever they stand, since separators move them.
      const std::string& d = f.bytes;
      const auto u = [&](std::size_t k) { return static_cast<unsigned char>(d[k]); };
      for (std::size_t i = 0; i < d.size(); ++i) {
        const auto add = [&](unsigned char a, unsigned char b, unsigned char e) { dump_trigrams.push_back({a, b, e}); };
        if (i + 2 < d.size()) add(u(i), u(i + 1), u(i + 2));
        if (i % 2 == 0 || i + 1 >= d.size()) continue;  // separators stand only where a byte ends
        for (const unsigned char sep : {' ', ':'}) {
          add(u(i), sep, u(i + 1));
          add(u(i - 1), u(i), sep);
          if (i + 2 < d.size()) add(sep, u(i + 1), u(i + 2));
          for (const unsigned char other : {' ', ':'}) {
            add(u(i), sep, other);
            add(sep, other, u(i + 1));
          }
        }
      }
    }
    c->groups[g].build(searched[g], true);
  }
  std::sort(dump_trigrams.begin(), dump_trigrams.end());
  dump_trigrams.erase(std::unique(dump_trigrams.begin(), dump_trigrams.end()), dump_trigrams.end());
  for (const auto& t : dump_trigrams) {
    c->joined_dump.insert(t[0], t[1], t[2]);
  }
  for (const char after : std::string_view("\"\\/bfnrt")) {
    const unsigned char pair[2] = {'\\', static_cast<unsigned char>(after)};
    const auto d = completed_escape(2, [&](std::size_t j) { return pair[2 - j]; });
    c->plain_after_backslash[static_cast<unsigned char>(after)] = d && !is_escape_start(d->bytes[0]) &&
                                                                   !is_line_break(d->bytes[0]) &&
                                                                   !c->in_forms[d->bytes[0]] && !c->in_forms['\\'];
  }
  // A form of one or two characters could stand on both sides of a line break unseen by `joined`.
  if (shortest < 3) {
    c->joined.clear();
    c->joined_dump.clear();
  }
  if (shortest < 4) c->joined4.clear();
  if (shortest >= 4) {
    c->window = std::min<std::size_t>(shortest, 250);
    const std::size_t m = c->window;
    c->shift.assign(std::size_t{1} << kShiftBits, static_cast<std::uint8_t>(m - 2));
    for (std::size_t g = 0; g < kGroups; ++g) {
      for (const Form& f : searched[g]) {
        const auto* p = reinterpret_cast<const unsigned char*>(f.bytes.data());
        for (std::size_t j = 2; j < m; ++j) {
          std::uint8_t& s = c->shift[hash3(p[j - 2], p[j - 1], p[j])];
          s = std::min<std::uint8_t>(s, static_cast<std::uint8_t>(m - 1 - j));
          if (j == m - 1) (g == kDump ? c->ending_dump : c->ending).insert(p[j - 2], p[j - 1], p[j]);
        }
      }
    }
    for (const auto& t : dump_trigrams) {
      c->shift[hash3(t[0], t[1], t[2])] = 0;
      c->ending_dump.insert(t[0], t[1], t[2]);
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
