#pragma once

// The less common forms a peer may echo a key in, each a whole echo, for the places that show a
// peer's text: base64 of `user:key` wrapped at 20 columns by the JSON escape \n, the key cut
// after 15 characters by that escape, quoted-printable, hexadecimal dumps with spaces or colons
// between bytes, base64 of the percent-encoded key (reserved bytes or every byte, upper- or
// lower-case digits), the key's last 15 characters alone, the key upper- or lower-cased, base64
// of the key upper-cased, base64 of its percent-encoding lower-cased, and the first 16 characters
// of its secret part (past a "tqk_live_" or "sk-" public prefix, which stays readable).
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"

namespace tq::testing {

struct KeyEcho {
  std::string form;
  std::string text;
};

// A key of the product's form whose secret part holds "-" and "_" and characters that
// percent-encoding changes: a prefix read off the key's shape would take "ab12-" along.
inline constexpr const char* kDashedKey = "tqk_live_ab12-8f3Kx9+Qm7_Wp2/Lz5R";

inline std::vector<KeyEcho> key_echoes(const std::string& key) {
  std::string wrapped;
  const std::string basic = crypto::base64_encode("user:" + key);
  for (std::size_t at = 0; at < basic.size(); at += 20) wrapped += (at ? "\\n" : "") + basic.substr(at, 20);
  std::string quoted, percent, percent_lower, every_byte, spaced, coloned, upper, lower;
  for (unsigned char c : key) {
    const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    quoted += unreserved ? std::string(1, static_cast<char>(c)) : fmt::format("={:02X}", c);
    percent += unreserved ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    percent_lower += unreserved ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02x}", c);
    every_byte += fmt::format("%{:02x}", c);
    upper += static_cast<char>(std::toupper(c));
    lower += static_cast<char>(std::tolower(c));
    spaced += fmt::format("{}{:02x}", spaced.empty() ? "" : " ", c);
    coloned += fmt::format("{}{:02X}", coloned.empty() ? "" : ":", c);
  }
  std::string percent_lowered = percent;
  for (char& c : percent_lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string secret = key.starts_with("tqk_live_") ? key.substr(9) : key.starts_with("sk-") ? key.substr(3) : key;
  return {
      {"base64 of user:key wrapped by \\n", wrapped},
      {"cut after 15 by \\n", key.substr(0, 15) + "\\n" + key.substr(15)},
      {"quoted-printable", quoted},
      {"spaced dump", spaced},
      {"dump with colons", coloned},
      {"base64 of the percent-encoded key", crypto::base64_encode(percent)},
      {"its last 15 characters", key.substr(key.size() - 15)},
      {"base64 of the key percent-encoded in lower-case digits", crypto::base64_encode(percent_lower)},
      {"base64 of every byte percent-encoded", crypto::base64_encode(every_byte)},
      {"upper-cased", upper},
      {"lower-cased", lower},
      {"base64 of the key upper-cased", crypto::base64_encode(upper)},
      {"base64 of its percent-encoding lower-cased", crypto::base64_encode(percent_lowered)},
      {"its first 16 secret characters", secret.substr(0, 16)},
  };
}

}  // namespace tq::testing
