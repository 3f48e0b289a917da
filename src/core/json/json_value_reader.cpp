/*
 * Turns JSON tokens into typed scalars with precise error messages, and serves an already parsed
 * value tree as a source of such tokens. The typed reads take one token, then check its kind and
 * range. For the tree source, `current_` points at the node to read next and `frames_` is a stack
 * of open containers. The begin calls push a frame, stepping through it moves `current_` to each
 * child, and the frame is popped when the container runs out or is closed, so every nested value
 * must be read to its end before its parent is stepped again.
 */
#include "core/json/json.h"
#include "core/text.h"

namespace tq::json {

std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", found);
  if (names.size() == 1) return fmt::format("unknown variant `{}`, expected `{}`", found, names[0]);
  if (names.size() == 2) {
    return fmt::format("unknown variant `{}`, expected `{}` or `{}`", found, names[0], names[1]);
  }
  std::string list;
  for (auto name : names) {
    // Each name adds at least its two backticks, so the list is non-empty from the second round
    // on, even after an empty name.
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", name);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", found, list);
}

// ---------------------------------------------------------------------------------------------
// Reader: typed primitives shared by both sources.

std::unexpected<std::string> Reader::invalid_type(const Token& t, std::string_view expected) const {
  using K = Token::Kind;
  std::string found;
  switch (t.kind) {
    case K::Null: found = "null"; break;
    case K::Bool: found = fmt::format("boolean `{}`", t.b); break;
    case K::Unsigned: found = fmt::format("integer `{}`", t.u); break;
    case K::Signed: found = fmt::format("integer `{}`", t.i); break;
    case K::Float: found = fmt::format("floating point `{}`", format_f64_plain(t.f)); break;
    case K::String: found = "string " + text::debug_quote(t.s); break;
    case K::Array: found = "sequence"; break;
    case K::Object: found = "map"; break;
  }
  return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Records that the input had the wrong shape before building the message. The flag is set from a
// const method, so `data_fault_` has to be mutable.
std::unexpected<std::string> Reader::data_error(std::string_view message) const {
  data_fault_ = true;
  return error(message);
}

// Joins the first `depth_` entries with dots: `a` then `b` gives `a.b`. The record and list codecs
// return on a failed read before their `pop_path`, so the path still names the place of the
// failure.
std::string Reader::path() const {
  std::string out;
  for (std::size_t i = 0; i < depth_; ++i) {
    if (!out.empty()) out += '.';
    out += path_[i];
  }
  return out;
}

Result<bool> Reader::read_bool() {
  Token t = TQ_TRY(token());
  if (t.kind == Token::Kind::Bool) return t.b;
  return invalid_type(t, "a boolean");
}

Result<std::string> Reader::read_string(std::string_view expected) {
  Token t = TQ_TRY(token());
  if (t.kind == Token::Kind::String) return std::move(t.s);
  return invalid_type(t, expected);
}

// A right kind outside the range is an "invalid value", not an "invalid type": 300 read with a max
// of 255 and the name `u8` gives "invalid value: integer `300`, expected u8".
Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  Token t = TQ_TRY(token());
  if (t.kind == Token::Kind::Unsigned) {
    if (t.u <= max) return t.u;
    return data_error(fmt::format("invalid value: integer `{}`, expected {}", t.u, expected));
  }
  if (t.kind == Token::Kind::Signed) {
    // The sign test must come first: cast to unsigned, -1 becomes the largest 64-bit value and
    // would pass when `max` is that value too.
    if (t.i >= 0 && static_cast<std::uint64_t>(t.i) <= max) return static_cast<std::uint64_t>(t.i);
    return data_error(fmt::format("invalid value: integer `{}`, expected {}", t.i, expected));
  }
  return invalid_type(t, expected);
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max,
                                         std::string_view expected) {
  Token t = TQ_TRY(token());
  if (t.kind == Token::Kind::Signed) {
    if (t.i >= min && t.i <= max) return t.i;
    return data_error(fmt::format("invalid value: integer `{}`, expected {}", t.i, expected));
  }
  if (t.kind == Token::Kind::Unsigned) {
    // Comparing as unsigned keeps 2^63 from wrapping to a negative number. `min` is not tested
    // here, which relies on callers passing a `min` of zero or less and a non-negative `max`.
    if (t.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(t.u);
    return data_error(fmt::format("invalid value: integer `{}`, expected {}", t.u, expected));
  }
  return invalid_type(t, expected);
}

// Integers are accepted as well; those beyond 2^53 in magnitude may be rounded to the nearest
// double.
Result<double> Reader::read_float(std::string_view expected) {
  Token t = TQ_TRY(token());
  switch (t.kind) {
    case Token::Kind::Unsigned: return static_cast<double>(t.u);
    case Token::Kind::Signed: return static_cast<double>(t.i);
    case Token::Kind::Float: return t.f;
    default: return invalid_type(t, expected);
  }
}

// ---------------------------------------------------------------------------------------------
// ValueReader

std::unexpected<std::string> ValueReader::error(std::string_view message) const {
  return fail(std::string(message));
}

Result<Reader::Token> ValueReader::token() {
  Token t;
  const Value& v = *current_;
  switch (v.type()) {
    case Value::value_t::boolean:
      t.kind = Token::Kind::Bool;
      t.b = v.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      t.kind = Token::Kind::Unsigned;
      t.u = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // A non-negative integer stored as signed is handed out as Unsigned, so 5 gives the same
      // token however the tree holds it, and Signed from this source means negative.
      if (i >= 0) {
        t.kind = Token::Kind::Unsigned;
        t.u = static_cast<std::uint64_t>(i);
      } else {
        t.kind = Token::Kind::Signed;
        t.i = i;
      }
      break;
    }
    case Value::value_t::number_float:
      t.kind = Token::Kind::Float;
      t.f = v.get<double>();
      break;
    case Value::value_t::string:
      t.kind = Token::Kind::String;
      // Copies the text, so `read_string` can move it out of the token without touching the tree.
      t.s = v.get_ref<const std::string&>();
      break;
    case Value::value_t::array: t.kind = Token::Kind::Array; break;
    case Value::value_t::object: t.kind = Token::Kind::Object; break;
    default: t.kind = Token::Kind::Null; break;
  }
  return t;
}

