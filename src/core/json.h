#pragma once

// JSON for every record of the system: a strict positioned reader, a writer with our exact
// number and escape forms, and typed records declared by one field table each.
//
// Declaring a record (next to the struct, in the struct's namespace):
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
//   enum class RuntimeRole { User, Tool };
//   TQ_JSON_ENUM(RuntimeRole, {RuntimeRole::User, "user"}, {RuntimeRole::Tool, "tool"})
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

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

// Strict reader: refuses a byte-order mark, duplicate keys, nesting past 128 and trailing
// characters; errors read "<message> at line L column C".
Result<Value> parse(std::string_view text);

// Compact writer with this system's number and escape forms.
std::string write(const Value& value);
std::string write(const Ordered& value);
// Two-space indent, ": " between key and value.
std::string write_pretty(const Value& value);
std::string write_pretty(const Ordered& value);

// Shortest text that reads back as the same number; integral values keep ".0", and outside
// 1e-5 <= |x| < 1e16 an exponent is used ("1e16", "1.5e-7"). Non-finite values give "null".
std::string format_f64(double value);
std::string format_f32(float value);
// The f64 closest to the shortest text of an f32, so 7.4f becomes 7.4 rather than 7.400000095.
double widen_f32(float value);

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
  void string(std::string_view value);
  void value(const Value& value);
  void value(const Ordered& value);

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
  std::vector<bool> has_items_;  // one per open container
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
  // The same for input that is well-formed JSON of the wrong shape (type, range, missing or
  // repeated field), which callers such as the HTTP layer answer differently from bad syntax.
  std::unexpected<std::string> data_error(std::string_view message) const;
  bool failed_on_data() const { return data_fault_; }

  // Where the value being read sits: field names and element indices, joined by dots.
  void push_path(std::string_view segment) { path_.emplace_back(segment); }
  void push_path(std::size_t index) { path_.push_back(std::to_string(index)); }
  void pop_path() { path_.pop_back(); }
  std::string path() const;

  struct Token;

 protected:
  virtual Result<Token> token() = 0;
  std::unexpected<std::string> invalid_type(const Token& found, std::string_view expected) const;

 private:
  mutable bool data_fault_ = false;
  std::vector<std::string> path_;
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
  // Only white space may follow the value read.
  Status finish();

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
  Status skip_string();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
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

// ---------------------------------------------------------------------------------------------
// Records and enums.

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitted = false;
  std::optional<M> fallback;

  // An absent optional is left out when writing instead of written as null.
  Field omitted_when_absent() const {
    Field f = *this;
    f.omitted = true;
    return f;
  }
  // An absent key (or a short array form) takes this value; null is still refused.
  template <class V>
  Field or_default(V&& value) const {
    Field f = *this;
    f.fallback = M(std::forward<V>(value));
    return f;
  }
  Field or_default() const { return or_default(M{}); }
};

template <class R, class M>
Field<R, M> field(std::string_view key, M R::*member) {
  return Field<R, M>{key, member};
}

template <class R, class... Fs>
struct RecordTable {
  std::string_view name;
  std::tuple<Fs...> fields;
  std::string expected;   // "struct X"
  bool array_form = true;

  // Names the record in type errors, e.g. "struct variant RuntimeEvent::Message".
  RecordTable described_as(std::string_view description) const {
    RecordTable t = *this;
    t.expected = std::string(description);
    return t;
  }
  // Refuses the array form (as a type error) where a wire format forbids it.
  RecordTable object_only() const {
    RecordTable t = *this;
    t.array_form = false;
    return t;
  }
};

template <class R, class... Fs>
RecordTable<R, Fs...> record(std::string_view name, Fs... fields) {
  return RecordTable<R, Fs...>{name, std::tuple<Fs...>(std::move(fields)...),
                               fmt::format("struct {}", name)};
}

template <class E>
struct Variants {
  std::vector<std::pair<E, std::string_view>> names;
};

std::string unknown_variant(std::string_view found, const std::vector<std::string_view>& names);

