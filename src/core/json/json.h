#pragma once

// JSON for every record of the system: a strict positioned reader, a writer with our exact
// number and escape forms, and typed records declared by one field table each.
//
// Declaring a record (next to the struct, in the struct's namespace):
//
//   enum class RuntimeRole { User, Tool };
//   TQ_JSON_ENUM(RuntimeRole, {RuntimeRole::User, "user"}, {RuntimeRole::Tool, "tool"})
//
//   struct RemoteArtifact {
//     std::string path;
//     std::uint64_t row_count = 0;
//     std::optional<std::string> note;
//     std::string task_kind;
//     RuntimeRole role = RuntimeRole::User;
//   };
//   TQ_JSON_RECORD(RemoteArtifact,
//                  TQ_JSON_FIELD(path),
//                  TQ_JSON_FIELD(row_count),
//                  TQ_JSON_FIELD(note).omitted_when_absent(),
//                  TQ_JSON_FIELD(task_kind).or_default("text_classification"),
//                  TQ_JSON_KEY(role, "roleName"))
//
// A table can also be written by hand to rename the record in messages or refuse the array form:
//
//   inline auto tq_json_record(const Message*) {
//     using Self = Message;
//     return json::record<Message>("Message", TQ_JSON_FIELD(text))
//         .described_as("struct variant RuntimeEvent::Message")
//         .object_only();
//   }
//
// Using it:
//
//   Result<RemoteArtifact> a = json::read<RemoteArtifact>(text);   // positioned errors
//   Result<RemoteArtifact> b = json::from_value<RemoteArtifact>(v); // no positions
//   std::string line = json::write(artifact);                      // declared key order
//   json::Value tree = json::to_value(artifact);                   // sorted key order
//
// Field kinds come from the member types: bool, std::string, any integer type (u32, u64, i64,
// ...), double, float, std::optional<T>, std::vector<T>, another record, an enum with a
// TQ_JSON_ENUM table, and json::Value for raw JSON. Readers skip unknown keys, take an absent
// key or null as an absent optional, report the first missing field in declaration order and
// also accept the record as an array of its fields in declared order.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tq::json {

// A tree of values; objects keep their keys in ascending byte order.
using Value = nlohmann::json;
// A record written in its declared field order.
using Ordered = nlohmann::ordered_json;

// Strict reader: refuses a byte-order mark, nesting past 127 levels and trailing characters;
// of duplicate keys the last one counts. Errors read "<message> at line L column C".
Result<Value> parse(std::string_view text);

// Compact writer with this system's number and escape forms.
std::string write(const Value& value);
std::string write(const Ordered& value);
// A string as the writers quote it, appended to `out`: for lines assembled without a tree.
void append_string(std::string& out, std::string_view value);
// Two-space indent, ": " between key and value.
std::string write_pretty(const Value& value);
std::string write_pretty(const Ordered& value);

// Shortest text that reads back as the same number; integral values keep ".0", and outside
// 1e-5 <= |x| < 1e16 an exponent is used ("1e16", "1.5e-7"). Non-finite values give "null".
std::string format_f64(double value);
// The shortest text of an f32, in plain digits for 1e-6 <= |x| < 1e13 and otherwise with an
// exponent ("1e13", "1.5e-7").
std::string format_f32(float value);
// A number as it is quoted inside reader messages: always plain digits, integral values keeping
// ".0" ("1000.0", "18446744073709552000.0").
std::string format_f64_plain(double value);
// The f64 closest to the shortest text of an f32, so 7.4f becomes 7.4 rather than 7.400000095.
double widen_f32(float value);

namespace detail {
// One bit a level for each open container (whether it has items yet): the first 64 levels, which
// nearly every document stays within, need no allocation. Writers and readers both keep one.
class LevelBits {
 public:
  bool empty() const { return depth_ == 0; }
  std::size_t size() const { return depth_; }
  // Opens a level with its bit clear.
  void push() {
    if (depth_ < kInline) {
      low_ &= ~(std::uint64_t{1} << depth_);
    } else {
      high_.push_back(false);
    }
    ++depth_;
  }
  bool back() const {
    const std::size_t i = depth_ - 1;
    return i < kInline ? ((low_ >> i) & 1) != 0 : high_.back();
  }
  void set_back() {
    const std::size_t i = depth_ - 1;
    if (i < kInline) {
      low_ |= std::uint64_t{1} << i;
    } else {
      high_.back() = true;
    }
  }
  void pop() {
    --depth_;
    if (depth_ >= kInline) high_.pop_back();
  }

 private:
  static constexpr std::size_t kInline = 64;
  std::uint64_t low_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> high_;
};
}  // namespace detail

// Streaming writer: appends JSON text to a buffer without building a tree.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  void number_f32(float value);
  // An f32 as a tree holds it: exactly what `number(widen_f32(value))` writes.
  void number_widened_f32(float value);
  void string(std::string_view value);
  void value(const Value& value);
  void value(const Ordered& value);
  // A value already written by this writer in the same layout, appended unchanged.
  void raw(std::string_view text);
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void close(char bracket);
  void newline_indent();
  template <class J>
  void tree(const J& value);

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  detail::LevelBits has_items_;  // per open container: whether it has items yet
};

