/*
 * Turns a finished remote run's files into an outcome summary and records the run in workload-wide
 * files. The entry point reads a run's receipt, then its result and plan, derives local dataset
 * facts from the plan, builds the outcome document and writes it as outcome.json beside the
 * receipt. It then updates runs-index.json in the workload directory, adding a line to
 * eval-results.v1.jsonl when the index does not yet hold the run. The index decides whether a run
 * is new, so a per-root mutex covers its read, the log append and its replacement. Optional input
 * that is missing mostly becomes null, while unreadable documents stop the work.
 */
#include "training_runs/training_outcome.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "core/time.h"

namespace tq::training_outcome {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEvalResultSchema = "tarnquiver.eval_result.v1";
// Only this many leading failures are clustered; the rest still count in
// failure_examples_returned.
constexpr std::size_t kClusteredFailures = 25;
constexpr std::size_t kClusterExamples = 3;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Returns the value whatever its type, and null both for a missing key and for a non-object, so
// callers can copy optional fields without checking the parent first.
json::Value copy_of(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json::Value(nullptr) : *it;
}

// Stricter than copy_of: a value of another type counts as absent, so a numeric id never passes
// for text.
std::optional<std::string> string_at(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Integers are accepted and widened, so a threshold of 1 reads as 1.0; a numeric string such as
// "0.9" counts as absent.
std::optional<double> number_at(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// JSON has no notation for NaN or infinity, so both are stored as null, the same as a missing
// number.
json::Value float_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

json::Value string_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Writers of one artifact root must not interleave between reading the index and replacing it,
// or one run's entry would be lost. Never destroyed, so no exit-time use can touch a dead map.
std::shared_ptr<std::mutex> root_lock(const fs::path& root) {
  // Guards the map only for the lookup, so recordings under different roots do not wait for one
  // another.
  static auto* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::error_code ec;
  // Different spellings of one directory must give one key, or two writers would hold different
  // mutexes. The weak form also accepts a path whose tail does not exist yet; the absolute path is
  // the fallback when resolving fails.
  fs::path key = fs::weakly_canonical(root, ec);
  if (ec) key = fs::absolute(root, ec);
  std::lock_guard lock(*guard);
  auto& slot = (*locks)[key.string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  // Shared ownership keeps the mutex valid for the caller after the map's guard is released.
  return slot;
}

Status append_eval_line(const fs::path& log, const std::string& line) {
  // O_NOFOLLOW: a link planted where the log should be never redirects the write.
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("Could not open the eval lineage log: {}", os_error(errno)));
  // The newline joins the record in one buffer, so a single append-mode write carries the whole
  // line to the end of the log.
  const std::string bytes = line + "\n";
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (written < 0) return fail(fmt::format("Could not append the eval lineage record: {}", os_error(err)));
  // A write may accept fewer bytes than asked without setting an error, so the count is compared
  // too. Failing here stops the caller before it replaces the index.
  if (static_cast<std::size_t>(written) != bytes.size()) {
    return fail("Could not append the eval lineage record: short write");
  }
  return {};
}

// Fixed point with three decimals; fmt rounds the exact binary value, ties to even.
std::string three_places(double value) { return fmt::format("{:.3f}", value); }

}  // namespace

// Reading and parsing fail with different messages, so a missing or oversized file can be told
// from a malformed one.
Result<json::Value> read_json(const fs::path& path) {
  auto bytes = files::read_regular(path, files::kMaxRecordBytes);
  if (!bytes) return fail(fmt::format("Could not read {}: {}", path.string(), bytes.error().cause()));
  auto value = json::parse(*bytes);
  if (!value) return fail(fmt::format("{} is not valid JSON.", path.string()));
  return std::move(*value);
}

Result<json::Value> read_json_beneath(const fs::path& root, const fs::path& relative) {
  // Used only in messages; the open itself works from root and relative so that each step below
  // root can be checked.
  const fs::path path = root / relative;
  auto bytes = files::read_beneath(root, relative, files::kMaxRecordBytes);
  if (!bytes) return fail(fmt::format("Could not read {}: {}", path.string(), bytes.error().cause()));
  auto value = json::parse(*bytes);
  if (!value) return fail(fmt::format("{} is not valid JSON.", path.string()));
  return std::move(*value);
}

// Looks the metric up in the result's "metrics" array of id and value objects: {"id":
// "correct_answers", "value": 0.91} gives 0.91. Elements that are not objects or lack a string id
// are passed over, and no match gives an empty optional, which later shows as null.
std::optional<double> metric_value(const json::Value& result, std::string_view metric_id) {
  if (!result.is_object()) return std::nullopt;
  auto metrics = result.find("metrics");
  if (metrics == result.end() || !metrics->is_array()) return std::nullopt;
  for (const auto& element : *metrics) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>() != metric_id) continue;
    // The first element with the id decides, even when its value is unusable.
    auto value = element.find("value");
    if (value == element.end() || !value->is_number()) return std::nullopt;
    return value->get<double>();
  }
  return std::nullopt;
}

