#include "runtime/trace_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "runtime/trace_validation.h"
#include "store/db.h"

namespace tq::conversation_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRoot = "runtime-events";
constexpr std::size_t kJournalPieceBytes = std::size_t{1} << 20;

std::string os_error(int err) { return std::strerror(err); }

std::string journal_name(std::string_view run_id) { return sha256(run_id) + ".jsonl"; }

// Opens only a regular file (a FIFO or device could block or never end), never through a link
// planted in the data directory, and reads at most `limit` bytes; a longer file is refused.
Result<std::string> read_journal(const fs::path& path, std::uint64_t limit) {
  auto out = files::read_regular(path, limit, files::FinalLink::refuse);
  if (!out) return fail(out.error().cause());
  if (!text::is_valid_utf8(*out)) return fail("stream did not contain valid UTF-8");
  return std::move(*out);
}

// One envelope per non-blank line; a carriage return before a line feed is dropped.
Result<Trace> parse_journal(std::string_view text) {
  Trace trace;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) continue;
    trace.push_back(TQ_TRY(RuntimeEventEnvelope::deserialize(line)));
  }
  return trace;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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

Result<fs::path> persist_trace(const fs::path& data_dir, std::string_view session_id,
                               std::string_view run_id,
                               std::span<const RuntimeEventEnvelope> trace) {
  TQ_CHECK(validate_trace(trace));
  for (const auto& e : trace) {
    if (e.session_id != session_id || e.run_id != run_id) {
      return fail("runtime trace identity does not match its request");
    }
  }
  const fs::path dir = data_dir / kRoot / sha256(session_id);
  if (auto made = files::create_private_directories(dir); !made) {
    return fail(fmt::format("create runtime event directory: {}", made.error()));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("secure runtime event directory: {}", os_error(errno)));
  }
  const fs::path path = dir / journal_name(run_id);
  process::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("create runtime event journal: {}", os_error(errno)));
  // Written in pieces of about a mebibyte, so a turn's journal, stored before its answer is
  // sent, is one write, and a journal of large tool results is not held twice.
  std::string piece;
  Status written;
  for (std::size_t i = 0; written && i < trace.size(); ++i) {
    piece += trace[i].serialize();
    piece += '\n';
    if (piece.size() >= kJournalPieceBytes || i + 1 == trace.size()) {
      written = write_all(fd.get(), piece);
      piece.clear();
    }
  }
  // A journal that failed part way is not left to be read as a run's trace.
  if (!written) {
    ::unlink(path.c_str());
    return fail(fmt::format("append runtime event: {}", written.error()));
  }
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail(fmt::format("sync runtime event journal: {}", os_error(err)));
  }
  return path;
}

Result<fs::path> persist_trace(const shell::App& app, std::string_view session_id,
                               std::string_view run_id,
                               std::span<const RuntimeEventEnvelope> trace) {
  return persist_trace(TQ_TRY(data_dir(app)), session_id, run_id, trace);
}

Result<std::optional<Trace>> load_persisted_trace(const fs::path& data_dir, std::string_view run_id) {
  const fs::path root = data_dir / kRoot;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<Trace>();
    return fail(fmt::format("read runtime event root: {}", ec.message()));
  }
  const std::string wanted = journal_name(run_id);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path candidate = it->path() / wanted;
    std::error_code status_ec;
    if (!fs::is_regular_file(candidate, status_ec)) continue;
    auto text = read_journal(candidate, kMaxJournalBytes);
    if (!text) return fail(fmt::format("read persisted runtime trace: {}", text.error()));
    auto trace = parse_journal(*text);
    if (!trace) return fail(fmt::format("parse persisted runtime trace: {}", trace.error()));
    TQ_CHECK(validate_trace(*trace));
    if (trace->front().run_id != run_id) {
      return fail("persisted runtime trace hash did not match run_id");
    }
    return std::optional<Trace>(std::move(*trace));
  }
  return std::optional<Trace>();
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
    auto text = read_journal(c.path, kMaxJournalBytes);
    auto trace = text ? parse_journal(*text) : Result<Trace>(fail(text.error()));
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