// One reader interface over JSON text (positioned errors) and over a value tree (no positions),
// so every record is read by the same field table from either source.
class Reader {
 public:
  enum class Shape { Object, Array };
  virtual ~Reader() = default;

  Result<bool> read_bool();
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  Result<double> read_float(std::string_view expected);

  // True (and consumed) when the next value is null.
  virtual Result<bool> take_null() = 0;
  virtual Result<Value> read_value() = 0;
  virtual Status skip_value() = 0;
  // Opens a record; `expected` names it in type errors ("struct X").
  virtual Result<Shape> begin_record(std::string_view expected, bool allow_array) = 0;
  virtual Status begin_array(std::string_view expected) = 0;
  // False once the array has ended (its closing bracket consumed).
  virtual Result<bool> next_element() = 0;
  // After the last field of a record in array form: no element may follow.
  virtual Status end_record_array() = 0;
  // The next key of the open object, or nothing once it has ended. Valid until the next call.
  virtual Result<std::optional<std::string_view>> next_key() = 0;
  // The message with the place where reading stopped, when there is one.
  virtual std::unexpected<std::string> error(std::string_view message) const = 0;
  // Moves to where the peers' reader places a fault of the record as a whole (a repeated
  // field): past white space, and past the closing brace when that comes next.
  virtual void settle_record_fault() {}
  // The same for input that is well-formed JSON of the wrong shape (type, range, missing or
  // repeated field), which callers such as the HTTP layer answer differently from bad syntax.
  std::unexpected<std::string> data_error(std::string_view message) const;
  bool failed_on_data() const { return data_fault_; }

  // Where the value being read sits: field names and element indices, joined by dots.
  void push_path(std::string_view segment) { next_segment().assign(segment); }
  void push_path(std::size_t index) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    next_segment().assign(digits, end);
  }
  void pop_path() { --depth_; }
  std::string path() const;

  // One scalar read whole, or the kind of a container not yet entered.
  struct Token {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string s;
  };

 protected:
  virtual Result<Token> token() = 0;
  std::unexpected<std::string> invalid_type(const Token& found, std::string_view expected) const;

 private:
  // Segments stay allocated when popped, so reading many records reuses their storage.
  std::string& next_segment() {
    if (depth_ == path_.size()) path_.emplace_back();
    return path_[depth_++];
  }

  mutable bool data_fault_ = false;
  std::vector<std::string> path_;
  std::size_t depth_ = 0;  // segments of path_ in use
};

class TextReader final : public Reader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  Result<bool> take_null() override;
  Result<Value> read_value() override;
  Status skip_value() override;
  Result<Shape> begin_record(std::string_view expected, bool allow_array) override;
  Status begin_array(std::string_view expected) override;
  Result<bool> next_element() override;
  Status end_record_array() override;
  Result<std::optional<std::string_view>> next_key() override;
  std::unexpected<std::string> error(std::string_view message) const override;
  void settle_record_fault() override {
    if (peek() == '}') ++pos_;
  }
  // Only white space may follow the value read.
  Status finish();
  // Bytes of the text consumed so far: with two calls around skip_value, the span of a value
  // that is read again later (it starts after the key's ":" and any white space).
  std::size_t offset() const { return pos_; }

 protected:
  Result<Token> token() override;

 private:
  struct Number;
  int peek();
  std::unexpected<std::string> error_at(std::size_t index, std::string_view message) const;
  std::unexpected<std::string> peek_error(std::string_view message) const;
  Status enter();
  Status value_start();
  Status ident(std::string_view rest);
  Result<Number> number();
  Status string_into(std::string& out);
  Result<std::string_view> key_view();
  Status parse_into(Value& out);
  Status hex_escape(std::uint32_t& value);
  Status ignore_string();
  Status ignore_number();

  std::string_view text_;
  std::size_t pos_ = 0;
  detail::LevelBits started_;  // per open container: an element or key read already
  std::size_t depth_ = 0;
  bool colon_pending_ = false;
  std::string scratch_;
};

class ValueReader final : public Reader {
 public:
  explicit ValueReader(const Value& root) : current_(&root) {}

  Result<bool> take_null() override;
  Result<Value> read_value() override;
  Status skip_value() override;
  Result<Shape> begin_record(std::string_view expected, bool allow_array) override;
  Status begin_array(std::string_view expected) override;
  Result<bool> next_element() override;
  Status end_record_array() override;
  Result<std::optional<std::string_view>> next_key() override;
  std::unexpected<std::string> error(std::string_view message) const override;

 protected:
  Result<Token> token() override;

 private:
  struct Frame {
    const Value* node;
    std::size_t index = 0;
    Value::object_t::const_iterator it{};
  };
  const Value* current_;
  std::vector<Frame> frames_;
};

}  // namespace tq::json

// Records are declared with the same header.
#include "core/json/json_record.h"