// Best effort: it has no error path, so a missing manifest, an unreadable one or a plan without
// artifacts just leaves the matching fields at their defaults. The outcome and the lineage can
// then still be written.
LocalDatasetContext local_dataset_context(const json::Value& plan, const fs::path& run_dir) {
  LocalDatasetContext context;
  if (auto manifest_path = string_at(plan, "source_manifest_path")) {
    if (auto manifest = read_json(*manifest_path)) {
      context.source_sha256 = string_at(*manifest, "source_sha256");
      if (manifest->is_object() && manifest->contains("mapping")) {
        context.group_column = string_at((*manifest)["mapping"], "group_column");
      }
      if (manifest->is_object() && manifest->contains("split_policy")) {
        auto name = string_at((*manifest)["split_policy"], "name");
        // A substring test, so a longer policy name that contains the word counts as well.
        context.stratified = name && name->find("stratified") != std::string::npos;
      }
    }
  }
  if (!plan.is_object() || !plan.contains("artifacts") || !plan["artifacts"].is_array()) return context;
  for (const auto& artifact : plan["artifacts"]) {
    auto role = string_at(artifact, "artifact_role");
    // Later entries are not consulted once a held-out artifact is found, even if that one yields
    // no row count; see the break below.
    if (!role || *role != "heldout") continue;
    std::error_code ec;
    auto path = string_at(artifact, "path");
    // The file may sit at the path the plan names or under its fixed name in the run directory.
    // The error_code overload makes an inaccessible path read as not present instead of throwing.
    const bool present = (path && fs::is_regular_file(*path, ec)) || fs::is_regular_file(run_dir / "heldout.jsonl", ec);
    // Whole numbers only: the reader keeps "120.0" and "1e2" as floats, so they never count.
    const json::Value& rows = artifact.contains("row_count") ? artifact["row_count"] : json::Value();
    // The count comes from the plan, not from reading the file, but is kept only while a local
    // file exists. A row_count of 120 gives 120; -1 leaves the field empty. A set heldout_rows
    // therefore also means that the targets are available locally.
    if (present && (rows.is_number_unsigned() || (rows.is_number_integer() && rows.get<std::int64_t>() >= 0))) {
      context.heldout_rows = rows.get<std::uint64_t>();
    }
    break;
  }
  return context;
}

// Runs of one workload share an index through this mapping: /w/remote-training/r1 and
// /w/remote-training/r2 both give /w. A run kept anywhere else is its own root, with its own index
// and log.
fs::path artifact_root_of(const fs::path& run_dir) {
  // A trailing slash leaves an empty last component, so /w/remote-training/r1/ is first cut to
  // /w/remote-training/r1. Without that, its parent would be the run directory itself and the name
  // test below would miss.
  fs::path dir = run_dir;
  while (!dir.empty() && !dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && parent.filename() == "remote-training") {
    // A relative remote-training/r1 has nothing above its parent, so the root would be empty; the
    // run directory is returned instead.
    const fs::path root = parent.parent_path();
    if (!root.empty() && root != parent) return root;
  }
  return dir;
}

