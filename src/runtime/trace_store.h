#pragma once

// The trace store: each finished run leaves one journal of its envelopes, written once under
// "runtime-events" in the application data directory, in an owner-only directory per session.
// File and directory names are SHA-256 digests, so ids never appear in paths. Every operation
// blocks on the file system; callers choose where it runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/shell.h"
#include "runtime/runtime_event.h"

namespace tq::conversation_runtime {

using Trace = std::vector<RuntimeEventEnvelope>;

struct RecentRuntimeTraces {
  std::vector<Trace> traces;  // newest file first
  std::uint64_t invalid_journals = 0;
  std::uint64_t missing_journals = 0;
  std::uint64_t truncated_journals = 0;
};

// Largest journal read back; a bigger file is refused unread.
inline constexpr std::uint64_t kMaxJournalBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxRecentTraces = 500;
// Bytes read by one call of load_recent_persisted_traces: 500 journals of the largest size
// would otherwise be held at once.
inline constexpr std::uint64_t kMaxRecentTraceBytes = std::uint64_t{512} << 20;

// "desktop-" and 32 lower-case hexadecimal digits from the system's random source.
Result<std::string> new_run_id();

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view text);

// The application data directory of the registered store, or "database unavailable".
Result<std::filesystem::path> data_dir(const shell::App& app);

// A run's journal written as its envelopes arrive, so that no run's trace is held in memory: the
// envelopes go in pieces of about a mebibyte to a private file beside the journal's place, and
// the file takes that place only when committed. One that is not committed is removed; one a
// crash left is removed when the session's next journal is opened (or the store is first
// indexed), and never while its writer holds it. Adding
// is CPU work; flushing and committing block on the file system.
class TraceJournal {
 public:
  // Creates the session's directory and the private file; nothing stands at the journal's place
  // until the commit.
  static Result<TraceJournal> open(const std::filesystem::path& data_dir, std::string_view session_id,
                                   std::string_view run_id);
  TraceJournal(TraceJournal&& other) noexcept;
  TraceJournal& operator=(TraceJournal&&) = delete;
  ~TraceJournal();

  // Queues the envelope, which must carry the journal's run and session.
  Status add(const RuntimeEventEnvelope& envelope);
  // Whether the queued envelopes make a piece worth writing now.
  bool piece_ready() const;
  // Writes what is queued.
  Status flush();
  // Writes the rest, syncs and puts the file in the journal's place, failing when a journal of
  // the run stands there already.
  Result<std::filesystem::path> commit();

 private:
  TraceJournal() = default;
  void discard();

  std::string session_id_, run_id_;
  std::filesystem::path partial_, path_, index_;
  int fd_ = -1;
  std::string piece_;
  std::optional<std::string> failure_;  // a write that failed; the journal can no longer be committed
};

Result<std::filesystem::path> persist_trace(const std::filesystem::path& data_dir,
                                            std::string_view session_id, std::string_view run_id,
                                            std::span<const RuntimeEventEnvelope> trace);
Result<std::filesystem::path> persist_trace(const shell::App& app, std::string_view session_id,
                                            std::string_view run_id,
                                            std::span<const RuntimeEventEnvelope> trace);

// Whether a journal of the run is stored, in this session or (as the run index records) in
// another: a look at three paths, whatever the number of sessions stored. A store whose index is
// not yet known whole (one written before the index was kept) is walked once to complete it.
Result<bool> has_persisted_trace(const std::filesystem::path& data_dir, std::string_view session_id,
                                 std::string_view run_id);
Result<bool> has_persisted_trace(const shell::App& app, std::string_view session_id, std::string_view run_id);

// A stored run's journal read back a piece at a time: checked whole when opened (each envelope
// read and passed through the trace rules as it comes, none kept), then read again, each envelope
// written out as the live stream writes it. Neither pass holds more than a piece and one line,
// so a journal of any stream the runtime was allowed to send (256 MiB) is replayed whole.
class JournalReplay {
 public:
  // The run's journal, checked; none when no journal exists for the run. Blocks on the file.
  static Result<std::optional<JournalReplay>> open(const std::filesystem::path& data_dir, std::string_view run_id);
  static Result<std::optional<JournalReplay>> open(const shell::App& app, std::string_view run_id);

  // The next envelopes as lines (compact JSON and a line feed each), about `bytes` of them or
  // one longer envelope; none at the end. Blocks on the file.
  Result<std::optional<std::string>> next(std::size_t bytes);
  // The next envelope; none at the end.
  Result<std::optional<RuntimeEventEnvelope>> next_envelope();

  struct Lines;
  JournalReplay(JournalReplay&&) noexcept;
  JournalReplay& operator=(JournalReplay&&) noexcept;
  ~JournalReplay();

 private:
  explicit JournalReplay(std::unique_ptr<Lines> lines);
  std::unique_ptr<Lines> lines_;
};

// The run's trace; none when no journal exists for it. Holds the whole trace: the replay route
// reads a JournalReplay instead.
Result<std::optional<Trace>> load_persisted_trace(const std::filesystem::path& data_dir,
                                                  std::string_view run_id);
Result<std::optional<Trace>> load_persisted_trace(const shell::App& app, std::string_view run_id);

// The newest journals of every session, at most `limit` (0 reads 1, above 500 reads 500) and
// at most `budget_bytes` of them in all; journals past the budget count as truncated.
// Never fails: files that cannot be used are counted.
RecentRuntimeTraces load_recent_persisted_traces(const std::filesystem::path& data_dir,
                                                 std::size_t limit,
                                                 std::uint64_t budget_bytes = kMaxRecentTraceBytes);
RecentRuntimeTraces load_recent_persisted_traces(const shell::App& app, std::size_t limit,
                                                 std::uint64_t budget_bytes = kMaxRecentTraceBytes);

}  // namespace tq::conversation_runtime
