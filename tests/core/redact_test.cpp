// Masking secrets a peer echoed back, in whatever encoding the reply carried them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/redact.h"

namespace tq {
namespace {

TEST(Redact, EveryEncodingOfASecretIsMasked) {
  const std::string key = "tqk+live/Ab9";
  const struct {
    const char* label;
    std::string text, want;
  } cases[] = {
      {"plain", "bad key tqk+live/Ab9 here", "bad key [x] here"},
      {"percent-encoded", "bad key tqk%2Blive%2FAb9 here", "bad key [x] here"},
      {"percent-encoded, lower case", "tqk%2blive%2fAb9", "[x]"},
      {"every byte percent-encoded", "%74%71%6B%2B%6C%69%76%65%2F%41%62%39!", "[x]!"},
      {"JSON-escaped slash", R"({"message":"tqk+live\/Ab9"})", R"({"message":"[x]"})"},
      {"one \\u escape", R"(key \u0074qk+live/Ab9.)", "key [x]."},
      {"escaped twice (a JSON string inside a JSON string)", R"("\\u0074qk+live\\/Ab9")", R"("[x]")"},
      {"percent-encoded inside JSON", R"("tqk%2Blive\u002FAb9")", R"("[x]")"},
      {"surrogate pair escapes do not hide the rest", R"(\ud83d\ude00tqk+live/Ab9)", R"(\ud83d\ude00[x])"},
      {"twice, touching", "tqk+live/Ab9tqk+live/Ab9", "[x]"},
      {"half of it is not the secret", "tqk+live/ and Ab9", "tqk+live/ and Ab9"},
      {"a broken escape is text", R"(\u00zz%zz)", R"(\u00zz%zz)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(redact::mask(c.text, key, "[x]"), c.want);
  }
}

// A key made of a repeated half, echoed with one half more: finding it from where the last
// mask ended would leave a half of the key in the text.
TEST(Redact, OverlappingEchoesAreMaskedWhole) {
  const std::string half = "k3yH4lf";
  const std::string key = half + half;
  EXPECT_EQ(redact::mask(half + half + half, key, "[x]"), "[x]");
  EXPECT_EQ(redact::mask("a" + half + key + "b", key, "[x]"), "a[x]b");
  EXPECT_EQ(redact::mask("aaaaa", "aa", "[x]"), "[x]");
}

// Where one secret lies inside another, the longer one is masked whole: masking the shorter
// first would leave the longer one's ends standing around the mark.
TEST(Redact, TheLongestSecretWinsWhereOneHoldsAnother) {
  const std::vector<std::string> secrets{"inner", "outer-inner-outer"};
  const struct {
    std::string text, want;
  } cases[] = {
      {"x outer-inner-outer y", "x [x] y"},
      {"x inner y", "x [x] y"},
      {"x outer-%69nner-outer y", "x [x] y"},
      {"outer-inner", "outer-[x]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact::mask(c.text, secrets, "[x]"), c.want);
    const std::vector<std::string> reversed{secrets.rbegin(), secrets.rend()};
    EXPECT_EQ(redact::mask(c.text, reversed, "[x]"), c.want);
  }
  EXPECT_EQ(redact::mask("nothing here", std::vector<std::string>{"", "secret"}, "[x]"), "nothing here");
}


// Each common form of a secret in a peer's reply, through the one helper.
TEST(Redact, TheCommonFormsOfASecretAreMasked) {
  const std::string key = "tqk+live/Ab9 x";
  const std::string token(64, 'a');
  const std::vector<std::string> secrets{key, token, "tqk>live?Ab9 x"};
  const struct {
    const char* label;
    std::string text, want;
  } cases[] = {
      {"four layers of percent-encoding", "k=tqk%2525252Blive%2525252FAb9%252520x;", "k=[x];"},
      {"decimal HTML entities", "&#116;&#113;&#107;+live/Ab9 x", "[x]"},
      {"hexadecimal HTML entities, either case", "&#x74;&#X71;k+live/Ab9&#x20;x", "[x]"},
      {"an entity escaped as HTML again", "&amp;#116;qk+live/Ab9 x", "[x]"},
      {"base64 of the key", "v=dHFrK2xpdmUvQWI5IHg= end", "v=[x] end"},
      {"base64 of user:key, a Basic authorization value", "Authorization: Basic dXNlcjp0cWsrbGl2ZS9BYjkgeA==",
       "Authorization: Basic [x]"},
      {"base64 without its padding", "dHFrK2xpdmUvQWI5IHg", "[x]"},
      {"URL-safe base64 of a key", "dHFrPmxpdmU_QWI5IHg", "[x]"},
      {"+ for a space in a form", "key=tqk%2Blive%2FAb9+x&next=1", "key=[x]&next=1"},
      {"a hexadecimal token in upper case", "T=" + std::string(64, 'A') + ".", "T=[x]."},
      {"a hexadecimal token in mixed case", std::string(32, 'a') + std::string(32, 'A'), "[x]"},
      {"\\u escapes of every character", R"(\u0074\u0071\u006b\u002b\u006c\u0069\u0076\u0065\u002f\u0041\u0062\u0039\u0020\u0078)", "[x]"},
      {"base64 of something else stays", "Basic dXNlcjpvdGhlcg==", "Basic dXNlcjpvdGhlcg=="},
      {"an escape that only looks like one stays", "100%zz &#xzz; \\q", "100%zz &#xzz; \\q"},
  };
  const redact::Masker masker(secrets, "[x]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(masker.mask(c.text), c.want);
  }
}

std::string hex_of(std::string_view bytes, bool upper_case = false) {
  const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64_of(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

// The forms a key takes in the replies and logs people actually meet: HTML's named entities,
// the key's bytes as hexadecimal, C-style escapes, entities without their ";", a key broken over
// lines, and an echo cut short after its first characters.
TEST(Redact, TheFormsFoundInRealRepliesAreMasked) {
  const std::string key = "tqk+live/Ab9_Zx7.q";
  const std::string token = "d053ae0b9f2c4e6a8b0d1f3e5a7c9b1d";
  const struct {
    const char* label;
    std::string text, want;
  } cases[] = {
      {"named entities", "k=tqk&plus;live&sol;Ab9&lowbar;Zx7&period;q;", "k=[x];"},
      {"a named entity escaped as HTML again", "tqk&amp;plus;live/Ab9_Zx7.q", "[x]"},
      {"the key's bytes in hexadecimal", "bad " + hex_of(key) + " end", "bad [x] end"},
      {"in upper-case hexadecimal", "bad " + hex_of(key, true), "bad [x]"},
      {"hexadecimal inside a request id", "request req_" + hex_of(key) + "0f9e failed", "request req_[x]0f9e failed"},
      {"\\x escapes", R"(\x74qk\x2blive\x2FAb9_Zx7.q)", "[x]"},
      {"decimal entities without their ;", "&#116qk&#43live&#47Ab9_Zx7.q!", "[x]!"},
      {"hexadecimal entities without their ;", "&#x74qk&#x2Blive/Ab9_Zx7&#x2eq ok", "[x] ok"},
      {"an entity without its ; ends an entity", "&#116&#113k+live/Ab9_Zx7.q", "[x]"},
      {"a key cut by a line break", "error: tqk+live/Ab\n9_Zx7.q rejected", "error: [x] rejected"},
      {"a key cut by CR LF twice", "tqk+li\r\nve/Ab9_Z\r\nx7.q", "[x]"},
      {"an echo cut short after 12 characters", "key=tqk+live/Ab9\u2026 (truncated)", "key=[x]\u2026 (truncated)"},
      {"after 16", "key=tqk+live/Ab9_Zx7\u2026", "key=[x]\u2026"},
      {"a token's start", "token=" + token.substr(0, 16) + "...", "token=[x]..."},
      {"a token's start in hexadecimal", "id " + hex_of(token.substr(0, 12)) + " end", "id [x] end"},
      {"11 characters are not enough", "key=tqk+live/Ab", "key=tqk+live/Ab"},
      {"ordinary text with & and line breaks stays", "a & b\nc;&#x; &nbsp \\xzz\n", "a & b\nc;&#x; &nbsp \\xzz\n"},
  };
  const std::vector<std::string> secrets{key, token};
  const redact::Masker masker(secrets, "[x]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(masker.mask(c.text), c.want);
    redact::Stream stream(masker);
    std::string streamed;
    for (std::size_t at = 0; at < c.text.size(); at += 5) stream.feed(std::string_view(c.text).substr(at, 5), streamed);
    stream.finish(streamed);
    EXPECT_EQ(streamed, c.want);
  }
}

// Base64 wrapped at 76 columns (MIME): the key's part of the encoding runs over a line break and
// none of it is left, at each of the three alignments.
TEST(Redact, Base64WrappedOverLinesIsMasked) {
  const std::string key = "tqk+live/Ab9_Zx7.q";
  const redact::Masker masker(key, "[x]");
  for (std::size_t pad = 50; pad < 53; ++pad) {
    SCOPED_TRACE(pad);
    const std::string joined = base64_of(std::string(pad, '-') + key + " trailing words to wrap");
    std::string wrapped;
    for (std::size_t at = 0; at < joined.size(); at += 76) wrapped += joined.substr(at, 76) + "\r\n";
    const std::string masked = masker.mask(wrapped);
    std::string flat;
    for (char c : masked) {
      if (c != '\r' && c != '\n') flat += c;
    }
    const std::size_t first = (8 * pad + 5) / 6, last = 8 * (pad + key.size()) / 6;
    for (std::size_t at = first; at + 6 <= last; ++at) {
      EXPECT_EQ(flat.find(joined.substr(at, 6)), std::string::npos) << joined.substr(at, 6) << " in " << masked;
    }
  }
}

std::string wrapped(std::string_view text, std::size_t columns, std::string_view line_break) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += columns) {
    if (at) out += line_break;
    out += text.substr(at, columns);
  }
  return out;
}

// A key wrapped by a JSON-escaped line break, quoted-printable, a hexadecimal dump with
// separators, base64 of the key percent-encoded, and any run of 12 of its characters on its own
// (the end of a key that a cut or a break left alone).
TEST(Redact, WrappedDumpedAndPartialKeysAreMasked) {
  const std::string key = "tqk+live/0123.4567/abcdefghij";
  const std::string tail = key.substr(key.size() - 15);
  const struct {
    const char* label;
    std::string text, want;
  } cases[] = {
      {"base64 of user:key wrapped at 20 columns by \\n in JSON",
       R"({"auth":")" + wrapped(base64_of("user:" + key), 20, "\\n") + R"("})", R"({"auth":"[x]"})"},
      {"a key cut after 15 characters by \\n", "key " + key.substr(0, 15) + "\\n" + key.substr(15) + " end",
       "key [x] end"},
      {"cut by \\r\\n, escaped twice", key.substr(0, 5) + "\\\\r\\\\n" + key.substr(5), "[x]"},
      {"quoted-printable", "k=tqk=2Blive=2F0123.4567=2Fabcdefghij;", "k=[x];"},
      {"quoted-printable with a soft line break", "k=tqk=2Blive/0123.=\r\n4567/abcdefghij;", "k=[x];"},
      {"a spaced hexadecimal dump", "bytes " + wrapped(hex_of(key), 2, " ") + " end", "bytes [x] end"},
      {"a dump in upper case with colons", wrapped(hex_of(key, true), 2, ":"), "[x]"},
      {"a dump in groups of two bytes", "0000: " + wrapped(hex_of(key), 4, " "), "0000: [x]"},
      {"a dump's line: double space in the middle, the bytes beside it",
       "00000000  74 71 6b 2b 6c 69 76 65  2f 30 31 32 33 2e 34 35  |tqk+live/0123.45|",
       "00000000  [x]  |[x]|"},
      {"a dump wrapped over lines", wrapped(hex_of(key), 32, " \n"), "[x]"},
      {"base64 of the percent-encoded key", "v=" + base64_of("tqk%2Blive%2F0123.4567%2Fabcdefghij") + ";", "v=[x];"},
      {"the key's last 15 characters alone", "rest: " + tail + ".", "rest: [x]."},
      {"its last 20", "rest: " + key.substr(key.size() - 20), "rest: [x]"},
      {"12 characters from its middle", "mid 0123.4567/ab mid", "mid [x] mid"},
      {"11 are not enough", "mid 0123.4567/a mid", "mid 0123.4567/a mid"},
      {"ordinary assignments, breaks and numbers stay",
       "count=42 step=12 a=b\\nnext id=deadbeef 12 34 56 ==\\r\\nok",
       "count=42 step=12 a=b\\nnext id=deadbeef 12 34 56 ==\\r\\nok"},
      {"separators inside a byte are not a dump", wrapped(hex_of(key), 1, " "), wrapped(hex_of(key), 1, " ")},
  };
  const redact::Masker masker(key, "[x]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(masker.mask(c.text), c.want);
    redact::Stream stream(masker);
    std::string streamed;
    for (std::size_t at = 0; at < c.text.size(); at += 3) stream.feed(std::string_view(c.text).substr(at, 3), streamed);
    stream.finish(streamed);
    EXPECT_EQ(streamed, c.want);
  }
}

// A key cut by line breaks at any place, once or twice a few characters apart, in its own case or
// lower-cased, among words on both sides: a break is passed over at speed only where no form runs
// across it, so every cut must still be found.
TEST(Redact, KeyCutAnywhereByBreaksIsMasked) {
  const std::string key = "tqk+live/0123.4567/AbcDefGhij";
  const redact::Masker masker(key, "[x]");
  for (const std::string_view brk : {"\\n", "\n", "\r\n"}) {
    for (std::size_t first = 1; first < key.size(); ++first) {
      for (const std::size_t gap : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        std::string cut = key.substr(0, first) + std::string(brk);
        if (gap && first + gap < key.size()) {
          cut += key.substr(first, gap) + std::string(brk) + key.substr(first + gap);
        } else {
          cut += key.substr(first);
        }
        for (const bool lower : {false, true}) {
          std::string text = "the run said " + cut + " then stopped";
          if (lower) {
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          }
          SCOPED_TRACE(text);
          EXPECT_EQ(masker.mask(text), "the run said [x] then stopped");
        }
      }
    }
  }
}

// Masking follows the key in every case: the key and each encoding of it are found in any mix of
// letter cases, base64 of the key percent-encoded with lower-case digits or with every byte
// encoded is found, and the public prefix every key of its kind starts with is honest text.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(Redact, MaskingFollowsTheKeyInEveryCase) {
  const std::string key = "tqk_live_Ab9+x/Zq7.Kd3mW8pR2sT5";
  std::string upper_key, lower_key, lower_hex, every_byte;
  for (unsigned char c : key) {
    upper_key += static_cast<char>(std::toupper(c));
    lower_key += static_cast<char>(std::tolower(c));
    const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    lower_hex += unreserved ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02x}", c);
    every_byte += fmt::format("%{:02X}", c);
  }
  const struct {
    const char* label;
    std::string text, want;
  } cases[] = {
      {"upper-cased", "bad key " + upper_key + " here", "bad key [x] here"},
      {"lower-cased", "bad key " + lower_key + " here", "bad key [x] here"},
      {"mixed case, percent-encoded", "k=tQK_LIVE_aB9%2bX%2FzQ7.kD3Mw8Pr2St5;", "k=[x];"},
      {"base64 of the key percent-encoded in lower-case digits", "v=" + base64_of(lower_hex) + ";", "v=[x];"},
      {"base64 of every byte percent-encoded", "v=" + base64_of(every_byte) + ";", "v=[x];"},
      {"that, lower-cased", "v=" + lowered(base64_of(every_byte)) + ";", "v=[x];"},
      {"a lower-cased echo cut short keeps no run of 12", "key=" + lower_key.substr(0, 24) + "\u2026", "key=tqk_live_[x]\u2026"},
      {"the public prefix alone is honest text", "Keys start with tqk_live_\u2026 such as tqk_live_EXAMPLE.",
       "Keys start with tqk_live_\u2026 such as tqk_live_EXAMPLE."},
      {"the prefix with 11 characters of the key", "tqk_live_Ab9+x/Zq7.K", "tqk_live_Ab9+x/Zq7.K"},
      {"base64 of the key upper-cased", "v=" + base64_of(upper_key) + ";", "v=[x];"},
      {"base64 of its percent-encoding lower-cased", "v=" + base64_of(lowered(lower_hex)) + ";", "v=[x];"},
      {"base64 of every byte percent-encoded, lower-cased", "v=" + base64_of(lowered(every_byte)) + ";", "v=[x];"},
  };
  const redact::Masker masker(key, "[x]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(masker.mask(c.text), c.want);
  }

  // Only the fixed public prefix is honest text: a secret part that holds "-" or "_" is the
  // secret's from its first character on.
  const redact::Masker dashed("tqk_live_ab12-8f3Kx9Qm7Wp2Lz5R", "[x]");
  const struct {
    std::string text, want;
  } secret_part[] = {
      {"echo ab12-8f3Kx9Qm7Wp here", "echo [x] here"},
      {"echo tqk_live_ab12-8f3Kx9Qm7Wp\u2026", "echo tqk_live_[x]\u2026"},
      {"echo tqk_live_ab12_8f3 here", "echo tqk_live_ab12_8f3 here"},
  };
  for (const auto& c : secret_part) EXPECT_EQ(dashed.mask(c.text), c.want) << c.text;
}

// A secret split across the writes of a stream is masked as if it came at once; what the stream
// has written out is final, so a tail cut from it never starts inside a secret.
TEST(Redact, AStreamMasksASecretSplitAcrossWrites) {
  const std::string key = "tqk+live/Ab9";
  const redact::Masker masker(key, "[x]");
  const std::string text = "before tqk%2Blive%2FAb9 mid " + key + " after %252525";
  const std::string want = masker.mask(text);
  EXPECT_EQ(want, "before [x] mid [x] after %252525");
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    redact::Stream stream(masker);
    std::string out;
    stream.feed(std::string_view(text).substr(0, cut), out);
    EXPECT_EQ(want.compare(0, out.size(), out), 0) << "written before the end must stay: " << out;
    stream.feed(std::string_view(text).substr(cut), out);
    stream.finish(out);
    EXPECT_EQ(out, want) << "cut at " << cut;
  }
}

// Where only the start of a text is kept, the end that might begin a secret is left out.
TEST(Redact, APrefixLeavesOutWhatMightBeginASecret) {
  const std::string key = "tqk+live/Ab9";
  const redact::Masker masker(key, "[x]");
  const struct {
    std::string text, want;
  } cases[] = {
      {"seen tqk+live/Ab9 then tqk+li", "seen [x] then "},
      {"then tqk%2", "then "},
      {"then %2", "then "},
      {"nothing of it here", "nothing of it here"},
  };
  for (const auto& c : cases) EXPECT_EQ(masker.mask_prefix(c.text), c.want) << c.text;
}

// An answer is parsed first and masked inside its strings and keys: a one-character key does
// not break a number.
TEST(Redact, MaskingAValueKeepsItsShape) {
  const redact::Masker masker(std::string("1"), "[x]");
  const json::Value answer = json::parse(R"({"count":12,"note":"got 1 of 2","k1":[true,1.5]})").value();
  const json::Value masked = redact::mask_value(answer, masker);
  EXPECT_EQ(masked["count"], 12);
  EXPECT_EQ(masked["note"], "got [x] of 2");
  EXPECT_EQ(masked["k[x]"], json::Value::array({true, 1.5}));
}

// Plain text is skipped fast and escapes near a secret are decoded; both ways must find the
// same thing. The stream decodes every character, so it is the reference for the skipping.
TEST(Redact, SkippingPlainTextFindsWhatReadingEveryCharacterFinds) {
  std::mt19937 rng(91);
  const std::vector<std::vector<std::string>> sets = {
      {"tqk+live/Ab9"}, {"ab"}, {"0123456789abcdef"}, {"inner", "outer-inner-outer"}, {"my pass"},
      {"tqk+live/0123.4567/abcdefghij"}};
  const char* pieces[] = {"%", "%25", "%2B", "\\", "\\\\", "\\u00", "\\n", "&#", "&#x", ";", "&amp;", "a", "b",
                          "1", "+", "/", " ", "tqk", "live", "Ab9", "inner", "outer-", "\"", "x", "==", "ABCDEF",
                          "0123456789", "abcdef", "my", "pass", "dHFrK2xp", "dmUvQWI5", "\n", "\r\n", "&#116",
                          "\\x7", "&plus;", "&q=", "&pl", "us;", "\\u00e9", "\\u0025", "\\u0074qk+live/Ab9",
                          "=", "=2B", "=2", "=\n", "=3D", "\\r\\n", "\\\\n", "0123.4567/", "abcdefghij", "74 71 ",
                          "6b", "2b:6c", "  ", ":", "%20", "%3A", "=20", "30 31 32 33 2e 34 35 36", "37 2f 61 62 63", "37:2F:61:62"};
  for (int i = 0; i < 2000; ++i) {
    const auto& secrets = sets[i % sets.size()];
    std::string text(rng() % 200, 'q');
    for (int k = rng() % 30; k > 0; --k) {
      text += rng() % 5 == 0 ? secrets[rng() % secrets.size()] : pieces[rng() % std::size(pieces)];
    }
    text += std::string(rng() % 200, 'z');
    const redact::Masker masker(secrets, "[x]");
    redact::Stream stream(masker);
    std::string streamed;
    for (std::size_t at = 0; at < text.size(); at += 7) stream.feed(std::string_view(text).substr(at, 7), streamed);
    stream.finish(streamed);
    const std::string whole = masker.mask(text);
    ASSERT_EQ(whole, streamed) << text;
    for (const auto& s : secrets) ASSERT_EQ(whole.find(s), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tq