// Builds the one log line for a run. Fields that a remote run cannot fill, such as latency, token
// counts and the harness hash, are explicit nulls, so the record keeps the same set of keys
// whatever the plan and result contain.
json::Value lineage_record(const json::Value& plan, const json::Value& result, std::string_view run_id,
                           const std::optional<std::string>& source_sha256) {
  // Decides both score and status: with no usable correct_answers metric the record has a null
  // score and the status "unscored".
  const auto score = metric_value(result, "correct_answers");
  const auto split_hash = string_at(plan, "split_hash");
  json::Value model = nullptr;
  // The result's own output_model wins whenever the key is present, even if its value is null; the
  // planned name is used only when the key is absent.
  if (result.is_object() && result.contains("output_model")) {
    model = result["output_model"];
  } else if (plan.is_object() && plan.contains("output_model_name")) {
    model = plan["output_model_name"];
  }
  return json::Value{
      {"capture_run_id", nullptr},
      {"cost", {{"basis", "train-api-metered"}, {"usd", copy_of(result, "spend_usd")}}},
      {"created_at", files::timestamp()},
      {"latency_ms", nullptr},
      {"model", std::move(model)},
      {"output_model_name", copy_of(plan, "output_model_name")},
      {"provenance",
       {{"artifact_refs", json::Value::array({copy_of(plan, "plan_path")})},
        {"harness_sha256", nullptr},
        {"split_sha256", string_or_null(split_hash)}}},
      {"recipe_id", copy_of(plan, "recipe_id")},
      {"route", "remote-training"},
      {"run_id", run_id},
      {"runtime_backend", "remote-training"},
      {"schema_version", kEvalResultSchema},
      {"score", float_or_null(score)},
      {"source_sha256", string_or_null(source_sha256)},
      {"split", "holdout"},
      {"split_hash", string_or_null(split_hash)},
      {"status", score ? "ok" : "unscored"},
      {"subscores", nullptr},
      {"task_id", "remote-training-heldout-aggregate"},
      {"tokens", {{"completion", nullptr}, {"prompt", nullptr}}},
      {"training_outcome", copy_of(result, "outcome")},
  };
}

