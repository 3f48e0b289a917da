#include "runtime/trace_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "runtime/trace_validation.h"
#include "store/db.h"

namespace tq::conversation_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRoot = "runtime-events";
// One empty file per stored run, named as its journal without ".jsonl", so that whether a run id
// was stored in any session is one look at one path. No session folder has this name.
constexpr std::string_view kRunIndex = "runs";
// Present in the index once every journal of the store has its marker. A store written before
// the index was kept has journals without one; no marker is named like this.
constexpr std::string_view kRunIndexWhole = "complete";
constexpr std::size_t kJournalPieceBytes = std::size_t{1} << 20;
// The longest line a journal read back may hold: one envelope of the longest line a run may send
// (16 MiB), written again with every byte that was not UTF-8 as the three of U+FFFD.
constexpr std::size_t kMaxJournalLine = std::size_t{3} * (std::size_t{16} << 20) + (std::size_t{1} << 20);

std::string os_error(int err) { return std::strerror(err); }

std::string journal_name(std::string_view run_id) { return sha256(run_id) + ".jsonl"; }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool is_digest(std::string_view name) {
  return name.size() == 64 && std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_directory_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Leaves the run's marker; one that stands already is kept.
void mark_run(const fs::path& index_dir, std::string_view digest) {
  process::Fd marker(::open((index_dir / std::string(digest)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// A journal's private file whose writer is gone (a crash) is removed. A writer holds a lock on its
// file from just after making it until it is put in place or removed, so a file that cannot be
// locked is still being written; the lock is taken on the file opened, and only that same file is
// removed from its name.
void remove_if_abandoned(const fs::path& path) {
  process::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {}, here {};
  if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (::lstat(path.c_str(), &here) != 0 || here.st_dev != held.st_dev || here.st_ino != held.st_ino) return;
  ::unlink(path.c_str());
}

void remove_abandoned_partials(const fs::path& session_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(session_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".partial") remove_if_abandoned(it->path());
  }
}

// One walk of the store, the first time a run is looked up in a store whose index is not known
// whole: every journal gets its marker (and a crash's private files go), and then the index is marked whole, so every later look
// is a lookup again. Journals committed during the walk leave their own markers.
Status complete_run_index(const fs::path& data_dir) {
  static std::mutex building;
  std::lock_guard lock(building);
  const fs::path root = data_dir / kRoot;
  const fs::path index = root / kRunIndex;
  const fs::path whole = index / kRunIndexWhole;
  struct stat st {};
  if (::lstat(whole.c_str(), &st) == 0) return {};
  std::error_code ec;
  fs::directory_iterator sessions(root, ec);
  // Nothing stored yet: nothing to mark, and a store made later is walked once when first looked at.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail(fmt::format("read runtime event root: {}", ec.message()));
  if (auto made = files::create_private_directories(index); !made) {
    return fail(fmt::format("create runtime run index: {}", made.error()));
  }
  for (; sessions != fs::directory_iterator(); sessions.increment(ec)) {
    if (ec) break;
    const fs::path& session = sessions->path();
    if (session.filename() == kRunIndex || !is_directory_here(session)) continue;
    std::error_code list_ec;
    fs::directory_iterator journals(session, list_ec);
    for (; !list_ec && journals != fs::directory_iterator(); journals.increment(list_ec)) {
      const fs::path& path = journals->path();
      if (path.extension() == ".partial") remove_if_abandoned(path);
      if (path.extension() != ".jsonl" || !is_digest(path.stem().native())) continue;
      mark_run(index, path.stem().native());
    }
    // A folder gone meanwhile holds nothing; one this user cannot read holds nothing any reader of
    // the store could replay. Any other failure leaves the index unmarked, to be walked again.
    if (list_ec && list_ec != std::errc::no_such_file_or_directory && list_ec != std::errc::permission_denied) {
      return fail(fmt::format("read runtime event directory: {}", list_ec.message()));
    }
  }
  if (ec) return fail(fmt::format("read runtime event root: {}", ec.message()));
  process::Fd marker(::open(whole.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker && errno != EEXIST) return fail(fmt::format("complete runtime run index: {}", os_error(errno)));
  return {};
}

}  // namespace

Result<std::string> new_run_id() {
  auto hex = crypto::random_hex(16);
  if (!hex) return fail(fmt::format("create run id: {}", hex.error()));
  return "desktop-" + *hex;
}

std::string sha256(std::string_view text) { return crypto::sha256_hex(text); }

Result<fs::path> data_dir(const shell::App& app) {
  auto db = app.try_state<Db>();
  if (!db) return fail("database unavailable");
  return db->data_dir();
}

Result<TraceJournal> TraceJournal::open(const fs::path& data_dir, std::string_view session_id,
                                        std::string_view run_id) {
  const fs::path dir = data_dir / kRoot / sha256(session_id);
  if (auto made = files::create_private_directories(dir); !made) {
    return fail(fmt::format("create runtime event directory: {}", made.error()));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("secure runtime event directory: {}", os_error(errno)));
  }
  TraceJournal journal;
  journal.session_id_ = std::string(session_id);
  journal.run_id_ = std::string(run_id);
  journal.path_ = dir / journal_name(run_id);
  journal.index_ = data_dir / kRoot / kRunIndex / sha256(run_id);
  // A journal once stored is never replaced: known now, nothing is written in vain.
  struct stat st {};
  if (::lstat(journal.path_.c_str(), &st) == 0) return fail(fmt::format("create runtime event journal: {}", os_error(EEXIST)));
  remove_abandoned_partials(dir);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto suffix = crypto::random_hex(8);
    if (!suffix) return fail(fmt::format("create runtime event journal: {}", suffix.error()));
    // Not named ".jsonl": no reader of journals takes a file still being written for one.
    journal.partial_ = dir / fmt::format("{}.{}.partial", journal_name(run_id), *suffix);
    journal.fd_ = ::open(journal.partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (journal.fd_ < 0) return fail(fmt::format("create runtime event journal: {}", os_error(errno)));
    if (::flock(journal.fd_, LOCK_EX) != 0) return fail(fmt::format("lock runtime event journal: {}", os_error(errno)));
    // Another writer's sweep may have taken the file between its making and the lock.
    struct stat held {}, here {};
    if (::fstat(journal.fd_, &held) == 0 && ::lstat(journal.partial_.c_str(), &here) == 0 &&
        held.st_dev == here.st_dev && held.st_ino == here.st_ino) {
      return journal;
    }
    ::close(std::exchange(journal.fd_, -1));
  }
  return fail("create runtime event journal: its file was removed as it was made");
}

TraceJournal::TraceJournal(TraceJournal&& other) noexcept
    : session_id_(std::move(other.session_id_)),
      run_id_(std::move(other.run_id_)),
      partial_(std::move(other.partial_)),
      path_(std::move(other.path_)),
      index_(std::move(other.index_)),
      fd_(std::exchange(other.fd_, -1)),
      piece_(std::move(other.piece_)),
      failure_(std::move(other.failure_)) {}

TraceJournal::~TraceJournal() { discard(); }

void TraceJournal::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(partial_.c_str());
}

Status TraceJournal::add(const RuntimeEventEnvelope& envelope) {
  if (envelope.session_id != session_id_ || envelope.run_id != run_id_) {
    return fail("runtime trace identity does not match its request");
  }
  // A line that fills a piece alone is written as it was made, not copied into the piece.
  std::string line = envelope.serialize();
  line += '\n';
  if (piece_.empty()) {
    piece_ = std::move(line);
  } else {
    piece_ += line;
  }
  return {};
}

bool TraceJournal::piece_ready() const { return piece_.size() >= kJournalPieceBytes; }

Status TraceJournal::flush() {
  if (failure_) return fail(*failure_);
  if (fd_ < 0) return fail("append runtime event: the journal is closed");
  if (auto written = write_all(fd_, piece_); !written) {
    failure_ = fmt::format("append runtime event: {}", written.error());
    return fail(*failure_);
  }
  // The room a long line took goes with it; a piece's own is kept for the next.
  if (piece_.capacity() > 2 * kJournalPieceBytes) {
    std::string().swap(piece_);
  } else {
    piece_.clear();
  }
  return {};
}

Result<fs::path> TraceJournal::commit() {
  TQ_CHECK(flush());
  if (::fsync(fd_) != 0) {
    const int err = errno;
    discard();
    return fail(fmt::format("sync runtime event journal: {}", os_error(err)));
  }
  // A second name for the written file, made only where none stands: a journal once stored is
  // never replaced.
  if (::link(partial_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail(fmt::format("create runtime event journal: {}", os_error(err)));
  }
  discard();
  // The index only ever makes a run id count as taken; a marker that cannot be made costs only
  // that, so its failure does not fail the stored journal.
  if (files::create_private_directories(index_.parent_path())) mark_run(index_.parent_path(), index_.filename().native());
  return path_;
}

Result<fs::path> persist_trace(const fs::path& data_dir, std::string_view session_id,
                               std::string_view run_id,
                               std::span<const RuntimeEventEnvelope> trace) {
  TQ_CHECK(validate_trace(trace));
  for (const auto& e : trace) {
    if (e.session_id != session_id || e.run_id != run_id) {
      return fail("runtime trace identity does not match its request");
    }
  }
  auto journal = TQ_TRY(TraceJournal::open(data_dir, session_id, run_id));
  for (const auto& e : trace) {
    TQ_CHECK(journal.add(e));
    if (journal.piece_ready()) TQ_CHECK(journal.flush());
  }
  return journal.commit();
}

Result<fs::path> persist_trace(const shell::App& app, std::string_view session_id,
                               std::string_view run_id,
                               std::span<const RuntimeEventEnvelope> trace) {
  return persist_trace(TQ_TRY(data_dir(app)), session_id, run_id, trace);
}

Result<bool> has_persisted_trace(const fs::path& data_dir, std::string_view session_id, std::string_view run_id) {
  const fs::path index = data_dir / kRoot / kRunIndex;
  const fs::path own = data_dir / kRoot / sha256(session_id) / journal_name(run_id);
  const fs::path marker = index / sha256(run_id);
  const auto stands = [](const fs::path& path) -> Result<bool> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno != ENOENT && errno != ENOTDIR) return fail(fmt::format("read runtime event journal: {}", os_error(errno)));
    return false;
  };
  if (TQ_TRY(stands(own))) return true;
  if (!TQ_TRY(stands(index / kRunIndexWhole))) TQ_CHECK(complete_run_index(data_dir));
  return stands(marker);
}

Result<bool> has_persisted_trace(const shell::App& app, std::string_view session_id, std::string_view run_id) {
  return has_persisted_trace(TQ_TRY(data_dir(app)), session_id, run_id);
}

// The lines of an open journal, read a piece at a time; each byte is looked at once for a line
// feed, however long its line.
struct JournalReplay::Lines {
  files::RegularFile file;
  std::string buffer;
  std::size_t start = 0;    // of the next line in buffer
  std::size_t scanned = 0;  // bytes of buffer already looked at for a line feed
  bool ended = false;
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();  // bytes that may be read
  std::uint64_t read = 0;
  // What the check read: a later pass that meets more or fewer bytes is reading another journal.
  std::optional<std::uint64_t> checked;

  explicit Lines(files::RegularFile f) : file(std::move(f)) {}

  Status rewind() {
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) return fail(os_error(errno));
    buffer.clear();
    start = scanned = 0;
    ended = false;
    read = 0;
    return {};
  }

  // The next line without its line feed (nor a carriage return before it); none at the end.
  Result<std::optional<std::string_view>> next() {
    for (;;) {
      const std::size_t nl = buffer.find('\n', std::max(scanned, start));
      if (nl != std::string::npos) {
        std::string_view line(buffer.data() + start, nl - start);
        start = scanned = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      scanned = buffer.size();
      if (ended) {
        if (start == buffer.size()) return std::optional<std::string_view>();
        std::string_view line(buffer.data() + start, buffer.size() - start);
        start = scanned = buffer.size();
        return std::optional<std::string_view>(line);
      }
      // A reader bounded by the file's size holds a line of up to that size; one that is not, up
      // to the longest line a run writes.
      const std::uint64_t most = limit != std::numeric_limits<std::uint64_t>::max() ? limit : kMaxJournalLine;
      if (buffer.size() - start > most) return fail(fmt::format("a line exceeds {} bytes", most));
      buffer.erase(0, start);
      scanned -= start;
      start = 0;
      const std::size_t had = buffer.size();
      buffer.resize(had + kJournalPieceBytes);
      auto got = file.read_some(buffer.data() + had, kJournalPieceBytes);
      buffer.resize(had + (got ? *got : 0));
      if (!got) return fail(got.error().cause());
      if (*got == 0) ended = true;
      read += *got;
      if (read > limit) return fail(fmt::format("is larger than {} bytes", limit));
      if (checked && (ended ? read != *checked : read > *checked)) return fail("the journal changed while it was read");
    }
  }

  // The next envelope, skipping blank lines; none at the end.
  Result<std::optional<RuntimeEventEnvelope>> envelope() {
    for (;;) {
      auto line = next();
      if (!line) return fail(fmt::format("read persisted runtime trace: {}", line.error()));
      if (!*line) return std::optional<RuntimeEventEnvelope>();
      if (!text::is_valid_utf8(**line)) return fail("read persisted runtime trace: stream did not contain valid UTF-8");
      if (text::is_blank(**line)) continue;
      auto envelope = RuntimeEventEnvelope::deserialize(**line);
      if (!envelope) return fail(fmt::format("parse persisted runtime trace: {}", envelope.error()));
      return std::optional<RuntimeEventEnvelope>(std::move(*envelope));
    }
  }
};

JournalReplay::JournalReplay(std::unique_ptr<Lines> lines) : lines_(std::move(lines)) {}
JournalReplay::JournalReplay(JournalReplay&&) noexcept = default;
JournalReplay& JournalReplay::operator=(JournalReplay&&) noexcept = default;
JournalReplay::~JournalReplay() = default;

Result<std::optional<JournalReplay>> JournalReplay::open(const fs::path& data_dir, std::string_view run_id) {
  const fs::path root = data_dir / kRoot;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<JournalReplay>();
    return fail(fmt::format("read runtime event root: {}", ec.message()));
  }
  const std::string wanted = journal_name(run_id);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path() / wanted;
    std::error_code status_ec;
    if (!fs::is_regular_file(candidate, status_ec)) continue;
    // Opened once, never through a link planted in the data directory; both passes read this
    // very file.
    auto file = files::open_regular(candidate, files::FinalLink::refuse);
    if (!file) return fail(fmt::format("read persisted runtime trace: {}", file.error().cause()));
    auto lines = std::make_unique<Lines>(std::move(*file));
    TraceCheck check;
    std::optional<std::string> first_run;
    for (;;) {
      auto envelope = TQ_TRY(lines->envelope());
      if (!envelope) break;
      if (!first_run) first_run = envelope->run_id;
      TQ_CHECK(check.take(*envelope));
    }
    TQ_CHECK(check.finish());
    if (first_run != run_id) return fail("persisted runtime trace hash did not match run_id");
    const std::uint64_t checked = lines->read;
    if (auto rewound = lines->rewind(); !rewound) {
      return fail(fmt::format("read persisted runtime trace: {}", rewound.error()));
    }
    lines->checked = checked;
    return std::optional<JournalReplay>(JournalReplay(std::move(lines)));
  }
  return std::optional<JournalReplay>();
}

