#pragma once

// Masking secrets in text that came back from a peer. A peer may echo a secret as written or in
// the encodings a reply carries text: JSON escapes (\u0074, \/, \\), C-style \x74 escapes,
// percent-encoding (%2B, any number of layers: %25252B), HTML entities (&#116; &#x74; and &#116
// without its ";", the named ones for ASCII punctuation such as &plus; &sol; &lowbar;, &amp;
// around them), any mix of encoded and plain characters, `+` for a space (form encoding), base64
// of the secret or of `user:secret` (a Basic authorization value, masked whole), the secret's
// bytes as hexadecimal digits (in either case, inside a longer id too), and a secret of
// hexadecimal digits in either case. Line breaks are looked through, so a secret wrapped over
// lines (base64 at 76 columns, a key cut by a break in a log) is masked whole. An echo cut short
// is masked from 12 characters of the secret's start on (24 of its hexadecimal digits).
// Overlapping or touching occurrences become one mark, so a secret that holds another is masked
// whole.
//
// Decoding runs to its fixed point in one pass: each decoded character is looked at again with
// what stands before it, so the work stays linear in the text whatever the nesting, and the
// extra memory is a small window whose size depends on the secrets, not on the text. Text with
// no escape near a secret is skipped at a search's speed.
//
// Mask the whole text, then cut it; where only a prefix can be kept, `mask_prefix` leaves out
// the end that might begin a secret. Where text is an answer to parse, parse first and mask
// inside strings and keys (`mask_value`): masking the raw text could break it.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace tq::redact {

struct Compiled;

// The secrets' search forms, built once; cheap to copy and safe to share between threads.
class Masker {
 public:
  Masker() = default;
  // Empty secrets are ignored.
  Masker(std::span<const std::string> secrets, std::string_view mark);
  Masker(std::string_view secret, std::string_view mark);

  bool empty() const { return !compiled_; }

  // `text` with every occurrence replaced by the mark; edited in place where the marks fit.
  std::string mask(std::string text) const;
  // For the start of a longer text that is cut here: masked, and without the end that might be
  // the beginning of a secret that the cut left incomplete.
  std::string mask_prefix(std::string text) const;

 private:
  friend class Stream;
  std::shared_ptr<const Compiled> compiled_;
};

// Masks a text that arrives in pieces, holding only what might still turn out to be a secret.
// What it writes out is final, so a tail kept of it is masked before it is cut.
class Stream {
 public:
  explicit Stream(const Masker& masker);
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  // Appends to `out` whatever of the text so far can no longer change.
  void feed(std::string_view bytes, std::string& out);
  // The end of the text: appends the rest.
  void finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A copy of `value` with every string and every key masked; numbers, booleans and the shape
// are left alone.
json::Value mask_value(const json::Value& value, const Masker& masker);

std::string mask(std::string_view text, std::span<const std::string> secrets, std::string_view mark);
std::string mask(std::string_view text, std::string_view secret, std::string_view mark);

}  // namespace tq::redact
