// Oracle task proposals and the shared writes of task and report files.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "core/time.h"
#include "evals/oracle_dispatch.h"

namespace tq::oracle_dispatch {

namespace fs = std::filesystem;

namespace {

// One row of the table in kinds(). The views point at string literals, so a row owns no text, and
// inputs holds bare file names that inputs_for joins to the artifact root.
struct KindSpec {
  std::string_view kind;
  std::vector<std::string_view> inputs;
  std::string_view instruction;  // empty for "custom": the user's prompt
  std::string_view answer_shape;
};

// Built on first use and never changed afterwards, so the pointers find_kind hands out stay valid.
// Row order is also the order in which build_task lists the accepted kinds in its error.
const std::vector<KindSpec>& kinds() {
  static const std::vector<KindSpec> table = {
      {"summarize_failures",
       {"outcome.json", "runs-index.json"},
       "Summarize the failure modes in this workload's training/eval runs. Group failures by shared cause, cite run "
       "ids as evidence, and keep each hypothesis falsifiable.",
       R"({"failure_groups": [{"label", "count", "example_run_ids", "hypothesis"}], "summary"})"},
      {"propose_next_target",
       {"outcome.json", "runs-index.json", "dataset-manifest.json"},
       "Propose the single most promising next training target for this workload. Your proposal is a DRAFT for "
       "deterministic validation downstream \xE2\x80\x94 never assume it will be executed as-is.",
       R"({"target", "rationale", "expected_rows", "proposed_mapping"})"},
      {"diagnose_chain",
       {"outcome.json", "runs-index.json"},
       "Diagnose the artifact chain for this workload: walk the run lineage, identify where quality or data volume "
       "degrades, and state the most likely root cause.",
       R"({"chain_diagnosis": [{"step", "observation", "suspicion"}], "root_cause_hypothesis", "suggested_check"})"},
      {"custom", {"outcome.json"}, "", R"({"answer", "evidence_paths"})"},
  };
  return table;
}

// Exact, case-sensitive match; null means the kind is unknown, and callers must test for it.
const KindSpec* find_kind(std::string_view kind) {
  for (const auto& spec : kinds()) {
    if (spec.kind == kind) return &spec;
  }
  return nullptr;
}

// For messages and JSON only: bytes that are not valid UTF-8 are replaced, so the text may not
// lead back to the same file.
std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string sys_error(int err) { return std::strerror(err); }

}  // namespace

std::vector<std::string> inputs_for(std::string_view kind, const fs::path& artifact_root) {
  std::vector<std::string> out;
  const KindSpec* spec = find_kind(kind);
  if (!spec) return {path_text(artifact_root / "outcome.json")};
  for (std::string_view name : spec->inputs) out.push_back(path_text(artifact_root / std::string(name)));
  return out;
}

std::string gen_task_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto raw = crypto::random_bytes(16); raw && raw->size() == 16) {
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = std::uint8_t((*raw)[i]);
  } else {
    // Without random bytes, the id comes from the first 16 bytes of a hash over the clock in
    // nanoseconds and the process id, so an id is produced either way.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto digest = crypto::sha256(
        fmt::format("{}:{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), ::getpid()));
    std::copy_n(digest.begin(), 16, bytes.begin());
  }
  return crypto::uuid_v4_from(bytes);
}