// Records a run under its workload root, and may be repeated for the same run_id: the first call
// appends a log line and an index entry, later ones only refresh the entry. Failing before the
// final replacement leaves the index on disk as it was.
Result<json::Value> record_run_lineage(const json::Value& plan, const json::Value& result, std::string_view run_id,
                                       std::string_view status, const fs::path& run_dir) {
  const LocalDatasetContext context = local_dataset_context(plan, run_dir);
  const fs::path root = artifact_root_of(run_dir);
  const fs::path index_path = root / "runs-index.json";
  const fs::path log_path = root / "eval-results.v1.jsonl";

  // Held from the read of the index to its replacement, so no overlapping recording loses an entry
  // or writes a second line for one run.
  auto lock = root_lock(root);
  std::lock_guard held(*lock);

  std::optional<json::Value> existing;
  std::error_code ec;
  // An index that exists but cannot be read or parsed ends the call. Treating it as absent would
  // replace it with a new one and drop the earlier runs.
  if (fs::is_regular_file(index_path, ec)) existing = TQ_TRY(read_json_beneath(root, "runs-index.json"));

  json::Value entry{{"accuracy", float_or_null(metric_value(result, "correct_answers"))},
                    {"created_at", files::timestamp()},
                    {"plan_id", copy_of(plan, "plan_id")},
                    {"recipe_id", copy_of(plan, "recipe_id")},
                    {"run_id", run_id},
                    {"split_hash", copy_of(plan, "split_hash")},
                    {"status", status}};
  // The id is the key that entries are matched by, so an empty one would merge unrelated runs into
  // a single entry.
  if (run_id.empty()) return fail("A runs-index entry needs a run_id.");

  json::Value index;
  if (!existing) {
    index = json::Value{{"runs", json::Value::array()}, {"schema_version", kRunsIndexSchema}};
  } else {
    index = std::move(*existing);
    auto version = string_at(index, "schema_version");
    // An index in another schema is left untouched instead of being rewritten in this one. Passing
    // this test also shows that the index is an object, which the lookups below rely on.
    if (!version || *version != kRunsIndexSchema) return fail("The existing runs-index has an unexpected schema.");
  }
  if (!index.contains("runs") || !index["runs"].is_array()) return fail("The runs-index is missing its runs list.");

  json::Value& runs = index["runs"];
  bool appended = true;
  for (auto& old : runs) {
    auto old_id = string_at(old, "run_id");
    // Entries without a string run_id are skipped and stay in the list as they are.
    if (!old_id || *old_id != run_id) continue;
    // Keeps the time of the first recording; the other fields take the new values.
    if (old.contains("created_at")) entry["created_at"] = old["created_at"];
    old = std::move(entry);
    appended = false;
    break;
  }
  if (appended) {
    runs.push_back(std::move(entry));
    // The line goes out before the index names the run: a failed append leaves the run
    // unrecorded, so the next recording writes its line instead of never writing one.
    std::string line;
    try {
      // Encoding may throw; catching it here turns that into an ordinary failure before either
      // file has been changed.
      line = json::write(lineage_record(plan, result, run_id, context.source_sha256));
    } catch (const std::exception&) {
      return fail("The eval lineage record could not be encoded.");
    }
    TQ_CHECK(append_eval_line(log_path, line));
  }
  // The index is written even when no line was appended, because a repeated recording may have
  // changed the accuracy or status.
  TQ_CHECK(files::replace_private_json(index_path, index));
  return json::Value{{"appended", appended},
                     {"eval_results_path", log_path.string()},
                     {"runs_index_path", index_path.string()}};
}

// Pass has three states: true, false, and null when either the threshold or the observed value is
// missing. Meeting the threshold exactly passes, so 0.9 against 0.9 is true, which matches the
// strict less-than tests for the next steps.
json::Value gate(std::optional<double> threshold, std::optional<double> observed) {
  json::Value pass = nullptr;
  if (threshold && observed) pass = *observed >= *threshold;
  return json::Value{{"observed", float_or_null(observed)}, {"pass", pass}, {"threshold", float_or_null(threshold)}};
}

// Groups failures by the answer that was expected, largest group first. Expected answers b, a, b,
// c give b with 2, then a and c with 1 each. Anything but an array gives an empty list.
json::Value failure_clusters(const json::Value& failures) {
  struct Cluster {
    std::string expected;
    std::uint64_t count = 0;
    json::Value examples = json::Value::array();
  };
  std::vector<Cluster> clusters;
  if (failures.is_array()) {
    const std::size_t n = std::min(failures.size(), kClusteredFailures);
    for (std::size_t i = 0; i < n; ++i) {
      const json::Value& failure = failures[i];
      // A failure with no string under "expected" is still counted, in a shared "(unknown)" group.
      const std::string key = string_at(failure, "expected").value_or("(unknown)");
      json::Value example{{"actual", copy_of(failure, "actual")}, {"input_summary", copy_of(failure, "input_summary")}};
      auto it = std::find_if(clusters.begin(), clusters.end(), [&](const Cluster& c) { return c.expected == key; });
      if (it == clusters.end()) {
        clusters.push_back(Cluster{key, 1, json::Value::array({std::move(example)})});
        continue;
      }
      ++it->count;
      // The count goes on after the examples are full: five failures with one expected answer give
      // a count of 5 and the first three examples.
      if (it->examples.size() < kClusterExamples) it->examples.push_back(std::move(example));
    }
  }
  // Ties are ordered by the expected text, so the output does not depend on which group was met
  // first.
  std::stable_sort(clusters.begin(), clusters.end(), [](const Cluster& a, const Cluster& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.expected < b.expected;
  });
  json::Value out = json::Value::array();
  for (auto& c : clusters) {
    out.push_back(json::Value{{"count", c.count}, {"examples", std::move(c.examples)}, {"expected", c.expected}});
  }
  return out;
}

