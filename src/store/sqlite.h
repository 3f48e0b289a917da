#pragma once

// A small RAII layer over SQLite's C API: one connection, prepared statements bound by number
// (?1, ?2, ...), and strict column reading whose errors name the column.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tq::sqlite {

class Statement;

class Connection {
 public:
  // Opens with the given SQLITE_OPEN_* flags.
  static Result<Connection> open(const std::filesystem::path& file, int flags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Status set_busy_timeout(int ms);
  // Runs a batch of statements without parameters.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True while an explicit transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  std::string last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding never fails on its own: the first bind error is kept and reported by the next step.
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::uint64_t value);  // the same 64 bits, as SQLite's signed integer
  Statement& bind(int index, std::uint32_t value) { return bind(index, std::int64_t{value}); }
  Statement& bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Statement& bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  Statement& bind(int index, double value);
  Statement& bind(int index, float value) { return bind(index, static_cast<double>(value)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // Advances one row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps a statement that returns no rows to its end.
  Status run();

  // Strict column readers. A NULL in a required column, a value of another storage class or
  // text that is not valid UTF-8 is an error naming the column.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<std::int64_t> i64(int col) const;
  Result<std::optional<std::int64_t>> opt_i64(int col) const;
  // The stored 64 bits taken over as an unsigned value.
  Result<std::uint64_t> u64(int col) const;
  Result<std::optional<std::uint64_t>> opt_u64(int col) const;
  // Negative stored values read as 0.
  Result<std::uint64_t> u64_at_least_zero(int col) const;
  // Range-checked narrow integers.
  Result<std::uint32_t> u32(int col) const;
  Result<std::optional<std::uint16_t>> opt_u16(int col) const;
  // Non-zero is true.
  Result<bool> boolean(int col) const;
  Result<std::optional<bool>> opt_boolean(int col) const;
  // Integer or real.
  Result<double> f64(int col) const;
  Result<std::optional<double>> opt_f64(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status expect(int col, int type, const char* want) const;
  std::string column_error(int col, std::string_view what) const;
  bool is_null(int col) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::optional<std::string> bind_error_;
};

// An explicit "BEGIN IMMEDIATE" transaction: anything but a successful commit rolls back.
class ImmediateTransaction {
 public:
  static Result<ImmediateTransaction> begin(Connection& conn);
  ImmediateTransaction(ImmediateTransaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ~ImmediateTransaction();

  Status commit();

 private:
  explicit ImmediateTransaction(Connection& conn) : conn_(&conn) {}
  void rollback_if_open();
  Connection* conn_;
};

}  // namespace tq::sqlite