#define TQ_JSON_RECORD(Type, ...)                                              \
  [[maybe_unused]] inline auto tq_json_record(const Type*) {                   \
    using Self [[maybe_unused]] = Type;                                        \
    return ::tq::json::record<Type>(#Type, __VA_ARGS__);                       \
  }
#define TQ_JSON_FIELD(member) ::tq::json::field(#member, &Self::member)
#define TQ_JSON_KEY(member, key) ::tq::json::field(key, &Self::member)
#define TQ_JSON_ENUM(Type, ...)                                                \
  [[maybe_unused]] inline const ::tq::json::Variants<Type>& tq_json_variants(const Type*) { \
    static const ::tq::json::Variants<Type> table{{__VA_ARGS__}};              \
    return table;                                                              \
  }

namespace detail {

template <class T>
concept HasRecord = requires(const T* p) { tq_json_record(p); };
template <class T>
concept HasVariants = requires(const T* p) { tq_json_variants(p); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
const auto& table_of() {
  static const auto table = tq_json_record(static_cast<const T*>(nullptr));
  return table;
}

template <class E>
const Variants<E>& variants_of() {
  return tq_json_variants(static_cast<const E*>(nullptr));
}

template <class Tuple, class F>
Status each_field(const Tuple& fields, F&& f) {
  Status status;
  std::apply([&](const auto&... fs) { static_cast<void>(((status = f(fs), status.has_value()) && ...)); },
             fields);
  return status;
}

}  // namespace detail

// The name of an enum value in its table.
template <class E>
  requires detail::HasVariants<E>
std::string_view name_of(E value) {
  for (const auto& [v, name] : detail::variants_of<E>().names) {
    if (v == value) return name;
  }
  return {};
}

// The enum value of a name, or "unknown variant `x`, expected one of `a`, `b`".
template <class E>
  requires detail::HasVariants<E>
Result<E> variant_of(std::string_view name) {
  const auto& table = detail::variants_of<E>().names;
  for (const auto& [v, n] : table) {
    if (n == name) return v;
  }
  std::vector<std::string_view> names;
  for (const auto& entry : table) names.push_back(entry.second);
  return fail(unknown_variant(name, names));
}

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<bool> {
  static Result<bool> read(Reader& r) { return r.read_bool(); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name() {
    constexpr bool u = std::is_unsigned_v<T>;
    switch (sizeof(T)) {
      case 1: return u ? "u8" : "i8";
      case 2: return u ? "u16" : "i16";
      case 4: return u ? "u32" : "i32";
      default: return u ? "u64" : "i64";
    }
  }
  static Result<T> read(Reader& r) {
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<T>(TQ_TRY(r.read_unsigned(std::numeric_limits<T>::max(), name())));
    } else {
      return static_cast<T>(TQ_TRY(r.read_signed(std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max(), name())));
    }
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>) {
      w.number(static_cast<std::uint64_t>(v));
    } else {
      w.number(static_cast<std::int64_t>(v));
    }
  }
  static Value to_value(T v) {
    if constexpr (std::is_unsigned_v<T>) {
      return static_cast<std::uint64_t>(v);
    } else {
      return static_cast<std::int64_t>(v);
    }
  }
};

template <>
struct Codec<double> {
  static Result<double> read(Reader& r) { return r.read_float("f64"); }
  static void write(Writer& w, double v) { w.number(v); }
  static Value to_value(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }
};

template <>
struct Codec<float> {
  static Result<float> read(Reader& r) { return static_cast<float>(TQ_TRY(r.read_float("f32"))); }
  static void write(Writer& w, float v) { w.number_f32(v); }
  static Value to_value(float v) { return std::isfinite(v) ? Value(widen_f32(v)) : Value(nullptr); }
};

template <>
struct Codec<Value> {
  static Result<Value> read(Reader& r) { return r.read_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(Reader& r) {
    if (TQ_TRY(r.take_null())) return std::optional<T>();
    return std::optional<T>(TQ_TRY(Codec<T>::read(r)));
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Value to_value(const std::optional<T>& v) {
    return v ? Codec<T>::to_value(*v) : Value(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(Reader& r) {
    TQ_CHECK(r.begin_array("a sequence"));
    std::vector<T> out;
    while (TQ_TRY(r.next_element())) {
      r.push_path(out.size());
      out.push_back(TQ_TRY(Codec<T>::read(r)));
      r.pop_path();
    }
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(Codec<T>::to_value(item));
    return out;
  }
};

template <class E>
  requires detail::HasVariants<E>
struct Codec<E> {
  static Result<E> read(Reader& r) {
    std::string name = TQ_TRY(r.read_string("string or map"));
    auto found = variant_of<E>(name);
    if (!found) return r.data_error(found.error());
    return *found;
  }
  static void write(Writer& w, E v) { w.string(name_of(v)); }
  static Value to_value(E v) { return std::string(name_of(v)); }
};

template <class T>
  requires detail::HasRecord<T>
struct Codec<T> {
  static Result<T> read(Reader& r) {
    const auto& table = detail::table_of<T>();
    constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(table.fields)>>;
    T out{};
    auto shape = TQ_TRY(r.begin_record(table.expected, table.array_form));
    if (shape == Reader::Shape::Array) {
      std::size_t position = 0;
      bool ended = false;
      TQ_CHECK(detail::each_field(table.fields, [&](const auto& f) -> Status {
        if (!ended) ended = !TQ_TRY(r.next_element());
        if (!ended) {
          r.push_path(position);
          out.*f.member = TQ_TRY(Codec<std::decay_t<decltype(out.*f.member)>>::read(r));
          r.pop_path();
        } else if (f.fallback) {
          out.*f.member = *f.fallback;
        } else {
          return r.data_error(fmt::format("invalid length {}, expected {} with {} elements", position,
                                     table.expected, count));
        }
        ++position;
        return {};
      }));
      if (!ended) TQ_CHECK(r.end_record_array());
      return out;
    }
    std::array<bool, count> seen{};
    while (auto key = TQ_TRY(r.next_key())) {
      std::size_t index = 0;
      bool matched = false;
      TQ_CHECK(detail::each_field(table.fields, [&](const auto& f) -> Status {
        if (!matched && f.key == *key) {
          matched = true;
          if (seen[index]) return r.data_error(fmt::format("duplicate field `{}`", f.key));
          seen[index] = true;
          r.push_path(f.key);
          out.*f.member = TQ_TRY(Codec<std::decay_t<decltype(out.*f.member)>>::read(r));
          r.pop_path();
        }
        ++index;
        return {};
      }));
      if (!matched) TQ_CHECK(r.skip_value());
    }
    std::size_t index = 0;
    TQ_CHECK(detail::each_field(table.fields, [&](const auto& f) -> Status {
      using M = std::decay_t<decltype(out.*f.member)>;
      if (!seen[index++]) {
        if (f.fallback) {
          out.*f.member = *f.fallback;
        } else if constexpr (detail::IsOptional<M>::value) {
          out.*f.member = std::nullopt;
        } else {
          return r.data_error(fmt::format("missing field `{}`", f.key));
        }
      }
      return {};
    }));
    return out;
  }

  static void write(Writer& w, const T& v) {
    const auto& table = detail::table_of<T>();
    w.begin_object();
    std::apply(
        [&](const auto&... fs) {
          (
              [&](const auto& f) {
                using M = std::decay_t<decltype(v.*f.member)>;
                if constexpr (detail::IsOptional<M>::value) {
                  if (f.omitted && !(v.*f.member)) return;
                }
                w.key(f.key);
                Codec<M>::write(w, v.*f.member);
              }(fs),
              ...);
        },
        table.fields);
    w.end_object();
  }

  static Value to_value(const T& v) {
    const auto& table = detail::table_of<T>();
    Value out = Value::object();
    std::apply(
        [&](const auto&... fs) {
          (
              [&](const auto& f) {
                using M = std::decay_t<decltype(v.*f.member)>;
                if constexpr (detail::IsOptional<M>::value) {
                  if (f.omitted && !(v.*f.member)) return;
                }
                out[std::string(f.key)] = Codec<M>::to_value(v.*f.member);
              }(fs),
              ...);
        },
        table.fields);
    return out;
  }
};

// Reads a whole text as T: one value, surrounded by white space only.
template <class T>
Result<T> read(std::string_view text) {
  TextReader reader(text);
  T out = TQ_TRY(Codec<T>::read(reader));
  TQ_CHECK(reader.finish());
  return out;
}

// A failed read in detail: the message (positioned when read from text), the dotted path of
// the field where it failed ("" at the top), and whether the input was well-formed JSON of the
// wrong shape rather than malformed text.
struct ReadFailure {
  std::string message;
  std::string path;
  bool data = false;
};

template <class T>
std::expected<T, ReadFailure> read_detailed(std::string_view text) {
  TextReader reader(text);
  auto out = Codec<T>::read(reader);
  Status end = out ? reader.finish() : Status();
  if (out && end) return std::move(*out);
  return std::unexpected(ReadFailure{out ? end.error() : out.error(), reader.path(),
                                     reader.failed_on_data()});
}

// Reads T from a value tree (messages carry no position).
template <class T>
Result<T> from_value(const Value& value) {
  ValueReader reader(value);
  return Codec<T>::read(reader);
}

template <class T>
  requires detail::HasRecord<T>
void write_to(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// A record as compact text, fields in declared order.
template <class T>
  requires detail::HasRecord<T>
std::string write(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
  requires detail::HasRecord<T>
std::string write_pretty(const T& value) {
  Writer w(true);
  Codec<T>::write(w, value);
  return w.take();
}

// A record (or list of records) as a value tree, keys sorted, as HTTP and MCP answers carry it.
template <class T>
Value to_value(const T& value) {
  return Codec<T>::to_value(value);
}

}  // namespace tq::json
