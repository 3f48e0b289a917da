// tarnquiver-explore-query: runs one read-only statement against one explore database and writes
// its JSON answer to standard output. The application starts one per query, because SQLite
// cannot be interrupted inside one long function call: killing this process when its caller goes
// always ends the work and gives back its locks and its memory. It also holds its own limits
// (address space, SQLite's heap, temporary files), so no statement can take more than its share.
//
//   tarnquiver-explore-query <explore folder> <database file name> <parent pid>
//
// Standard input: the statement, its parameters and its limits (read_request). Exit 0: standard output
// holds the answer. Exit 1: standard error holds the message the caller answers with. Exit 3: the
// query gave way at the total of temporary disk, and the caller starts it over (temp_ledger.h).
//
// The database is opened once, here, below its folder without following any link and without
// waiting on a FIFO; it must be a regular file with a single link (a hard link could make another
// program's database pass for an explore database). SQLite is then handed that very descriptor:
// its open of the main file is answered with it, so what was checked is what is read.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "traces/temp_ledger.h"

namespace {

namespace fs = std::filesystem;

// What one statement may take. The answer cap is the one the caller documents; SQLite's heap and
// its temporary files are bounded by the request (read_request). A value may be as large as
// SQLite's heap can hold: only what the answer carries is capped.
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;
constexpr rlim_t kOpenFiles = 1024;
// Each DISTINCT aggregate, sort and group may keep a temporary file open, so a statement with
// many of them keeps many; their bytes are what is bounded (temp_limit). This only keeps the
// worker's descriptors for what else it opens.
constexpr int kMaxTempFiles = 960;
constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;
// Output is handed on in pieces of about a pipe's buffer, so the answer is never held whole here
// and the piece's buffer stays small enough to be reused instead of mapped afresh each time.
constexpr std::size_t kFlushBytes = std::size_t{64} << 10;
constexpr std::string_view kAnswerTooLarge = "the answer is larger than 64 MiB";

// Exit status 3: the query gave way at the total of temporary disk (temp_ledger.h). Its files go
// with the process; the caller starts it over.
constexpr int kGaveWay = 3;

[[noreturn]] void fail_with(std::string_view message, int status = 1) {
  std::string line(message);
  line += '\n';
  std::size_t at = 0;
  while (at < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  std::_Exit(status);
}

void write_out(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);  // the caller is gone
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  const struct rlimit limit { soft, hard };
  ::setrlimit(resource, &limit);
}

// "30 s", "0.25 s".
std::string seconds(long long ms) {
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} s", static_cast<double>(ms) / 1000.0);
}

// ---------------------------------------------------------------------------------------------
// The one file SQLite may use as the database

struct MainFile {
  std::string path;  // as SQLite names it: the folder as the system resolves it, and the name
  int fd = -1;       // handed to SQLite at its first open of `path`
  bool handed = false;
};
MainFile main_file;

sqlite3_syscall_ptr system_open = nullptr;

// Why a file beside the database was refused ("scan.sqlite-wal is a symbolic link"), for the
// message: SQLite itself only says that it could not open the database.
std::string side_refusal;

// Temporary files: SQLite's sorts, groups and DISTINCT spill to them instead of holding
// everything in its heap. Each is a file without a name in the temporary folder (it vanishes
// with the worker, however the worker ends). Together they hold at most `temp_limit` bytes, and
// with every other query's at most `temp_shared_limit`, counted in the counters shared with the
// application (temp_ledger.h) as they grow.
std::string temp_folder;
// Why the folder cannot take a file (it is read-only, say), when that is known up front.
std::string temp_unusable;
long long temp_limit = 0;
long long temp_shared_limit = 0;
tq::explore::temp_ledger::Ledger* temp_ledger = nullptr;
std::optional<std::size_t> temp_mine;  // this query's counter; none: no temporary file may grow
std::map<int, long long> temp_sizes;  // descriptor -> the furthest byte written
long long temp_total = 0;
bool temp_full = false;         // this query's own bound was reached
bool temp_never_fits = false;   // this query alone needed more than every query's together
long long temp_written = 0;     // what it had written then
bool temp_gave_way = false;     // it met the total, or was asked for its space, and is not the keeper
bool temp_uncounted = false;    // no counter was left for this query
bool temp_disk_full = false;    // the folder's file system had no room left
// Why a temporary file could not be made, for the message: SQLite only says it could not open
// a database file.
std::string temp_refusal;

