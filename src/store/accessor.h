#pragma once

// Shared steps of the store's accessors. Internal to the store.

#include <algorithm>
#include <optional>
#include <string>
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "store/sqlite.h"

namespace tq::db::detail {

// List limits: 0 reads one row, anything above the accessor's maximum reads the maximum.
inline std::int64_t clamp_limit(std::uint32_t limit, std::uint32_t max) {
  return std::clamp<std::uint32_t>(limit, 1, max);
}

// Reads the columns of one row into a record; the first column that fails to convert is kept
// and reported by status(), later columns then read as empty values.
class RowReader {
 public:
  explicit RowReader(const sqlite::Statement& stmt) : stmt_(stmt) {}

  std::string text(int col) { return take(stmt_.text(col)); }
  std::optional<std::string> opt_text(int col) { return take(stmt_.opt_text(col)); }
  std::int64_t i64(int col) { return take(stmt_.i64(col)); }
  std::uint64_t u64(int col) { return take(stmt_.u64(col)); }
  std::optional<std::uint64_t> opt_u64(int col) { return take(stmt_.opt_u64(col)); }
  std::uint64_t u64_at_least_zero(int col) { return take(stmt_.u64_at_least_zero(col)); }
  std::uint32_t u32(int col) { return take(stmt_.u32(col)); }
  std::optional<std::uint16_t> opt_u16(int col) { return take(stmt_.opt_u16(col)); }
  bool boolean(int col) { return take(stmt_.boolean(col)); }
  std::optional<bool> opt_boolean(int col) { return take(stmt_.opt_boolean(col)); }
  double f64(int col) { return take(stmt_.f64(col)); }
  std::optional<double> opt_f64(int col) { return take(stmt_.opt_f64(col)); }

  Status status() const {
    if (error_) return fail(*error_);
    return {};
  }

  // The record when every column converted, else the first error.
  template <class Row>
  Result<Row> finish(Row row) const {
    TQ_CHECK(status());
    return row;
  }

 private:
  template <class T>
  T take(Result<T> value) {
    if (!value) {
      if (!error_) error_ = std::move(value.error());
      return T{};
    }
    return std::move(*value);
  }

  const sqlite::Statement& stmt_;
  std::optional<std::string> error_;
};

// Reads every row of a statement; the first row that fails to convert fails the whole list.
// `expected` is the list's limit where it has one: rows are large, and growing the vector row by
// row costs more than reading them.
template <class Row, class Read>
Result<std::vector<Row>> read_rows(sqlite::Statement& stmt, Read read, std::size_t expected = 0) {
  std::vector<Row> rows;
  rows.reserve(expected);
  while (TQ_TRY(stmt.step())) {
    RowReader reader(stmt);
    Row row = read(reader);
    TQ_CHECK(reader.status());
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tq::db::detail
