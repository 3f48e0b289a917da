#pragma once

// Text helpers over UTF-8: lossy decoding of outside bytes, Unicode white space, cutting at a
// character boundary, and the quoted form of a name inside messages.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tq::text {

// Bytes as valid UTF-8: each maximal invalid subpart becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Byte length of the well-formed character at bytes[i], or minus the length of the maximal
// invalid subpart found there.
int utf8_sequence(std::string_view bytes, std::size_t i);
// Appends the UTF-8 form of code point `cp` (callers pass only scalar values).
void append_utf8(std::string& out, std::uint32_t cp);

// The Unicode White_Space property.
bool is_whitespace(char32_t c);
// These expect valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Non-empty pieces between runs of white space.
std::vector<std::string_view> split_whitespace(std::string_view s);
// The words (runs of characters other than white space, as split_whitespace makes them) that
// begin in `s`, given whether the text before it ended inside a word; `in_word` is left saying
// whether `s` does. Counts a text that comes in pieces without keeping it.
std::size_t count_words(std::string_view s, bool& in_word);
// True when the text holds nothing but white space (empty included).
bool is_blank(std::string_view s);
// The pieces of split_whitespace joined with one space.
std::string collapse_whitespace(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes);
// The first `max_chars` characters.
std::string_view truncate_chars(std::string_view s, std::size_t max_chars);
// The text whole when it has at most `max_bytes` bytes; otherwise its start, cut on a character
// boundary, followed by " … (N bytes in all)", the whole within `max_bytes`. For texts that
// grow with their input (a failure's message) wherever they are stored, logged or sent.
std::string shortened(std::string_view s, std::size_t max_bytes);
std::size_t char_count(std::string_view s);

// "name" in double quotes with \" \\ \n \r \t \0 escaped and other characters that cannot be
// seen (controls, format characters, separators but the space, private-use and unassigned code
// points) or that extend the one before them (combining marks) as \u{301}, as names are
// quoted inside messages.
std::string debug_quote(std::string_view s);

}  // namespace tq::text