// SQLite's open(), answered here. The main file is the checked descriptor; its journal, WAL and
// shared-memory files are opened without following a link or waiting on a FIFO and must be
// regular files with one link; nothing else may be opened at all.
int checked_open(const char* path, int flags, int mode) {
  const std::string_view name(path ? path : "");
  if (name == main_file.path) {
    if (main_file.handed) {
      errno = EACCES;
      return -1;
    }
    main_file.handed = true;
    return main_file.fd;
  }
  const auto open = reinterpret_cast<int (*)(const char*, int, int)>(system_open);
  if (!temp_folder.empty() && name.starts_with(temp_folder + "/") && (flags & O_CREAT) && (flags & O_EXCL)) {
    // A temporary file SQLite asks for by a fresh name: given one that has no name at all.
    if (static_cast<int>(temp_sizes.size()) >= kMaxTempFiles) {
      if (temp_refusal.empty()) {
        temp_refusal = fmt::format("the query's sorts and groups need more than the {} temporary files a query may "
                                   "have open at once (fewer DISTINCT aggregates, sorts or groups in one statement)",
                                   kMaxTempFiles);
      }
      errno = EMFILE;
      return -1;
    }
    const int fd = open(temp_folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp_sizes[fd] = 0;
    } else if (temp_refusal.empty()) {
      const int error = errno;
      temp_refusal = fmt::format("the query's sorts and groups cannot make a temporary file in {}: {} (TMPDIR names "
                                 "the folder)", temp_folder, std::strerror(error));
      errno = error;
    }
    return fd;
  }
  if (!temp_folder.empty() && (flags & O_CREAT) && (flags & O_EXCL) && !name.starts_with(main_file.path)) {
    // SQLite passes over a temporary folder it cannot write to and asks for another: the files
    // go only where TMPDIR says, so the reason is given instead.
    if (temp_refusal.empty()) {
      temp_refusal = fmt::format("the query's sorts and groups cannot make a temporary file in {}: {} (TMPDIR names "
                                 "the folder)", temp_folder, temp_unusable.empty() ? "it is not writable" : temp_unusable);
    }
    errno = EACCES;
    return -1;
  }
  std::string_view suffix;
  for (std::string_view s : {"-journal", "-wal", "-shm"}) {
    if (name.size() == main_file.path.size() + s.size() && name.starts_with(main_file.path) && name.ends_with(s)) {
      suffix = s;
    }
  }
  if (suffix.empty()) {
    errno = EACCES;
    return -1;
  }
  const std::string shown = fs::path(main_file.path).filename().string() + std::string(suffix);
  auto refuse = [&shown](int fd, std::string_view why) {
    if (fd >= 0) ::close(fd);
    if (side_refusal.empty()) side_refusal = fmt::format("{} {}; a file beside the database must be a regular file of its own", shown, why);
    errno = EACCES;
    return -1;
  };
  const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return refuse(-1, "is a symbolic link");
    if (error == EISDIR) return refuse(-1, "is a folder");
    if (error == ENXIO) return refuse(-1, "is a FIFO or a socket");
    errno = error;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(fd, "cannot be examined");
  if (S_ISDIR(st.st_mode)) return refuse(fd, "is a folder");
  if (S_ISFIFO(st.st_mode)) return refuse(fd, "is a FIFO");
  if (!S_ISREG(st.st_mode)) return refuse(fd, "is not a regular file");
  if (st.st_nlink > 1) return refuse(fd, "has more than one link (a hard link is refused)");
  return fd;
}

// SQLite's writes, counted for its temporary files: one that would take them past a bound fails
// as a full disk would, which SQLite reports as such. The count is raised before a write and
// lowered again when the write fails, so it holds what was really written.
sqlite3_syscall_ptr system_write = nullptr, system_pwrite = nullptr, system_pwrite64 = nullptr;
sqlite3_syscall_ptr system_ftruncate = nullptr, system_close = nullptr;

