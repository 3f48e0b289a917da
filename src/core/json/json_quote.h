#pragma once

// A text that one JSON document carries twice, quoted as a string and as it is (an answer given
// both as its text and as its value), laid out in the text's own buffer.

#include <span>
#include <string>
#include <string_view>

namespace tq::json {

// Makes `text` into: the pieces of `head`, `text` quoted as a JSON string (as Writer::string
// writes it), `middle`, `text` unchanged, then `tail`. No second buffer: no allocation at all
// while the text's capacity holds the whole. None of the pieces may lie inside `text`.
void quote_before_itself(std::string& text, std::span<const std::string_view> head, std::string_view middle,
                         std::string_view tail);

}  // namespace tq::json