Result<std::optional<JournalReplay>> JournalReplay::open(const shell::App& app, std::string_view run_id) {
  return open(TQ_TRY(data_dir(app)), run_id);
}

Result<std::optional<RuntimeEventEnvelope>> JournalReplay::next_envelope() { return lines_->envelope(); }

Result<std::optional<std::string>> JournalReplay::next(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    auto envelope = TQ_TRY(lines_->envelope());
    if (!envelope) break;
    out += envelope->serialize();
    out += '\n';
  }
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

namespace {

// A whole journal of at most `limit` bytes, each envelope read as it comes.
Result<Trace> read_whole_journal(const fs::path& path, std::uint64_t limit) {
  auto file = files::open_regular(path, files::FinalLink::refuse);
  if (!file) return fail(file.error().cause());
  JournalReplay::Lines lines(std::move(*file));
  lines.limit = limit;
  Trace trace;
  while (auto envelope = TQ_TRY(lines.envelope())) trace.push_back(std::move(*envelope));
  return trace;
}

}  // namespace

Result<std::optional<Trace>> load_persisted_trace(const fs::path& data_dir, std::string_view run_id) {
  auto replay = TQ_TRY(JournalReplay::open(data_dir, run_id));
  if (!replay) return std::optional<Trace>();
  Trace trace;
  while (auto envelope = TQ_TRY(replay->next_envelope())) trace.push_back(std::move(*envelope));
  return std::optional<Trace>(std::move(trace));
}

