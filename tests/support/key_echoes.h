#pragma once

// The less common forms a peer may echo a key in, each a whole echo, for the places that show a
// peer's text: base64 of `user:key` wrapped at 20 columns by the JSON escape \n, the key cut
// after 15 characters by that escape, quoted-printable, hexadecimal dumps with spaces or colons
// between bytes, base64 of the percent-encoded key (reserved bytes or every byte, upper- or
// lower-case digits), the key's last 15 characters alone, and the key upper- or lower-cased.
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
  };
}

}  // namespace tq::testing