bool is_uuid_text(std::string_view id) {
  // This test comes first because the reads of positions 14 and 19 below rely on the length. The
  // 36 characters are groups of 8, 4, 4, 4 and 12 hex digits plus four hyphens.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  // Position 14 holds the version digit and position 19 the variant, which must be 8, 9, a or b.
  // Lowering the case lets A and B pass too, as the hex check already does.
  const char variant = static_cast<char>(std::tolower(static_cast<unsigned char>(id[19])));
  return id[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string now_iso() { return time::iso_seconds(time::now()); }

// Builds the task in memory and writes nothing. The root is checked first, then the kind and
// prompt, so a bad root is reported ahead of an unknown kind. A prompt given with a kind other
// than custom is ignored.
Result<json::Value> build_task(std::string_view kind, const fs::path& artifact_root,
                               const std::optional<std::string>& prompt) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing, so a path that cannot be examined
  // takes this same failure branch.
  if (!fs::is_directory(artifact_root, ec)) {
    return fail(fmt::format("The workload artifact root does not exist: {}", path_text(artifact_root)));
  }
  std::vector<std::string> inputs = inputs_for(kind, artifact_root);
  const KindSpec* spec = find_kind(kind);
  std::string instruction;
  if (spec && spec->kind == "custom") {
    // A missing prompt becomes an empty view, so absent and all-blank prompts meet the same error.
    std::string_view trimmed = prompt ? text::trim(*prompt) : std::string_view{};
    if (trimmed.empty()) return fail("A custom oracle task needs a non-empty prompt.");
    // Counted after trimming and in characters, not bytes; exactly 4000 still passes.
    if (text::char_count(trimmed) > 4000) return fail("Custom oracle prompts are bounded to 4000 characters.");
    instruction = std::string(trimmed);
  } else if (spec) {
    instruction = std::string(spec->instruction);
  } else {
    std::string expected;
    for (const auto& k : kinds()) expected += (expected.empty() ? "" : ", ") + std::string(k.kind);
    return fail(fmt::format("Unknown oracle task kind '{}'. Expected one of: {}.", kind, expected));
  }

  const std::string root = path_text(artifact_root);
  // The instruction goes in as an argument, not as part of the format string, so braces in a
  // user's prompt stay literal text. The same holds for the JSON braces of answer_shape further
  // down.
  std::string composed = fmt::format(
      "You are a bounded analysis oracle for the Tarnquiver desktop app.\nTask kind: {}\nWorkload artifact root: "
      "{}\n\n{}\n\nYou may read ONLY these artifact files (by path):\n",
      kind, root, instruction);
  // The same list is stored under "inputs", which keeps the prompt and the task record in
  // agreement.
  for (const auto& input : inputs) composed += fmt::format("  - {}\n", input);
  composed += fmt::format(
      "\nDo not read any other files under the artifact root \xE2\x80\x94 in particular never raw dataset split "
      "files containing payloads.\nIf an `tarnquiver-desktop` MCP server is configured for this session, you may use "
      "its tools for live app state; it speaks only to the local desktop app.\nYour FINAL output must be exactly one "
      "JSON object with this shape:\n{}\nThe object is a proposal draft for deterministic validation. It is never "
      "auto-executed. No prose after the JSON object.\n",
      spec->answer_shape);

  json::Value task = json::Value::object();
  task["schema_version"] = kTaskSchema;
  task["task_id"] = gen_task_id();
  task["created_at"] = now_iso();
  task["kind"] = kind;
  task["prompt"] = composed;
  task["workload_artifact_root"] = root;
  task["inputs"] = inputs;
  task["constraints"] = {{"max_runtime_seconds", 300},
                         {"network", "false-by-default; only the localhost MCP endpoint is provided"}};
  task["status"] = "proposed";
  return task;
}

// Composes the task, then stores it as oracle-tasks/<task_id>.json under the trimmed root. A
// failure in either step is returned and no task is handed back.
Result<json::Value> propose_oracle_task(std::string_view artifact_root, std::string_view kind,
                                        const std::optional<std::string>& custom_prompt) {
  const fs::path root{std::string(text::trim(artifact_root))};
  json::Value task = TQ_TRY(build_task(kind, root, custom_prompt));
  const fs::path task_path = root / "oracle-tasks" / (task["task_id"].get<std::string>() + ".json");
  TQ_CHECK(write_json_atomic(task_path, task));
  // Added after the write, so the returned value has task_path but the file does not. Passing that
  // value on to set_task_status would put it in the file.
  task["task_path"] = path_text(task_path);
  return task;
}

// Writes a temporary file, syncs it and renames it over the target, so a reader finds either the
// old content or the complete new content. A bare file name with no directory part is refused.
Status write_json_atomic(const fs::path& path, const json::Value& value) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path parent = path.parent_path();
  if (parent.empty()) return fail("The oracle task path has no parent directory.");
  if (auto made = files::create_private_directories(parent); !made) {
    return fail(fmt::format("Could not create {}: {}", path_text(parent), made.error()));
  }

  // Placed beside the target because rename cannot cross file systems. Process id and counter keep
  // concurrent writers apart: process 812 uses .oracle-task.tmp-812-0, then
  // .oracle-task.tmp-812-1.
  const fs::path tmp = parent / fmt::format(".oracle-task.tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  std::string text;
  // Serialized before the file is opened, so an exception here leaves no temporary file behind.
  try {
    text = json::write_pretty(value);
  } catch (const std::exception& e) {
    return fail(fmt::format("Could not serialize the oracle artifact: {}", e.what()));
  }
  text += '\n';

  // Takes the error number by value, because unlink may overwrite errno before the message is
  // built.
  const auto write_failed = [&](int err) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("Could not write {}: {}", path_text(path), sys_error(err)));
  };
  // Exclusive and not through a link: a planted name in a shared directory cannot redirect it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // No unlink on this path: the open failed, so a file of that name would not be ours to remove.
  if (fd < 0) return fail(fmt::format("Could not write {}: {}", path_text(path), sys_error(errno)));
  process::Fd owned(fd);
  if (auto written = process::write_all(owned, text); !written) {
    owned.reset();
    ::unlink(tmp.c_str());
    return fail(fmt::format("Could not write {}: {}", path_text(path), written.error()));
  }
  // Must come before the rename; otherwise a crash could leave the final name pointing at data
  // that never reached the disk.
  if (::fsync(fd) != 0) return write_failed(errno);
  owned.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return write_failed(errno);
  return {};
}

// Rewrites the whole file from the caller's value. That value is changed first, so after a failed
// write it already holds the new status while the file keeps the old one. A value that is not an
// object is written unchanged.
Status set_task_status(json::Value& task, const fs::path& task_path, std::string_view status) {
  if (task.is_object()) task["status"] = status;
  return write_json_atomic(task_path, task);
}

}  // namespace tq::oracle_dispatch
