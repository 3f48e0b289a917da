/*
 * Answers which models can be offered, which ones lie on disk and whether the local model runtime
 * works. refresh_catalog fetches the catalogue through a child program, checks it and stores it;
 * snapshots copies the stored rows, or the built-in ones until a fetch has succeeded, and marks
 * them with what the models directory holds. list starts from that directory instead and does not
 * consult the catalogue. The runtime status comes from asking the tarnquiver tool, and its last
 * real answer is remembered. Catalogue and status each have a mutex of their own; neither is held
 * during a fetch or a tool call.
 */
#include "models/models.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "shell/bin.h"
#include "shell/tool_calls.h"
#include "core/files.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/tasks.h"
#include "core/text.h"

namespace tq::models {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr std::string_view kDefaultCatalogUrl = "https://models.tarnquiver.dev/catalog";
// Counted from the moment a fetch was stored, not from when it began.
constexpr auto kFreshFor = std::chrono::seconds(300);
// Counted from the start of the last attempt. It must stay longer than a fetch can take (about 7
// seconds, see fetch_catalog), or a second fetch could start while the first is still running.
constexpr auto kBackOff = std::chrono::seconds(60);
constexpr auto kCatalogTimeout = std::chrono::seconds(5);
// As much as the HTTP client reads whole by default.
constexpr std::size_t kCatalogBytes = std::size_t{64} << 20;
// A status query that hangs must not hold up warming or the setup view for ever.
constexpr auto kStatusTimeout = std::chrono::seconds(30);

// Served until a fetch has succeeded. It is a bare array without the envelope and schema version
// of a fetched catalogue, and the row checks of parse_catalog are not run on it, so an edit here
// must keep each row complete by itself.
constexpr std::string_view kBuiltinCatalog = R"tqcatalog([
  {"id": "gemma-4-e2b-it-qat-mlx-vlm-tarnquiver", "short_name": "tarnquiver-small", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-e2b-it-qat-mlx-vlm-tarnquiver&ttl=21600", "name": "Gemma 4 E2B IT QAT MLX 4-bit, Tarnquiver", "approx_gb": 3.6, "loader": "mlx_vlm", "default_rung": true, "notes": "Default onboarding rung. QAT-derived 4-bit at group_size=32. Certified generation, OpenAI-compatible serving, logprobs+top_logprobs, and tool_calls at the prescribed decode.", "certified": true, "family": "gemma-4", "tier": "e2b", "quant": "qat-4bit-g32"},
  {"id": "gemma-4-e2b-it-mlx-vlm-4bit", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-e2b-it-mlx-vlm-4bit&ttl=21600", "name": "Gemma 4 E2B IT MLX-VLM 4-bit", "approx_gb": 3.3, "loader": "mlx_vlm", "default_rung": false, "notes": "Vanilla non-QAT bf16 to MLX 4-bit. Diagnostic rung for isolating quantization artifacts against the QAT default.", "certified": false, "family": "gemma-4", "tier": "e2b", "quant": "4bit"},
  {"id": "gemma-4-e4b-it-qat-mlx-vlm-tarnquiver", "short_name": "tarnquiver-balanced", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-e4b-it-qat-mlx-vlm-tarnquiver&ttl=21600", "name": "Gemma 4 E4B IT QAT MLX 4-bit, Tarnquiver", "approx_gb": 5.6, "loader": "mlx_vlm", "default_rung": false, "notes": "First capability climb from the 2B default. Certified on the frozen text, image, tool, cancellation, restart, supervision, and compaction suite.", "certified": true, "family": "gemma-4", "tier": "e4b", "quant": "qat-4bit-g32"},
  {"id": "gemma-4-e4b-it-mlx-vlm-4bit", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-e4b-it-mlx-vlm-4bit&ttl=21600", "name": "Gemma 4 E4B IT MLX-VLM 4-bit", "approx_gb": 4.8, "loader": "mlx_vlm", "default_rung": false, "notes": "First climb when E2B understands the task but lacks quality.", "certified": false, "family": "gemma-4", "tier": "e4b", "quant": "4bit"},
  {"id": "gemma-4-12b-it-mlx-vlm-4bit", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-12b-it-mlx-vlm-4bit&ttl=21600", "name": "Gemma 4 12B IT MLX-VLM 4-bit", "approx_gb": 6.3, "loader": "mlx_vlm", "default_rung": false, "notes": "M4/M5 MacBook Pro or high-RAM Air rung when E4B behavior is right but not deep enough.", "certified": false, "family": "gemma-4", "tier": "12b", "quant": "4bit"},
  {"id": "gemma-4-12b-it-mlx-vlm-bf16", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-12b-it-mlx-vlm-bf16&ttl=21600", "name": "Gemma 4 12B IT MLX-VLM BF16", "approx_gb": 22, "loader": "mlx_vlm", "default_rung": false, "notes": "Quality/perf profiling rung on larger-memory Macs.", "certified": false, "family": "gemma-4", "tier": "12b", "quant": "bf16"},
  {"id": "gemma-4-26b-a4b-it-qat-mlx-vlm-tarnquiver", "short_name": "tarnquiver-fast", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-26b-a4b-it-qat-mlx-vlm-tarnquiver&ttl=21600", "name": "Gemma 4 26B A4B IT QAT MLX 4-bit, Tarnquiver", "approx_gb": 16, "loader": "mlx_vlm", "default_rung": false, "notes": "Certified MLX 4-bit QAT MoE from Google's QAT checkpoint. Certified generation, logprobs/top_logprobs, and tool calls.", "certified": true, "family": "gemma-4", "tier": "26b-a4b", "quant": "qat-4bit-g32"},
  {"id": "gemma-4-26b-a4b-it-mlx-vlm-bf16", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-26b-a4b-it-mlx-vlm-bf16&ttl=21600", "name": "Gemma 4 26B A4B IT MLX-VLM BF16", "approx_gb": 52, "loader": "mlx_vlm", "default_rung": false, "notes": "Full-precision MoE high end for 64 GB+ Macs when 4-bit quality is in question.", "certified": false, "family": "gemma-4", "tier": "26b-a4b", "quant": "bf16"},
  {"id": "gemma-4-31b-it-mlx-vlm-bf16", "session_url": "https://models.tarnquiver.dev/session?model=gemma-4-31b-it-mlx-vlm-bf16&ttl=21600", "name": "Gemma 4 31B IT MLX-VLM BF16", "approx_gb": 62, "loader": "mlx_vlm", "default_rung": false, "notes": "Full-precision dense high end for 96 GB+ Macs.", "certified": false, "family": "gemma-4", "tier": "31b", "quant": "bf16"},
  {"id": "diffusiongemma-26b-a4b-it-mlx-vlm-4bit", "session_url": "https://models.tarnquiver.dev/session?model=diffusiongemma-26b-a4b-it-mlx-vlm-4bit&ttl=21600", "name": "DiffusionGemma 26B A4B IT MLX-VLM 4-bit", "approx_gb": 16, "loader": "mlx_vlm", "default_rung": false, "notes": "Block-diffusion variant of the 26B A4B MoE. Requires mlx-vlm 0.6.3 or newer.", "certified": false, "family": "diffusiongemma", "tier": "26b-a4b", "quant": "4bit"},
  {"id": "diffusiongemma-26b-a4b-it-mlx-vlm-bf16", "session_url": "https://models.tarnquiver.dev/session?model=diffusiongemma-26b-a4b-it-mlx-vlm-bf16&ttl=21600", "name": "DiffusionGemma 26B A4B IT MLX-VLM BF16", "approx_gb": 52, "loader": "mlx_vlm", "default_rung": false, "notes": "Full-precision diffusion rung for 64 GB+ Macs.", "certified": false, "family": "diffusiongemma", "tier": "26b-a4b", "quant": "bf16"}
])tqcatalog";

// Guarded by catalog_mutex. `fetched` pairs the rows with the time they were stored, and the rows
// are never empty, because parse_catalog refuses an empty list. `last_attempt` is set before a
// fetch, whether or not it then succeeds. An empty `clock` means the real steady clock.
struct CatalogState {
  std::optional<std::pair<SteadyTime, std::vector<SnapshotInfo>>> fetched;
  std::optional<SteadyTime> last_attempt;
  testing::MonotonicClock clock;
};

// Created on first use and never destroyed, so a late background refresh cannot outlive it.
CatalogState& catalog_state() {
  static auto* state = new CatalogState();
  return *state;
}
// Guards everything in catalog_state(). It is never destroyed, for the same reason as the state
// itself.
std::mutex& catalog_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Call with catalog_mutex held, since `clock` can be replaced by reset_catalog. The mutex is not
// recursive, so an installed clock must not call back into the catalogue functions.
SteadyTime monotonic_now(const CatalogState& st) {
  return st.clock ? st.clock() : std::chrono::steady_clock::now();
}

// Keeps an unset variable (none) apart from one set to the empty string, and copies the value,
// because a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// For text shown in records. A path whose bytes are not valid UTF-8 is altered by this, so the
// result should not be used to open the file.
std::string lossy(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// Follows symbolic links, so a link whose target is gone counts as missing. So does a path that
// cannot be examined, for instance for lack of permission.
bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// TARNQUIVER_MODEL_HOME is the models directory itself, while HOME has ".tarnquiver/models"
// appended. With neither, snapshots returns its rows unmarked and list returns nothing.
std::optional<fs::path> models_dir() {
  if (auto home = env_value("TARNQUIVER_MODEL_HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = env_value("HOME")) return fs::path(*home) / ".tarnquiver" / "models";
  return std::nullopt;
}

// An override that is blank or not valid UTF-8 is ignored in favour of the default, not reported
// as an error.
std::string catalog_url() {
  if (auto url = env_value("TARNQUIVER_CATALOG_URL")) {
    if (text::is_valid_utf8(*url) && !text::trim(*url).empty()) return *url;
  }
  return std::string(kDefaultCatalogUrl);
}

std::vector<SnapshotInfo> builtin_catalog() {
  auto list = json::read<std::vector<SnapshotInfo>>(kBuiltinCatalog);
  // The text is part of the program; a failure here is a defect of the build.
  if (!list) std::abort();
  return std::move(*list);
}

// Lenient about a row without an id, which is dropped, and about a missing name, which is filled
// from the id. It is strict about the rest: one row with a blank loader or session URL fails the
// whole catalogue, so refresh_catalog keeps what it had instead of storing a partly usable list.
Result<std::vector<SnapshotInfo>> parse_catalog(std::string_view text) {
  auto envelope = json::read<CatalogEnvelope>(text);
  if (!envelope) return fail(fmt::format("catalog parse failed: {}", envelope.error()));
  // Checked before any row is looked at, since rows of another schema could parse and yet mean
  // something else.
  if (envelope->schema_version != kCatalogSchema) {
    return fail(fmt::format("catalog schema mismatch: {}", envelope->schema_version));
  }
  std::vector<SnapshotInfo> rows;
  for (auto& row : envelope->models) {
    if (text::trim(row.id).empty()) continue;
    if (row.name.empty()) row.name = row.id;
    rows.push_back(std::move(row));
  }
  // An empty list is an error, so it cannot replace good rows in the stored state.
  if (rows.empty()) return fail("catalog listed no models");
  for (const auto& row : rows) {
    const bool loader_ok = !text::trim(row.loader).empty();
    const bool session_ok = row.session_url && !text::trim(*row.session_url).empty();
    if (!loader_ok || !session_ok) {
      return fail(fmt::format("catalog row invalid: {}", text::debug_quote(row.id)));
    }
  }
  return rows;
}

// The fetch runs in a program of its own (see fetch_main.cpp), so the TLS libraries stay out of
// this process; its one line on standard error is the reason, as the client gave it. Only the
// one beside the running executable is run: a path fixed at build time may hold anything on the
// machine the application is installed on.
Result<std::string> fetch_catalog(const std::string& url) {
  constexpr std::string_view kFetcher = "tarnquiver-fetch";
  // No second place to look is passed (std::nullopt), in keeping with the rule above.
  const std::optional<fs::path> program = bin::sibling_program(kFetcher, std::nullopt);
  if (!program) return fail(fmt::format("catalog request failed: {} is missing beside the application", kFetcher));
  process::Command cmd(program->string());
  // The fetcher gets the URL, its time limit in milliseconds (5000) and its size limit in bytes
  // (67108864) as plain arguments.
  cmd.arg(url).arg(std::to_string(std::chrono::milliseconds(kCatalogTimeout).count())).arg(std::to_string(kCatalogBytes));
  cmd.die_with_parent = true;
  process::RunOptions opts;
  // The fetch's own limit ends it first; this one ends a fetcher that hangs for another reason.
  opts.timeout = kCatalogTimeout + std::chrono::seconds(2);
  // One byte more than the fetcher is allowed to deliver, so a body of exactly the limit is still
  // captured whole and not taken for a truncated one.
  opts.capture_limit = kCatalogBytes + 1;
  opts.kill_grace = std::chrono::milliseconds(200);
  auto out = process::run(std::move(cmd), opts);
  if (!out) return fail(fmt::format("catalog request failed: {}", out.error()));
  if (out->timed_out) return fail(fmt::format("catalog request failed: {}", process::timed_out_message(opts.timeout)));
  // A truncated body is refused even after a successful exit, as cut-off JSON is of no use to the
  // caller.
  if (out->status.success() && !out->out_truncated) return std::move(out->out);
  // Only the first line of standard error goes into the message; if there is none, the way the
  // process ended is described instead.
  std::string_view reason = text::trim(out->err);
  if (auto nl = reason.find('\n'); nl != std::string_view::npos) reason = reason.substr(0, nl);
  const std::string said = reason.empty() ? out->status.describe() : std::string(reason);
  // Exit code 3 is worded as a failed read, every other ending as a failed request.
  const bool reading = out->status.kind == process::ExitStatus::Kind::exited && out->status.code == 3;
  return fail(fmt::format("catalog {} failed: {}", reading ? "read" : "request", said));
}

// Returns the number of rows held, fetching only when needed. Say a fetch is stored at 0 s: calls
// before 300 s answer from it. If the attempt at 300 s fails, calls before 360 s fail at once with
// "backed off", and the next one tries again. A failure leaves the earlier rows in place, so
// snapshots goes on serving them.
Result<std::size_t> refresh_catalog() {
  auto& st = catalog_state();
  {
    std::lock_guard lock(catalog_mutex());
    const SteadyTime now = monotonic_now(st);
    if (st.fetched && now - st.fetched->first < kFreshFor) return st.fetched->second.size();
    if (st.last_attempt && now - *st.last_attempt < kBackOff) return fail("catalog fetch backed off");
    // Stamped under the same lock as the tests above and before the fetch begins, so of several
    // simultaneous callers only one goes on to fetch. The lock is then released, so snapshots does
    // not wait for the network.
    st.last_attempt = now;
  }

  auto body = TQ_TRY(fetch_catalog(catalog_url()));
  auto rows = TQ_TRY(parse_catalog(body));

  std::lock_guard lock(catalog_mutex());
  // Taken before the rows are moved into the state, after which `rows` no longer holds them.
  const std::size_t count = rows.size();
  st.fetched.emplace(monotonic_now(st), std::move(rows));
  return count;
}

// The marker outweighs config.json: a directory that already has its configuration but still
// carries the marker is not ready.
bool snapshot_ready(const fs::path& dir) {
  return exists_following(dir / "config.json") && !exists_following(dir / kIncompleteMarker);
}

std::vector<SnapshotInfo> snapshots() {
  std::vector<SnapshotInfo> list;
  {
    // The rows are copied under the lock, and the file system is examined afterwards on the copy,
    // so slow disk access does not block a refresh.
    std::lock_guard lock(catalog_mutex());
    const auto& st = catalog_state();
    if (st.fetched) list = st.fetched->second;
  }
  // Empty only when nothing has been fetched yet, since stored rows are never empty.
  if (list.empty()) list = builtin_catalog();
  const auto root = models_dir();
  if (!root) return list;
  for (auto& entry : list) {
    // An id that is not one plain name would reach outside the models directory.
    if (!files::is_plain_component(entry.id)) {
      entry.cached = entry.incomplete = entry.manifest = false;
      continue;
    }
    // `cached` and `incomplete` are looked up separately and cannot stand in for each other: both
    // are false for a model with no directory, and also for a directory that has neither
    // config.json nor the marker.
    const fs::path dir = *root / entry.id;
    entry.cached = snapshot_ready(dir);
    entry.incomplete = exists_following(dir / kIncompleteMarker);
    entry.manifest = exists_following(dir / kServingManifest);
    if (entry.cached) entry.path = lossy(dir);
  }
  return list;
}

// Lists each ready directory under the models directory, whether or not a catalogue names it. A
// missing or unreadable models directory gives an empty list, not an error.
std::vector<ModelInfo> list() {
  std::vector<ModelInfo> out;
  const auto root = models_dir();
  if (!root) return out;
  std::error_code ec;
  fs::directory_iterator it(*root, ec);
  if (ec) return out;
  // The increment reports through `ec` instead of throwing. An error part way ends the walk, and
  // the models found up to then are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::string id = text::from_utf8_lossy(entry.filename().native());
    if (id.starts_with('.')) continue;
    std::error_code canon_ec;
    // An entry may be a link to a directory elsewhere: the id stays the name of the link, while
    // the path and the size are those of its target. If it cannot be resolved, the entry's own
    // path is used.
    fs::path path = fs::canonical(entry, canon_ec);
    if (canon_ec) path = entry;
    if (!snapshot_ready(path)) continue;
    std::uint64_t bytes = 0;
    std::error_code list_ec;
    for (fs::directory_iterator files(path, list_ec); !list_ec && files != fs::directory_iterator();
         files.increment(list_ec)) {
      std::error_code st_ec;
      // Looks at the entry itself and not through a link, so only regular files lying directly in
      // the directory are summed; links and subdirectories add nothing to the size.
      const auto status = files->symlink_status(st_ec);
      if (st_ec || !fs::is_regular_file(status)) continue;
      const auto size = files->file_size(st_ec);
      if (!st_ec) bytes += size;
    }
    // Counted in units of 2^30 bytes: 1610612736 bytes give 1.5.
    const double gib = static_cast<double>(bytes) / static_cast<double>(1ULL << 30);
    out.push_back(ModelInfo{std::move(id), lossy(path), static_cast<float>(gib)});
  }
  // Directory iteration has no defined order, so sorting by id keeps the answer stable between
  // calls.
  std::sort(out.begin(), out.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.id < b.id; });
  return out;
}

// Reads the window from config.json by trying the known places in order. None when the file cannot
// be read or parsed, or when no place holds a usable number.
std::optional<std::uint64_t> context_window_tokens(const fs::path& dir) {
  auto text = files::read_regular(dir / "config.json", files::kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto config = json::parse(*text);
  if (!config) return std::nullopt;
  static constexpr const char* kPointers[] = {
      "/text_config/max_position_embeddings", "/max_position_embeddings",
      "/model_config/max_position_embeddings", "/text_config/context_length",
      "/context_length", "/n_ctx"};
  // The first place holding a non-negative integer decides; a string, a fraction or a negative
  // number is passed over. That integer must lie within 1024 to 2000000, or the answer is none
  // without trying the rest. So 512 under text_config gives none even if /n_ctx says 8192.
  for (const char* pointer : kPointers) {
    const json::Value::json_pointer ptr(pointer);
    if (!config->contains(ptr)) continue;
    const auto& v = config->at(ptr);
    std::optional<std::uint64_t> found;
    if (v.is_number_unsigned()) {
      found = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      found = static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    if (!found) continue;
    if (*found >= 1024 && *found <= 2000000) return found;
    return std::nullopt;
  }
  return std::nullopt;
}

// A status made without running the tool: not available, not managed, no version, and `why` as its
// detail. It is not stored as the last known status.
MlxRuntimeStatus mlx_runtime_unchecked(std::string why) {
  // The launcher as far as it is known without asking the tool: the override, else the search.
  std::string launcher;
  std::error_code ec;
  // An override that does not name a regular file falls back to the search. The overload with `ec`
  // makes a failing lookup count as false instead of throwing.
  if (const char* v = std::getenv("TARNQUIVER_MLX_VLM_SERVER"); v && std::filesystem::is_regular_file(v, ec)) {
    launcher = v;
  } else {
    launcher = bin::resolve("mlx_vlm.server");
  }
  return MlxRuntimeStatus{false, std::move(launcher), std::nullopt, false, std::move(why)};
}

namespace {

// Empty until a first check has been remembered, and again after forget_runtime_status.
struct LastRuntimeStatus {
  std::mutex mutex;  // guards status
  std::optional<MlxRuntimeStatus> status;
};
LastRuntimeStatus& last_runtime_status() {
  static auto* last = new LastRuntimeStatus;  // never destroyed: checks may end at exit
  return *last;
}

// Stores a copy and hands the same status back, so the caller can record and return it in one
// step. When checks overlap, the one that finishes last is kept.
MlxRuntimeStatus remembered(MlxRuntimeStatus status) {
  auto& last = last_runtime_status();
  std::lock_guard lock(last.mutex);
  last.status = status;
  return status;
}

// Declared ahead because mlx_runtime_status calls it before its definition further down; both
// unnamed namespace blocks in a source file are one and the same namespace.
MlxRuntimeStatus checked_runtime_status();

}  // namespace

// Returns a copy and starts no check, so it does not wait for the tool. None means that no check
// has been remembered yet.
std::optional<MlxRuntimeStatus> mlx_runtime_last_known() {
  auto& last = last_runtime_status();
  std::lock_guard lock(last.mutex);
  return last.status;
}

// Runs a full check, which may block for up to the status timeout. Failures such as a missing tool
// are remembered like successes; only a busy refusal is returned without being stored, so the
// earlier answer stays available from mlx_runtime_last_known. `managed` is tested first because
// then the detail is the tool's own text and not a refusal.
MlxRuntimeStatus mlx_runtime_status() {
  auto status = checked_runtime_status();
  // A call refused for want of a place found nothing out.
  if (status.managed || !bin::refused_as_busy(status.detail)) return remembered(std::move(status));
  return status;
}

namespace {

// Asks the tool for its status and always comes back with a record. Failures are told in `detail`,
// with `managed` false and the launcher found locally; otherwise the fields are taken from the
// tool's answer.
MlxRuntimeStatus checked_runtime_status() {
  const std::string launcher = bin::mlx_server();
  process::Command cmd = bin::command("tarnquiver");
  for (const char* a : {"models", "runtime", "status", "--json"}) cmd.arg(a);
  process::RunOptions opts;
  opts.timeout = kStatusTimeout;
  auto out = process::run(std::move(cmd), opts);
  std::optional<std::string> start_error;
  if (!out) {
    start_error = out.error();
  } else if (out->timed_out) {
    start_error = process::timed_out_message(kStatusTimeout);
  }
  // A call refused for want of a place says nothing of the tool: it is told as busy, with no
  // advice to install or repair anything.
  if (start_error && bin::refused_as_busy(*start_error)) {
    return MlxRuntimeStatus{false, launcher, std::nullopt, false, *start_error};
  }
  if (start_error) {
    return MlxRuntimeStatus{
        false, launcher, std::nullopt, false,
        fmt::format("Tarnquiver CLI is unavailable ({}); install or update it, then run `tarnquiver "
                    "models runtime repair`",
                    *start_error)};
  }
  // What counts is whether standard output parses as a status record; the exit status is not
  // consulted. A tool that does not know this command ends up in the branch below, with the advice
  // to update it.
  auto status = json::read<ManagedMlxRuntimeStatus>(text::from_utf8_lossy(out->out));
  if (!status) {
    return MlxRuntimeStatus{
        false, launcher, std::nullopt, false,
        fmt::format("Tarnquiver CLI does not expose a compatible managed MLX/VLM runtime ({}); "
                    "update the CLI, then run `tarnquiver models runtime repair`",
                    status.error())};
  }
  // `managed` is true here even if the runtime is unhealthy: it says that the tool answered in the
  // expected form, while `healthy` supplies availability. desktop_health relies on the difference.
  return MlxRuntimeStatus{status->healthy, status->server_binary, status->runtime_version, true,
                          status->detail};
}

}  // namespace

namespace testing {
void forget_runtime_status() {
  auto& last = last_runtime_status();
  std::lock_guard lock(last.mutex);
  last.status.reset();
}

// Clears both time stamps along with the rows, because times taken from the previous clock cannot
// be compared with those of the new one. An empty `clock` brings back the real one.
void reset_catalog(MonotonicClock clock) {
  std::lock_guard lock(catalog_mutex());
  auto& st = catalog_state();
  st.fetched.reset();
  st.last_attempt.reset();
  st.clock = std::move(clock);
}
}  // namespace testing

}  // namespace tq::models

namespace tq::commands {

// Each call may queue a refresh, but the fresh and back-off windows in refresh_catalog let most
// repeats end without a fetch. The outcome is discarded, so a failed fetch does not show here: the
// rows are then the last ones fetched or the built-in ones.
std::vector<models::SnapshotInfo> list_snapshot_models() {
  // Detached: the answer is the index as it stands; a fetched catalogue shows up next time.
  tasks::spawn_blocking([] { (void)models::refresh_catalog(); });
  return models::snapshots();
}

}  // namespace tq::commands
