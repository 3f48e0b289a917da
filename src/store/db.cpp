#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/time.h"
#include "store/schema.h"

namespace tq {

namespace db {

std::string now_iso() { return time::iso_seconds(time::now()); }

}  // namespace db

namespace {

// The database and its -wal and -shm files hold private data: owner-only. SQLite gives the
// journal files the mode of the database file, so creating that one 0600 covers new files; files
// left by an older run are tightened as well. Modes are set by path, never through an open and
// close of the file: on Linux closing any descriptor of the database drops the process's SQLite
// locks, and another connection that then closes believes it is the last one and deletes the
// live -wal and -shm files.
Status chmod_private(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT ? Status() : fail(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail(std::strerror(ELOOP));
  if ((st.st_mode & 07777) != 0600 && ::chmod(file.c_str(), 0600) != 0) return fail(std::strerror(errno));
  return {};
}

Status secure_database_files(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path each = file;
    each += suffix;
    TQ_CHECK(chmod_private(each));
  }
  return {};
}

constexpr const char* kSettingUpsert =
    "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

Status sync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::strerror(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? Status() : fail(std::strerror(err));
}

void remove_with_journals(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path each = file;
    each += suffix;
    ::unlink(each.c_str());
  }
}

// A new database is built whole under a temporary name, owner-only, and renamed into place once
// it is on disk. Nothing else can see the file while it is built, so the schema is written
// without syncs and the first start pays for two instead of one per journal step; a crash
// part-way leaves no half-made database under the real name. Only here, before any connection
// holds the real file, are files of the database opened outside SQLite. True when the file now
// under the real name is the one built here (not one that appeared meanwhile).
Result<bool> build_database(const std::filesystem::path& file, std::span<const Db::Setting> first_settings) {
  std::filesystem::path temp = file;
  temp += ".new";
  remove_with_journals(temp);  // left by a first start that was cut short
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  ::close(fd);
  auto built = [&]() -> Result<bool> {
    {
      auto conn = TQ_TRY(sqlite::Connection::open(temp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
      // No journal either: a failed build is thrown away whole, and the pages are written once.
      TQ_CHECK(conn.exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF"));
      auto tx = TQ_TRY(sqlite::ImmediateTransaction::begin(conn));
      TQ_CHECK(db::apply_schema(conn, db::FileAge::empty));
      for (const auto& [key, value] : first_settings) {
        auto stmt = TQ_TRY(conn.prepare(kSettingUpsert));
        stmt.bind(1, key).bind(2, value);
        TQ_CHECK(stmt.run());
      }
      TQ_CHECK(tx.commit());
      // The file's own header says WAL from here on, for every connection that opens it.
      auto stmt = TQ_TRY(conn.prepare("PRAGMA journal_mode=WAL"));
      if (!TQ_TRY(stmt.step())) return fail("PRAGMA journal_mode=WAL returned no row");
      if (auto mode = stmt.text(0); !mode || *mode != "wal") return fail("the new database did not take WAL mode");
    }  // closed
    TQ_CHECK(sync_path(temp, O_RDONLY));
    // Never over a database that appeared meanwhile.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return false;
      return fail(std::strerror(errno));
    }
    TQ_CHECK(sync_path(file.parent_path(), O_RDONLY | O_DIRECTORY));
    return true;
  }();
  remove_with_journals(temp);
  return built;
}

}  // namespace

Result<std::shared_ptr<Db>> Db::open(const std::filesystem::path& app_data_dir,
                                     std::span<const Setting> first_settings) {
  // Missing parents are made owner-only too, whatever the umask.
  TQ_CHECK(files::ensure_private_dir(app_data_dir));

  const auto file = app_data_dir / "tarnquiver.db";
  struct stat st {};
  bool built = false;
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(std::strerror(errno));
    built = TQ_TRY(build_database(file, first_settings));
  } else if (S_ISLNK(st.st_mode)) {
    return fail(fmt::format("{}: is a symbolic link", file.string()));
  } else if (!S_ISREG(st.st_mode)) {
    // A FIFO there would hold the start forever.
    return fail(fmt::format("{}: not a regular file", file.string()));
  }
  TQ_CHECK(secure_database_files(file));
  auto conn = TQ_TRY(sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                        SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));
  TQ_CHECK(conn.set_busy_timeout(5000));
  {
    auto stmt = TQ_TRY(conn.prepare("PRAGMA journal_mode=WAL"));
    if (!TQ_TRY(stmt.step())) return fail("PRAGMA journal_mode=WAL returned no row");
  }
  if (!built) {
    // The schema and every migration land together or not at all: a failure part-way leaves the
    // file as it was. A file built just now holds this version's schema already.
    auto tx = TQ_TRY(sqlite::ImmediateTransaction::begin(conn));
    TQ_CHECK(db::apply_schema(conn));
    TQ_CHECK(tx.commit());
  }
  TQ_CHECK(secure_database_files(file));
  return std::shared_ptr<Db>(new Db(app_data_dir, std::move(conn)));
}

Db::Locked Db::conn() { return Locked{std::unique_lock(conn_mutex_), conn_}; }

namespace {
// Idle read connections kept for the next listing; more readers at once open their own.
constexpr std::size_t kIdleReaders = 8;
}  // namespace

Result<Db::Reading> Db::reading() {
  {
    std::lock_guard lock(readers_mutex_);
    if (!readers_.empty()) {
      sqlite::Connection conn = std::move(readers_.back());
      readers_.pop_back();
      return Reading(this, std::move(conn));
    }
  }
  auto conn = TQ_TRY(sqlite::Connection::open(data_dir_ / "tarnquiver.db",
                                              SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));
  TQ_CHECK(conn.set_busy_timeout(5000));
  return Reading(this, std::move(conn));
}

Db::Reading::~Reading() {
  if (!db_) return;
  std::lock_guard lock(db_->readers_mutex_);
  if (db_->readers_.size() < kIdleReaders) db_->readers_.push_back(std::move(conn_));
}

// ---- settings ----

std::optional<std::string> Db::setting_get(std::string_view key) {
  auto [lock, conn] = this->conn();
  auto stmt = conn.prepare("SELECT value FROM settings WHERE key=?1");
  if (!stmt) return std::nullopt;
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->text(0);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Status Db::setting_set(std::string_view key, std::string_view value) {
  auto [lock, conn] = this->conn();
  auto stmt = TQ_TRY(conn.prepare(kSettingUpsert));
  stmt.bind(1, key).bind(2, value);
  return stmt.run();
}

}  // namespace tq