// Assembles the document without touching any file. Only the result's outcome is required; missing
// metrics or thresholds appear as nulls and produce no advice about their gate.
Result<json::Value> build_outcome(const json::Value& plan, const json::Value& result, std::string_view run_id,
                                  const LocalDatasetContext& context) {
  const auto outcome = string_at(result, "outcome");
  if (!outcome) return fail("The training result omitted its outcome.");
  // Taken from the service's own verdict, not from the gates computed here, which are reported
  // beside it.
  const bool promoted = *outcome == "promoted";
  const auto accuracy = metric_value(result, "correct_answers");
  const auto improvement = metric_value(result, "improvement_over_base");
  const auto min_accuracy = number_at(plan, "minimum_accuracy");
  const auto min_improvement = number_at(plan, "minimum_improvement_over_base");
  const json::Value failures = copy_of(result, "failures");

  json::Value next_steps = json::Value::array();
  // The full values are compared and rounding is applied only to the message text. A missing
  // threshold or metric is not treated as a miss.
  if (min_accuracy && accuracy && *accuracy < *min_accuracy) {
    next_steps.push_back(fmt::format(
        "The run missed the minimum-accuracy gate ({} < {}). Inspect the failure clusters below, add training "
        "coverage for the dominant expected answers, and re-run.",
        three_places(*accuracy), three_places(*min_accuracy)));
  }
  if (min_improvement && improvement && *improvement < *min_improvement) {
    next_steps.push_back(
        fmt::format("Improvement over the base model missed its gate ({} < {}); the base model may already cover "
                    "this workload.",
                    three_places(*improvement), three_places(*min_improvement)));
  }
  // Added whatever the outcome, so next_steps is never empty.
  next_steps.push_back(
      "The server returned aggregate metrics only (no per-example or per-label results). For a per-label "
      "breakdown, run a local eval pass over the local heldout.jsonl targets \u2014 `tarnquiver capture-import "
      "predict-classification` scores a local model per example.");
  if (context.group_column) {
    next_steps.push_back(fmt::format(
        "The dataset manifest has a stratum-like column ({}); a stratified per-group analysis is possible locally "
        "once per-example predictions exist.",
        *context.group_column));
  }
  if (promoted) {
    next_steps.push_back(
        "The run passed its promotion gates. Verify the promoted model on live-shaped traffic before ramping.");
  }

  // Same preference as in the lineage record, except that the planned name must be a string to be
  // used here.
  json::Value output_model = nullptr;
  if (result.is_object() && result.contains("output_model")) {
    output_model = result["output_model"];
  } else if (auto name = string_at(plan, "output_model_name")) {
    output_model = *name;
  }
  json::Value metrics = json::Value::array();
  if (result.is_object() && result.contains("metrics")) metrics = result["metrics"];

  return json::Value{
      {"accuracy", float_or_null(accuracy)},
      {"created_at", files::timestamp()},
      {"data_completeness",
       {{"failure_examples_returned", failures.is_array() ? failures.size() : std::size_t{0}},
        {"note",
         "The training service returns aggregate metrics plus at most 25 truncated failure snippets. Per-example "
         "and per-label results are not available from the server; heldout metrics come from server-side "
         "evaluation."},
        {"per_example_results", false},
        {"per_label_breakdown", false}}},
      {"failure_clusters", failure_clusters(failures)},
      {"gates",
       {{"minimum_accuracy", gate(min_accuracy, accuracy)},
        {"minimum_improvement_over_base", gate(min_improvement, improvement)}}},
      {"heldout",
       {{"evaluated_by", "server-aggregate-only"},
        {"rows_local", context.heldout_rows ? json::Value(*context.heldout_rows) : json::Value(nullptr)},
        {"targets_available_locally", context.heldout_rows.has_value()}}},
      {"metrics", std::move(metrics)},
      {"next_steps", std::move(next_steps)},
      {"outcome", *outcome},
      {"output_model", std::move(output_model)},
      {"plan_id", copy_of(plan, "plan_id")},
      {"promoted", promoted},
      {"run_id", run_id},
      {"schema_version", kOutcomeSchema},
      {"spend_usd", copy_of(result, "spend_usd")},
      {"stratified_analysis",
       {{"possible", context.group_column.has_value()},
        {"stratified_split_policy", context.stratified},
        {"stratum_column", string_or_null(context.group_column)}}},
  };
}

