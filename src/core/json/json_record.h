#pragma once

// Typed records and enums over the JSON reader and writer of core/json.h: one field table per
// record gives its text reader, value reader, writer and value form. See core/json.h for how a
// record is declared.

#include <algorithm>
#include <array>
#include <bit>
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

#include "core/json/json.h"

namespace tq::json {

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
  return Field<R, M>{key, member, false, std::nullopt};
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
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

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

// The enum value of a name, or "unknown variant `x`, expected `a` or `b`" ("expected `a`" for
// one variant, "expected one of `a`, `b`, `c`" for three or more).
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
  static void write_value(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Reader& r) { return r.read_string(); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void write_value(Writer& w, const std::string& v) { w.string(v); }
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
  static void write_value(Writer& w, T v) { write(w, v); }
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
  static void write_value(Writer& w, double v) { w.number(v); }  // non-finite: null, as in a tree
  static Value to_value(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }
};

template <>
struct Codec<float> {
  static Result<float> read(Reader& r) { return static_cast<float>(TQ_TRY(r.read_float("f32"))); }
  static void write(Writer& w, float v) { w.number_f32(v); }
  // In a tree an f32 is the f64 of its shortest text, and is written as that f64.
  static void write_value(Writer& w, float v) {
    if (std::isfinite(v)) {
      w.number_widened_f32(v);
    } else {
      w.null();
    }
  }
  static Value to_value(float v) { return std::isfinite(v) ? Value(widen_f32(v)) : Value(nullptr); }
};

template <>
struct Codec<Value> {
  static Result<Value> read(Reader& r) { return r.read_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static void write_value(Writer& w, const Value& v) { w.value(v); }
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
  static void write_value(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write_value(w, *v);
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
  static void write_value(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<T>::write_value(w, item);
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
  static void write_value(Writer& w, E v) { w.string(name_of(v)); }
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
          return r.data_error(fmt::format("invalid length {}, expected {} with {} element{}",
                                          position, table.expected, count,
                                          count == 1 ? "" : "s"));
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
          if (seen[index]) {
            r.settle_record_fault();
            return r.data_error(fmt::format("duplicate field `{}`", f.key));
          }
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
    w.begin_object();
    each_written(v, [&](std::string_view key, const auto& member) {
      w.key(key);
      Codec<std::decay_t<decltype(member)>>::write(w, member);
    });
    w.end_object();
  }

  // What writing to_value(v) gives: keys in ascending byte order at every depth.
  static void write_value(Writer& w, const T& v) {
    static const auto order = sorted_order();
    w.begin_object();
    for (std::size_t wanted : order) {
      each_written_indexed(v, [&](std::size_t i, std::string_view key, const auto& member) {
        if (i != wanted) return;
        w.key(key);
        Codec<std::decay_t<decltype(member)>>::write_value(w, member);
      });
    }
    w.end_object();
  }

  static Value to_value(const T& v) {
    Value out = Value::object();
    each_written(v, [&](std::string_view key, const auto& member) {
      out[std::string(key)] = Codec<std::decay_t<decltype(member)>>::to_value(member);
    });
    return out;
  }

 private:
  // Field positions ordered by key, byte by byte, as a generic map orders its members.
  static auto sorted_order() {
    const auto& fields = detail::table_of<T>().fields;
    constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    std::array<std::string_view, count> keys{};
    std::size_t i = 0;
    std::apply([&](const auto&... fs) { ((keys[i++] = fs.key), ...); }, fields);
    std::array<std::size_t, count> order{};
    for (std::size_t k = 0; k < count; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
  }

  // Calls fn(position, key, member) for each field that is written, in declared order.
  template <class F>
  static void each_written_indexed(const T& v, F&& fn) {
    std::size_t position = 0;
    std::apply(
        [&](const auto&... fs) {
          (
              [&](const auto& f) {
                const std::size_t i = position++;
                using M = std::decay_t<decltype(v.*f.member)>;
                if constexpr (detail::IsOptional<M>::value) {
                  if (f.omitted && !(v.*f.member)) return;
                }
                fn(i, f.key, v.*f.member);
              }(fs),
              ...);
        },
        detail::table_of<T>().fields);
  }

  // Calls fn(key, member) for each field that is written, in declared order.
  template <class F>
  static void each_written(const T& v, F&& fn) {
    std::apply(
        [&](const auto&... fs) {
          (
              [&](const auto& f) {
                using M = std::decay_t<decltype(v.*f.member)>;
                if constexpr (detail::IsOptional<M>::value) {
                  if (f.omitted && !(v.*f.member)) return;
                }
                fn(f.key, v.*f.member);
              }(fs),
              ...);
        },
        detail::table_of<T>().fields);
  }
};

// Whether two values are written as the same text: records field by field through their tables,
// numbers in floating point bit for bit (0.0 and -0.0 are equal, but written apart).
template <class T>
bool same_written(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    static_assert(sizeof(T) == sizeof(Bits));
    return std::bit_cast<Bits>(a) == std::bit_cast<Bits>(b);
  } else if constexpr (detail::IsOptional<T>::value) {
    return a.has_value() == b.has_value() && (!a || same_written(*a, *b));
  } else if constexpr (detail::IsVector<T>::value) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return same_written(x, y); });
  } else if constexpr (detail::HasRecord<T>) {
    return std::apply([&](const auto&... fs) { return (same_written(a.*fs.member, b.*fs.member) && ...); },
                      detail::table_of<T>().fields);
  } else {
    return a == b;
  }
}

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

// Appends any record, list, optional or value to a streaming writer.
template <class T>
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

// The text of write(to_value(value)) without building the tree: keys sorted at every depth and
// numbers in their tree forms.
template <class T>
std::string write_as_value(const T& value) {
  Writer w;
  Codec<T>::write_value(w, value);
  return w.take();
}

// A record (or list of records) as a value tree, keys sorted, as HTTP and MCP answers carry it.
template <class T>
Value to_value(const T& value) {
  return Codec<T>::to_value(value);
}

}  // namespace tq::json
