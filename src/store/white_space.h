#pragma once

// Unicode White_Space rules used by the store's input checks and previews.

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::db {

// True when the text holds no character outside the Unicode White_Space set (empty included).
bool is_blank(std::string_view text);
// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);
// Splits at every run of Unicode white space, drops empty pieces and joins them with one space.
std::string collapse_white_space(std::string_view text);
// The number of characters (Unicode scalar values) of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace tq::db
