/*
 * Wraps SQLite's C API so that failures come back as Result or Status values carrying SQLite's
 * message. A Connection prepares Statements; each is bound, stepped, and read column by column
 * while step() has a row ready. Bind errors wait inside the Statement until step() reports them,
 * which lets binds be chained. Readers check a value's stored type before taking it, so SQLite's
 * silent conversions do not hide bad data. An ImmediateTransaction keeps a pointer to its
 * Connection, which must therefore neither move nor die before the transaction ends.
 */
#include "store/sqlite.h"

#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

namespace tq::sqlite {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // Bounds for the second byte only. Some lead bytes narrow them: E0 9F would be an overlong
    // form, ED A0 a surrogate, F0 8F overlong again, and F4 90 past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2; a stray
    // continuation byte ends in the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A character cut off by the end of the text is refused before its missing bytes are read.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message belongs to that
    // handle, so it is copied before the close; without a handle the result code supplies the
    // text.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 puts off the real close until the last statement is finalized, so a
    // Statement that outlives its Connection can still be destroyed.
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Status Connection::set_busy_timeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return fail(last_error());
  return {};
}

Status Connection::exec(std::string_view sql) {
  char* err = nullptr;
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  // The batch stops at its first failing statement; those before it keep their effect unless a
  // transaction around them is rolled back.
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : last_error();
    sqlite3_free(err);
    return fail(std::move(message));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled, and any text after it is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return fail(last_error());
  }
  return Statement(db_, stmt);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Asked of SQLite rather than tracked in a flag, because some errors make SQLite roll back by
// itself.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Connection::last_error() const { return db_ ? sqlite3_errmsg(db_) : "database is not open"; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), bind_error_(std::move(other.bind_error_)) {
  // Clearing stmt_ is enough, as db_ is borrowed for error messages and never closed here.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    bind_error_ = std::move(other.bind_error_);
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// The message is copied at once because a later call on the connection may replace it; only the
// first failure is kept.
#define TQ_SQLITE_BIND(call)                                               \
  do {                                                                     \
    if ((call) != SQLITE_OK && !bind_error_) bind_error_ = sqlite3_errmsg(db_); \
  } while (0)

Statement& Statement::bind(int index, std::nullopt_t) {
  TQ_SQLITE_BIND(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  TQ_SQLITE_BIND(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::uint64_t value) {
  // Values above the signed maximum are stored as negatives, so 2^64-1 becomes -1 and u64() turns
  // it back. SQL comparisons and ordering see the negative number.
  return bind(index, static_cast<std::int64_t>(value));
}

Statement& Statement::bind(int index, double value) {
  TQ_SQLITE_BIND(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller's text may be a
  // temporary.
  TQ_SQLITE_BIND(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
  return *this;
}

#undef TQ_SQLITE_BIND

Result<bool> Statement::step() {
  // A failed bind stops the statement before SQLite runs it, and since the error is not cleared,
  // each later step fails too.
  if (bind_error_) return fail(*bind_error_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
  // Rows that do come back are stepped over unread; an error leaves through TQ_TRY.
  while (TQ_TRY(step())) {
  }
  return {};
}

// Columns count from 0, whereas bind parameters count from 1.
std::string Statement::column_error(int col, std::string_view what) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return fmt::format("column `{}` (index {}): {}", name ? name : "?", col, what);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Status Statement::expect(int col, int type, const char* want) const {
  // The type must be read before the value, because a converting read can leave SQLite's answer
  // about the type undefined.
  int actual = sqlite3_column_type(stmt_, col);
  if (actual != type) {
    return fail(column_error(col, fmt::format("expected {}, found {}", want, type_name(actual))));
  }
  return {};
}

Result<std::string> Statement::text(int col) const {
  TQ_CHECK(expect(col, SQLITE_TEXT, "text"));
  auto* p = sqlite3_column_text(stmt_, col);
  // The length is asked for after the text, so it counts the UTF-8 bytes, and embedded NULs are
  // kept. SQLite owns the buffer only until the next step, hence the copy below.
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  if (!valid_utf8(p, n)) return fail(column_error(col, "text is not valid UTF-8"));
  return std::string(reinterpret_cast<const char*>(p), n);
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  // Only NULL becomes an empty optional; a value of another type is still an error.
  if (is_null(col)) return std::nullopt;
  return TQ_TRY(text(col));
}

Result<std::int64_t> Statement::i64(int col) const {
  TQ_CHECK(expect(col, SQLITE_INTEGER, "integer"));
  return sqlite3_column_int64(stmt_, col);
}

Result<std::optional<std::int64_t>> Statement::opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return TQ_TRY(i64(col));
}

Result<std::uint64_t> Statement::u64(int col) const {
  return static_cast<std::uint64_t>(TQ_TRY(i64(col)));
}

Result<std::optional<std::uint64_t>> Statement::opt_u64(int col) const {
  if (is_null(col)) return std::nullopt;
  return TQ_TRY(u64(col));
}

Result<std::uint64_t> Statement::u64_at_least_zero(int col) const {
  std::int64_t v = TQ_TRY(i64(col));
  // Unlike u64(), a stored -1 gives 0 here, not 18446744073709551615.
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

Result<std::uint32_t> Statement::u32(int col) const {
  std::int64_t v = TQ_TRY(i64(col));
  // 4294967295 passes and 4294967296 fails, rather than wrapping to 0.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(column_error(col, fmt::format("{} is out of range for u32", v)));
  }
  return static_cast<std::uint32_t>(v);
}

Result<std::optional<std::uint16_t>> Statement::opt_u16(int col) const {
  if (is_null(col)) return std::nullopt;
  std::int64_t v = TQ_TRY(i64(col));
  if (v < 0 || v > std::numeric_limits<std::uint16_t>::max()) {
    return fail(column_error(col, fmt::format("{} is out of range for u16", v)));
  }
  return static_cast<std::uint16_t>(v);
}

Result<bool> Statement::boolean(int col) const { return TQ_TRY(i64(col)) != 0; }

Result<std::optional<bool>> Statement::opt_boolean(int col) const {
  if (is_null(col)) return std::nullopt;
  return TQ_TRY(boolean(col));
}

Result<double> Statement::f64(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  // A whole number may be stored as an integer, so 3 reads as 3.0; text and NULL are refused.
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return sqlite3_column_double(stmt_, col);
  return fail(column_error(col, fmt::format("expected real, found {}", type_name(type))));
}

Result<std::optional<double>> Statement::opt_f64(int col) const {
  if (is_null(col)) return std::nullopt;
  return TQ_TRY(f64(col));
}

// ---- ImmediateTransaction ----

Result<ImmediateTransaction> ImmediateTransaction::begin(Connection& conn) {
  // IMMEDIATE claims the write lock now, so a competing writer shows up here and not at the first
  // write. Inside an open transaction BEGIN fails and no object is made, leaving the outer one
  // alone.
  TQ_CHECK(conn.exec("BEGIN IMMEDIATE"));
  return ImmediateTransaction(conn);
}

ImmediateTransaction::~ImmediateTransaction() { rollback_if_open(); }

void ImmediateTransaction::rollback_if_open() {
  // SQLite may already have ended the transaction, and ROLLBACK would then be an error. Clearing
  // conn_ makes a second call, such as the destructor's after commit(), do nothing.
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

Status ImmediateTransaction::commit() {
  // Reached on a second commit or on a moved-from object.
  if (!conn_) return fail("transaction is no longer open");
  auto done = conn_->exec("COMMIT");
  // A failed commit may leave the transaction open; it is rolled back and the commit's error kept.
  rollback_if_open();
  return done;
}

}  // namespace tq::sqlite