// The size a temporary file has been counted at; -1 for any other file.
long long temp_size(int fd) {
  const auto it = temp_sizes.find(fd);
  return it == temp_sizes.end() ? -1 : it->second;
}

// Counts a temporary file at `size`, smaller or larger than before.
void temp_settle(int fd, long long size) {
  const auto it = temp_sizes.find(fd);
  if (it == temp_sizes.end()) return;
  temp_total += size - it->second;
  it->second = size;
  if (temp_mine) temp_ledger->held[*temp_mine].store(static_cast<std::uint64_t>(temp_total));
}

// Whether the keeper asks this query for its space back; it then gives way.
bool asked_to_give_way() {
  if (!temp_mine || temp_gave_way) return temp_gave_way;
  temp_gave_way = tq::explore::temp_ledger::asked(*temp_ledger, *temp_mine, static_cast<std::uint64_t>(temp_total));
  return temp_gave_way;
}

bool temp_grow(int fd, long long end) {
  const long long size = temp_size(fd);
  if (size < 0 || end <= size) return true;
  const long long total = temp_total - size + end;
  errno = ENOSPC;
  if (total > temp_limit) {
    temp_full = true;
    return false;
  }
  if (!temp_mine) {
    temp_uncounted = true;
    return false;
  }
  // More than every query may hold together could never be written, however long it waited.
  if (total > temp_shared_limit) {
    temp_never_fits = true;
    temp_written = temp_total;
    return false;
  }
  if (asked_to_give_way()) return false;
  namespace ledger = tq::explore::temp_ledger;
  for (;;) {
    switch (ledger::grow(*temp_ledger, *temp_mine, static_cast<std::uint64_t>(total),
                         static_cast<std::uint64_t>(temp_shared_limit))) {
      case ledger::Growth::fits:
        temp_settle(fd, end);
        return true;
      case ledger::Growth::give_way:
        temp_ledger->held[*temp_mine].store(static_cast<std::uint64_t>(temp_total));
        temp_gave_way = true;
        errno = ENOSPC;
        return false;
      case ledger::Growth::asked_others:
        // The others give way at their next write or step; their space comes back as their
        // workers end. The keeper waits for it as long as its caller does.
        ::usleep(5'000);
    }
  }
}

// A temporary file's write that the disk itself refused for want of room (a full tmpfs), which
// SQLite does not always report as a full disk.
template <class T>
T noting_full_disk(int fd, T result) {
  if (result < 0 && (errno == ENOSPC || errno == EDQUOT) && temp_sizes.contains(fd)) temp_disk_full = true;
  return result;
}

// Runs `write` once the file may grow to `end`; a failed write gives the room back.
template <class Write>
auto counted(int fd, long long end, Write write) -> decltype(write()) {
  const long long before = temp_size(fd);
  if (!temp_grow(fd, end)) return -1;
  const auto result = noting_full_disk(fd, write());
  if (result < 0 && before >= 0 && temp_size(fd) != before) {
    const int error = errno;
    temp_settle(fd, before);
    errno = error;
  }
  return result;
}

ssize_t counted_write(int fd, const void* buf, size_t n) {
  const auto write = [&] { return reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(system_write)(fd, buf, n); };
  if (!temp_sizes.contains(fd)) return write();
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  return counted(fd, at < 0 ? 0 : static_cast<long long>(at) + static_cast<long long>(n), write);
}

ssize_t counted_pwrite(int fd, const void* buf, size_t n, off_t at) {
  return counted(fd, static_cast<long long>(at) + static_cast<long long>(n), [&] {
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(system_pwrite)(fd, buf, n, at);
  });
}

ssize_t counted_pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  return counted(fd, static_cast<long long>(at) + static_cast<long long>(n), [&] {
    return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off64_t)>(system_pwrite64)(fd, buf, n, at);
  });
}

int counted_ftruncate(int fd, off_t size) {
  const long long before = temp_size(fd);
  const int result = counted(fd, static_cast<long long>(size), [&] {
    return reinterpret_cast<int (*)(int, off_t)>(system_ftruncate)(fd, size);
  });
  // A file cut shorter gives its room back.
  if (result == 0 && size < before) temp_settle(fd, static_cast<long long>(size));
  return result;
}