// Entry point, given the path of the run's receipt. It can be repeated for a run: outcome.json is
// replaced, and the index recognises the run by its id.
Result<json::Value> summarize_outcome(std::string_view run_manifest_path) {
  std::error_code ec;
  // Resolves links and relative parts and requires the file to exist, so the run directory derived
  // from it below is the real one. Blank input is refused as unavailable.
  const fs::path receipt_path = fs::canonical(fs::path(std::string(text::trim(run_manifest_path))), ec);
  if (ec || text::trim(run_manifest_path).empty()) return fail("The remote training run is unavailable.");
  const json::Value receipt = TQ_TRY(read_json(receipt_path));
  const auto run_id = string_at(receipt, "run_id");
  if (!run_id || run_id->empty()) return fail("The remote training run omitted its run_id.");
  const fs::path run_dir = receipt_path.parent_path();
  if (run_dir.empty() || run_dir == receipt_path) return fail("The remote training run has no private directory.");
  const fs::path result_path = run_dir / "result.json";
  // Checked ahead of the read so that a run still in progress gets advice to poll instead of a
  // read error.
  if (!fs::is_regular_file(result_path, ec)) {
    return fail("This run has no result.json yet. Poll the run until it reaches a terminal status, then summarize.");
  }
  const json::Value result = TQ_TRY(read_json_beneath(run_dir, "result.json"));
  // The receipt may name a plan outside the run directory, which is why this goes through
  // read_json and not the variant confined to a root. Without a name, plan.json beside the receipt
  // is used.
  const fs::path plan_path = string_at(receipt, "plan_path").value_or((run_dir / "plan.json").string());
  const json::Value plan = TQ_TRY(read_json(plan_path));
  const LocalDatasetContext context = local_dataset_context(plan, run_dir);
  json::Value outcome = TQ_TRY(build_outcome(plan, result, *run_id, context));
  const fs::path outcome_path = run_dir / "outcome.json";
  // Written before the lineage is recorded, so a failure there still leaves the summary on disk,
  // and summarizing again repeats both steps.
  TQ_CHECK(files::replace_private_json(outcome_path, outcome));
  // The index status says only whether the run was cancelled. A run that finished without being
  // promoted is also "completed"; the verdict itself goes into the lineage line as
  // training_outcome.
  const std::string status = string_at(result, "outcome") == std::optional<std::string>("cancelled") ? "cancelled" : "completed";
  json::Value lineage = TQ_TRY(record_run_lineage(plan, result, *run_id, status, run_dir));
  return json::Value{{"lineage", std::move(lineage)},
                     {"outcome", std::move(outcome)},
                     {"outcome_path", outcome_path.string()},
                     {"schema_version", kOutcomeSchema}};
}

}  // namespace tq::training_outcome