Result<std::optional<Trace>> load_persisted_trace(const shell::App& app, std::string_view run_id) {
  return load_persisted_trace(TQ_TRY(data_dir(app)), run_id);
}

RecentRuntimeTraces load_recent_persisted_traces(const fs::path& data_dir, std::size_t limit,
                                                 std::uint64_t budget_bytes) {
  RecentRuntimeTraces out;
  std::error_code ec;
  fs::directory_iterator root(data_dir / kRoot, ec);
  if (ec) return out;

  struct Candidate {
    std::int64_t mtime_ns;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (; root != fs::directory_iterator(); root.increment(ec)) {
    if (ec) break;
    std::error_code list_ec;
    fs::directory_iterator files(root->path(), list_ec);
    if (list_ec) continue;
    for (; files != fs::directory_iterator(); files.increment(list_ec)) {
      if (list_ec) break;
      const fs::path& path = files->path();
      if (path.extension() != ".jsonl") continue;
      struct stat st {};
      std::int64_t mtime = 0;
      if (::lstat(path.c_str(), &st) == 0) {
        mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      }
      candidates.push_back({mtime, path});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns > b.mtime_ns; });

  limit = std::clamp<std::size_t>(limit, 1, kMaxRecentTraces);
  if (candidates.size() > limit) {
    out.truncated_journals = candidates.size() - limit;
    candidates.resize(limit);
  }
  std::uint64_t used = 0;
  bool over_budget = false;
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.path.c_str(), &st) != 0) {
      if (errno == ENOENT) ++out.missing_journals;
      else ++out.invalid_journals;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxJournalBytes) {
      ++out.invalid_journals;
      continue;
    }
    // Once a journal does not fit, older ones are not read either, so the newest are kept.
    if (over_budget || size > budget_bytes - used) {
      over_budget = true;
      ++out.truncated_journals;
      continue;
    }
    used += size;
    auto trace = read_whole_journal(c.path, kMaxJournalBytes);
    if (!trace || trace->empty() ||
        c.path.filename() != journal_name(trace->front().run_id) ||
        c.path.parent_path().filename() != sha256(trace->front().session_id) ||
        !validate_trace(*trace)) {
      ++out.invalid_journals;
      continue;
    }
    out.traces.push_back(std::move(*trace));
  }
  return out;
}

RecentRuntimeTraces load_recent_persisted_traces(const shell::App& app, std::size_t limit,
                                                 std::uint64_t budget_bytes) {
  auto dir = data_dir(app);
  if (!dir) return {};
  return load_recent_persisted_traces(*dir, limit, budget_bytes);
}

}  // namespace tq::conversation_runtime