int counted_close(int fd) {
  if (temp_sizes.contains(fd)) {
    temp_settle(fd, 0);
    temp_sizes.erase(fd);
  }
  return reinterpret_cast<int (*)(int)>(system_close)(fd);
}

// The count shared with the application, handed over as descriptor 3, and this query's counter.
void map_ledger(std::optional<std::size_t> slot) {
  namespace ledger = tq::explore::temp_ledger;
  struct stat st {};
  if (::fstat(ledger::kFd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != ledger::kBytes) {
    fail_with("query: the query worker was not handed the count of temporary disk (its descriptor 3)");
  }
  void* mapped = ::mmap(nullptr, ledger::kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, ledger::kFd, 0);
  if (mapped == MAP_FAILED) fail_with(fmt::format("query: the count of temporary disk: {}", std::strerror(errno)));
  ::close(ledger::kFd);
  temp_ledger = static_cast<ledger::Ledger*>(mapped);
  temp_mine = slot;
}

std::string link_target(int fd) {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Opens `dir`/`name` as described above and leaves its descriptor in main_file. False when the
// file does not exist (the caller answers as for a missing database).
bool open_checked(const fs::path& dir, const std::string& name) {
  const fs::path shown = dir / name;
  auto refuse = [&shown](std::string_view why) { fail_with(fmt::format("open {}: {}", shown.string(), why)); };
  auto root = tq::files::open_root(dir);
  if (!root && root.error().missing()) return false;
  if (!root) refuse(fmt::format("{}: {}", dir.string(), root.error().cause()));
  auto file = tq::files::open_beneath(*root, name);
  if (!file && file.error().missing()) return false;
  if (!file) refuse(file.error().cause());
  if (file->stat().st_nlink != 1) refuse("the file has more than one link (a hard link is refused)");
  const std::string folder = link_target(root->fd());
  const std::string at = link_target(file->fd());
  // The name SQLite gives its journal and WAL files must belong to the file that was checked.
  if (folder.empty() || folder.front() != '/' || at != (folder == "/" ? "" : folder) + "/" + name) {
    refuse("the file was moved while it was opened");
  }
  main_file.path = at;
  main_file.fd = file->release().release();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The statement

struct Request {
  std::string sql;
  std::vector<std::string> params;
  long long busy_ms = 5000;
  std::size_t max_rows = 10000;
  long long heap_bytes = 256LL << 20;
  long long temp_query = 2LL << 30;  // what this query's temporary files may hold
  long long temp_total = 4LL << 30;  // what all the application's queries may hold together
  std::optional<std::size_t> slot;   // this query's counter of temporary disk
};

// The request: a line "busyMs maxRows heapBytes tempQuery tempTotal slot count" (slot:
// a counter's index, or "-" for none), then the statement and each parameter as
// "<length>\n<bytes>". Bytes pass as they are (a statement need not be valid UTF-8).
Request read_request() {
  std::string text;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_with(fmt::format("query: the request could not be read: {}", std::strerror(errno)));
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxRequestBytes) fail_with("query: the request is too large");
  }
  std::string_view rest = text;
  auto number = [&rest](char end) -> unsigned long long {
    const auto stop = rest.find(end);
    if (stop == std::string_view::npos || stop == 0 || stop > 20) fail_with("query: the request is malformed");
    unsigned long long value = 0;
    for (char c : rest.substr(0, stop)) {
      if (c < '0' || c > '9') fail_with("query: the request is malformed");
      value = value * 10 + static_cast<unsigned long long>(c - '0');
    }
    rest.remove_prefix(stop + 1);
    return value;
  };
  auto bytes = [&]() {
    const auto size = number('\n');
    if (size > rest.size()) fail_with("query: the request is malformed");
    std::string out(rest.substr(0, size));
    rest.remove_prefix(size);
    return out;
  };
  Request r;
  r.busy_ms = static_cast<long long>(std::min<unsigned long long>(number(' '), 3600000));
  r.max_rows = static_cast<std::size_t>(number(' '));
  // At least 1 MiB of heap (SQLite needs some to open a database at all), at most 1 GiB less
  // what the worker needs besides.
  r.heap_bytes = static_cast<long long>(std::clamp<unsigned long long>(number(' '), 1ULL << 20, 768ULL << 20));
  r.temp_query = static_cast<long long>(std::min<unsigned long long>(number(' '), 1ULL << 40));
  r.temp_total = static_cast<long long>(std::min<unsigned long long>(number(' '), 1ULL << 40));
  if (rest.starts_with("- ")) {
    rest.remove_prefix(2);
  } else {
    r.slot = static_cast<std::size_t>(number(' '));
    if (*r.slot >= tq::explore::temp_ledger::kSlots) fail_with("query: the request is malformed");
  }
  const auto count = number('\n');
  r.sql = bytes();
  for (unsigned long long i = 0; i < count; ++i) r.params.push_back(bytes());
  if (!rest.empty()) fail_with("query: the request is malformed");
  return r;
}

// The schema pragmas a SELECT may read as table-valued functions (pragma_table_info(...)).
bool is_schema_pragma(const char* name) {
  if (!name) return false;
  static constexpr std::string_view kRead[] = {"table_info",  "table_xinfo",      "table_list",
                                               "index_list",  "index_info",       "index_xinfo",
                                               "foreign_key_list", "collation_list", "function_list"};
  for (auto read : kRead) {
    if (read == name) return true;
  }
  return false;
}

// Reading only: whatever would change a file, attach another one or detach is refused here,
// whatever the statement's first word.
int read_only_authorizer(void*, int action, const char* arg1, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      return is_schema_pragma(arg1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_UPDATE:
      // A pragma function announces its lookup of the schema table as an update of it; nothing
      // can write here anyway (a read-only file, query_only, the defensive flag).
      return arg1 && (std::string_view(arg1) == "sqlite_master" || std::string_view(arg1) == "sqlite_schema")
                 ? SQLITE_OK
                 : SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

// Stops the statement when the keeper asks for its space back.
int between_steps(void*) { return asked_to_give_way() ? 1 : 0; }

std::string mebibytes(long long bytes) {
  if (bytes % (1LL << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{:.2f} MiB", static_cast<double>(bytes) / static_cast<double>(1LL << 20));
}

[[noreturn]] void give_way() {
  fail_with(fmt::format("gave way at the total of temporary disk with {} written", mebibytes(temp_total)), kGaveWay);
}

std::string out_of_heap(const Request& r) {
  return fmt::format("out of memory: the query needs more than the {} of SQLite working memory a query may use "
                     "(sorts and groups spill to temporary files; large values, long lists and wide rows do not: "
                     "select fewer or smaller values)",
                     mebibytes(r.heap_bytes));
}

// SQLite's message for a failed step, made plain where SQLite's own would leave the caller
// guessing.
std::string step_error(sqlite3* db, int rc, const Request& r, const std::string& name) {
  if (!temp_refusal.empty() && ((rc & 0xff) == SQLITE_CANTOPEN || (rc & 0xff) == SQLITE_IOERR)) return temp_refusal;
  if (temp_full) {
    return fmt::format("out of temporary space: the query's sorts and groups need more than the {} of temporary "
                       "files a query may use (sort or group fewer rows, or smaller values)",
                       mebibytes(r.temp_query));
  }
  if (temp_never_fits) {
    return fmt::format("out of temporary space: the queries running at once may hold {} of temporary files together, "
                       "and this one alone, with {} written, needed more (sort or group fewer rows, or smaller values)",
                       mebibytes(r.temp_total), mebibytes(temp_written));
  }
  if (temp_uncounted) {
    return fmt::format("out of temporary space: more than {} queries are running at once, and this one could not "
                       "count its temporary files among theirs (try again when the others have finished)",
                       tq::explore::temp_ledger::kSlots);
  }
  if ((rc & 0xff) == SQLITE_FULL || temp_disk_full) {
    return fmt::format("out of temporary space: the folder for temporary files ({}) is full, and the query's sorts "
                       "and groups need more room than it has left (free some space there, or set TMPDIR to a "
                       "folder with more room)",
                       temp_folder);
  }
  if ((rc & 0xff) == SQLITE_TOOBIG) {
    // SQLite holds a value whole to read any part of it, so no function of it helps.
    return fmt::format("a value the query reads or builds is larger than the {} of SQLite working memory a query may "
                       "use: leave that value out (name the columns you need), or build smaller ones (a group_concat "
                       "over fewer rows)",
                       mebibytes(r.heap_bytes));
  }
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return fmt::format("database is busy: {} stayed locked by another program for {}; try again later", name,
                         seconds(r.busy_ms));
    case SQLITE_NOMEM: return out_of_heap(r);
    default: return sqlite3_errmsg(db);
  }
}

// The bytes the JSON writer gives a text once quoted: 5 more for each control character written
// as \u00XX, 1 more for each two-character escape.
std::size_t quoted_size(std::string_view s) {
  std::size_t size = s.size() + 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

// Writes the answer as the rows come, each text measured before it is written: nothing past the
// cap is ever produced, and at most one cell and one piece of output are held here. The cap
// counts the whole answer, brackets and commas included.
class Answer {
 public:
  void begin() {
    w_.reserve(kFlushBytes + kFlushBytes / 2);
    w_.begin_array();
  }
  // False when even an empty row would take the answer past the cap.
  bool begin_row() {
    w_.begin_object();
    first_cell_ = true;
    stopped_column_ = {};
    return room(2);  // "}]"
  }
  bool end_row() {
    stopped_column_ = {};
    w_.end_object();
    return room(1);  // "]"
  }
  void end() {
    w_.end_array();
    flush();
  }

  // False when the cell would take the answer past the cap (stopped() then says where).
  bool cell(std::string_view name, sqlite3_stmt* stmt, int i) {
    const bool first = std::exchange(first_cell_, false);
    stopped_column_ = name;
    if (sqlite3_column_type(stmt, i) == SQLITE_TEXT) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const std::string_view text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      const std::size_t head = (first ? 0 : 1) + quoted_size(name) + 1;
      // Quoting never shrinks a text, nor does replacing what is not UTF-8.
      if (!room(head + text.size() + 2 + 2)) return stop_at(name, text.size(), 0);
      if (tq::text::is_valid_utf8(text)) {
        // Quoting at most sextuples a text; only a text near the cap is measured exactly.
        if (!room(head + 6 * text.size() + 2)) {
          const auto quoted = quoted_size(text);
          if (!room(head + quoted + 2)) return stop_at(name, text.size(), quoted);
        }
        w_.key(name);
        w_.string(text);
      } else {
        const std::string lossy = tq::text::from_utf8_lossy(text);
        if (const auto quoted = quoted_size(lossy); !room(head + quoted + 2)) return stop_at(name, text.size(), quoted);
        w_.key(name);
        w_.string(lossy);
      }
    } else {
      // A number or null is a few bytes: written, then measured.
      w_.key(name);
      write_small(stmt, i);
      if (!room(2)) return false;
    }
    if (w_.text().size() >= kFlushBytes) flush();
    return true;
  }

  // Where the answer met the cap: the row (from 1), and the column and value that would have
  // passed it. A value that alone passes it gets advice of its own: no LIMIT helps there.
  std::string stopped(std::size_t row) const {
    const std::string column = tq::text::from_utf8_lossy(tq::text::truncate_bytes(stopped_column_, 80));
    const std::string shown = column.size() < stopped_column_.size() ? column + "\u2026" : column;
    if (!stopped_alone_) {
      return fmt::format("{} at row {}{}: select fewer rows or smaller values (a LIMIT, or substr())", kAnswerTooLarge,
                         row, stopped_column_.empty() ? "" : fmt::format(" (column \"{}\")", shown));
    }
    const std::string as_json = stopped_quoted_ > stopped_bytes_
                                    ? fmt::format(" and {} as JSON", mebibytes(static_cast<long long>(stopped_quoted_)))
                                    : "";
    return fmt::format("{}: the value of column \"{}\" in row {} is a text of {}{}, more than an answer may carry; "
                       "select a part of it or its length in its place (substr(x, 1, 1000000) or length(x) for a "
                       "value x, as in length(group_concat(x)))",
                       kAnswerTooLarge, shown, row, mebibytes(static_cast<long long>(stopped_bytes_)), as_json);
  }

 private:
  void write_small(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: w_.number(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); return;
      case SQLITE_FLOAT: {
        const double v = sqlite3_column_double(stmt, i);
        if (std::isfinite(v)) {
          w_.number(v);
        } else {
          w_.null();
        }
        return;
      }
      default: w_.null();
    }
  }
  // Records a text that would take the answer past the cap: `quoted` is its size in the answer
  // when it was measured (0 when its raw size already told).
  bool stop_at(std::string_view name, std::size_t bytes, std::size_t quoted) {
    stopped_bytes_ = bytes;
    stopped_quoted_ = quoted;
    // Alone in an answer: "[{", the name, its colon, the value, "}]".
    stopped_alone_ = 2 + quoted_size(name) + 1 + std::max(bytes + 2, quoted) + 2 > kMaxAnswerBytes;
    return false;
  }
  // Whether `more` bytes still fit after what is written.
  bool room(std::size_t more) const { return written_ + w_.text().size() + more <= kMaxAnswerBytes; }
  void flush() {
    written_ += w_.text().size();
    write_out(w_.text());
    // The writer keeps its place in the document and starts its text again. Moved into a member
    // rather than a local: GCC 12 at -O3 reads the local's move as a copy past its bounds.
    spent_ = w_.take();
    w_.reserve(kFlushBytes + kFlushBytes / 2);
  }

  tq::json::Writer w_;
  std::string spent_;
  std::size_t written_ = 0;
  bool first_cell_ = true;
  std::string_view stopped_column_;  // valid until the next row is read
  std::size_t stopped_bytes_ = 0;
  std::size_t stopped_quoted_ = 0;
  bool stopped_alone_ = false;
};

// Where SQLite's temporary files go: the caller's TMPDIR when it names a folder, else /tmp.
std::string temporary_folder() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') {
    struct stat st {};
    if (::stat(tmp, &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string folder(tmp);
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      return folder;
    }
  }
  return "/tmp";
}

void run(const fs::path& dir, const std::string& name, const Request& r) {
  const fs::path shown = dir / name;
  if (!open_checked(dir, name)) {
    write_out("[]");
    return;
  }
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall || !vfs->xGetSystemCall) {
    fail_with(fmt::format("open {}: this SQLite cannot open a checked file", shown.string()));
  }
  struct Hook {
    const char* name;
    sqlite3_syscall_ptr* system;
    sqlite3_syscall_ptr ours;
  };
  const Hook hooks[] = {
      {"open", &system_open, reinterpret_cast<sqlite3_syscall_ptr>(checked_open)},
      {"write", &system_write, reinterpret_cast<sqlite3_syscall_ptr>(counted_write)},
      {"pwrite", &system_pwrite, reinterpret_cast<sqlite3_syscall_ptr>(counted_pwrite)},
      {"pwrite64", &system_pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(counted_pwrite64)},
      {"ftruncate", &system_ftruncate, reinterpret_cast<sqlite3_syscall_ptr>(counted_ftruncate)},
      {"close", &system_close, reinterpret_cast<sqlite3_syscall_ptr>(counted_close)},
  };
  for (const auto& hook : hooks) {
    *hook.system = vfs->xGetSystemCall(vfs, hook.name);
    // A write call this SQLite was built without is one it never makes.
    if (!*hook.system && std::string_view(hook.name) != "open") continue;
    if (!*hook.system || vfs->xSetSystemCall(vfs, hook.name, hook.ours) != SQLITE_OK) {
      fail_with(fmt::format("open {}: this SQLite cannot open a checked file", shown.string()));
    }
  }
  temp_folder = temporary_folder();
  if (::access(temp_folder.c_str(), W_OK | X_OK) != 0) temp_unusable = std::strerror(errno);
  temp_limit = r.temp_query;
  temp_shared_limit = r.temp_total;
  sqlite3_temp_directory = sqlite3_mprintf("%s", temp_folder.c_str());
  // A failure to open that a refused side file caused says which file and why.
  auto failed = [&](std::string_view stage, int rc, std::string message) {
    const int primary = rc & 0xff;
    if (!side_refusal.empty() && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_READONLY)) {
      fail_with(fmt::format("open {}: {}", shown.string(), side_refusal));
    }
    fail_with(fmt::format("{}{}", stage, message));
  };

  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(main_file.path.c_str(), &db,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (opened != SQLITE_OK) failed(fmt::format("open {}: ", shown.string()), opened, db ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
  if (!main_file.handed) fail_with(fmt::format("open {}: the checked file was not the one opened", shown.string()));
  sqlite3_busy_timeout(db, static_cast<int>(std::clamp<long long>(r.busy_ms, 0, 3600000)));
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // No value larger than the heap could be held: refused as too big before it is read.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(std::min<long long>(r.heap_bytes, 1000000000)));
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // Sorts, groups and DISTINCT spill to the bounded temporary files instead of the heap.
  if (const int rc = sqlite3_exec(db, "PRAGMA query_only = ON; PRAGMA temp_store = FILE", nullptr, nullptr, nullptr);
      rc != SQLITE_OK) {
    failed(fmt::format("open {}: ", shown.string()), rc, sqlite3_errmsg(db));
  }
  sqlite3_set_authorizer(db, read_only_authorizer, nullptr);
  sqlite3_progress_handler(db, 1000, between_steps, nullptr);

  sqlite3_stmt* stmt = nullptr;
  const int prepared = sqlite3_prepare_v2(db, r.sql.c_str(), static_cast<int>(r.sql.size()), &stmt, nullptr);
  if (prepared != SQLITE_OK) failed("prepare: ", prepared, step_error(db, prepared, r, name));
  if (!stmt) fail_with("prepare: the text holds no statement");

  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(wanted) != r.params.size()) {
    fail_with(fmt::format("query: the statement takes {} parameter{}, {} given", wanted, wanted == 1 ? "" : "s",
                          r.params.size()));
  }
  for (int i = 0; i < wanted; ++i) {
    const auto& p = r.params[static_cast<std::size_t>(i)];
    if (sqlite3_bind_text(stmt, i + 1, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
      fail_with(fmt::format("query: {}", sqlite3_errmsg(db)));
    }
  }

  // A row reads as the JSON object of its columns: names in byte order, and of two equal names
  // the later column's value, as assigning them in column order would leave it.
  const int columns = sqlite3_column_count(stmt);
  std::map<std::string, int> by_name;
  for (int i = 0; i < columns; ++i) {
    const char* column = sqlite3_column_name(stmt, i);
    by_name[tq::text::from_utf8_lossy(column ? column : "")] = i;
  }

  Answer answer;
  answer.begin();
  for (std::size_t count = 0; count < r.max_rows; ++count) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && temp_gave_way) give_way();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) failed("row: ", rc, step_error(db, rc, r, name));
    if (!answer.begin_row()) fail_with(answer.stopped(count + 1));
    for (const auto& [column_name, column] : by_name) {
      if (!answer.cell(column_name, stmt, column)) fail_with(answer.stopped(count + 1));
    }
    if (!answer.end_row()) fail_with(answer.stopped(count + 1));
  }
  answer.end();
  // The answer is out; nothing of SQLite's needs tidying before the process ends.
}

}  // namespace

int main(int argc, char** argv) {
  // Dies with the thread that started it, and never runs unwatched if that is already gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 4 || std::to_string(::getppid()) != argv[3]) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit fails with EFBIG instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  set_limit(RLIMIT_AS, kAddressSpace, kAddressSpace);
  set_limit(RLIMIT_NOFILE, kOpenFiles, kOpenFiles);
  set_limit(RLIMIT_CORE, 0, 0);
  Request request;
  try {
    request = read_request();
    map_ledger(request.slot);
    // The temporary files are counted as they grow; the file size limit backs that count.
    const auto file_size = static_cast<rlim_t>(std::max<long long>(request.temp_query, 1LL << 20));
    set_limit(RLIMIT_FSIZE, file_size, file_size);
    sqlite3_hard_heap_limit64(request.heap_bytes);
    run(fs::path(argv[1]), argv[2], request);
  } catch (const std::bad_alloc&) {
    fail_with(fmt::format("row: out of memory: the query worker's {} MiB of address space ran out while it wrote the "
                          "answer (select fewer or smaller values)",
                          kAddressSpace >> 20));
  } catch (const std::exception& e) {
    fail_with(fmt::format("query: {}", e.what()));
  }
  return 0;
}