// Consumes nothing: on false, the next read sees the same node.
Result<bool> ValueReader::take_null() { return current_->is_null(); }

Result<Value> ValueReader::read_value() { return *current_; }

// Nothing to do, since `next_key` has already stepped its iterator past this member and the next
// call replaces `current_`.
Status ValueReader::skip_value() { return {}; }

Result<Reader::Shape> ValueReader::begin_record(std::string_view expected, bool allow_array) {
  if (current_->is_object()) {
    frames_.push_back({current_, 0, current_->get_ref<const Value::object_t&>().begin()});
    return Shape::Object;
  }
  // An array refused by `allow_array` falls through to the type error, reported as "sequence".
  if (current_->is_array() && allow_array) {
    frames_.push_back({current_});
    return Shape::Array;
  }
  Token t = TQ_TRY(token());
  return invalid_type(t, expected);
}

Status ValueReader::begin_array(std::string_view expected) {
  if (current_->is_array()) {
    frames_.push_back({current_});
    return {};
  }
  Token t = TQ_TRY(token());
  return invalid_type(t, expected);
}

Result<bool> ValueReader::next_element() {
  Frame& f = frames_.back();
  const auto& items = f.node->get_ref<const Value::array_t&>();
  if (f.index < items.size()) {
    // The index moves on before the element is read, so it counts the elements handed out.
    current_ = &items[f.index++];
    return true;
  }
  // The frame is gone once this returns false, so `end_record_array` must not be called
  // afterwards; it would pop the parent's frame.
  frames_.pop_back();
  return false;
}

Status ValueReader::end_record_array() {
  Frame f = frames_.back();
  frames_.pop_back();
  std::size_t size = f.node->size();
  // Reached when every field took an element: two fields read from an array of three leave the
  // index at 2, and the error reports length 3.
  if (f.index < size) {
    return data_error(fmt::format("invalid length {}, expected fewer elements in array", size));
  }
  return {};
}

Result<std::optional<std::string_view>> ValueReader::next_key() {
  Frame& f = frames_.back();
  if (f.it != f.node->get_ref<const Value::object_t&>().end()) {
    // The key is a view into the tree, valid only while the tree lives unchanged.
    std::string_view key = f.it->first;
    current_ = &f.it->second;
    ++f.it;
    return std::optional<std::string_view>(key);
  }
  frames_.pop_back();
  return std::nullopt;
}

}  // namespace tq::json
