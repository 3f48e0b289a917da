#pragma once

// Masking secrets in text that came back from a peer. A peer may echo a secret as written, or
// encoded the ways a reply carries text: JSON escapes (\u0074, \/, \\), percent-encoding (%2B,
// %2f), one inside the other, and any mix of encoded and plain characters. Every such
// occurrence is masked, overlapping ones as one run (a key made of a repeated half, echoed with
// one half more, shows none of itself). Mask before cutting: a secret split by a cut is no
// longer found.

#include <span>
#include <string>
#include <string_view>

namespace tq::redact {

// `text` with every span that spells a secret, decoded or not, replaced by `mark`. Spans that
// overlap or touch become one mark; so a secret that holds another is masked whole. Empty
// secrets are ignored.
std::string mask(std::string_view text, std::span<const std::string> secrets, std::string_view mark);
std::string mask(std::string_view text, std::string_view secret, std::string_view mark);

}  // namespace tq::redact
