/*
 * Turns training plans, dataset manifests and run manifests into the JSON that ties an experiment
 * to its data and artifact, and drives the tarnquiver command-line tool that keeps experiments and
 * queues benchmark runs. The readers resolve and parse a chosen file, then insist on the hashes
 * and names they copy out. Calls to the tool resolve their directory first and then go through
 * cli_json, which turns a finished process into parsed JSON or a failure message. Nothing is
 * cached between calls: records live on disk, so a comparison run first makes sure its experiment
 * is in the benchmark directory.
 */
#include "training_runs/experiment_lineage.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/files.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "models/creds.h"
#include "shell/bin.h"
#include "training_runs/spend_approval.h"
#include "training_runs/training_outcome.h"

namespace tq::experiment_lineage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kContextSchema = "tarnquiver.desktop.lineage_context.v1";
constexpr std::string_view kExperimentSchema = "tarnquiver.experiment.v1";
constexpr std::string_view kBridgeSchema = "tarnquiver.desktop.benchmark_bridge.v1";
constexpr std::string_view kLocalSftSchema = "tarnquiver.local_sft.run.v1";
constexpr std::string_view kLineageLabel = "experiment lineage directory";
constexpr std::string_view kBenchmarkLabel = "benchmark directory";
constexpr std::string_view kRootLabel = "workload artifact root";
constexpr std::size_t kDiagnosticChars = 800;
constexpr std::size_t kCliOutputLimit = std::size_t{16} << 20;
constexpr auto kProbeDeadline = std::chrono::seconds(30);

std::string os_error(const std::error_code& ec) { return ec.message(); }

// Messages for one kind of file. The first two are format strings with one {} for the system's
// reason; malformed is sent as it stands, so a {} in it would reach the user.
struct FileWords {
  const char* unavailable;
  const char* unreadable;
  const char* malformed;
};

// Trim, resolve, read whole, parse: the first steps of each lineage reader.
Result<std::pair<json::Value, fs::path>> read_chosen(std::string_view text, const FileWords& words) {
  std::error_code ec;
  const fs::path path = fs::canonical(fs::path(std::string(text::trim(text))), ec);
  if (ec) return fail(fmt::format(fmt::runtime(words.unavailable), os_error(ec)));
  auto value = training_outcome::read_json(path);
  if (!value) {
    // read_json names the path; these messages carry only the system's reason.
    const std::string& message = value.error();
    // Must match the start of read_json's message exactly. If that wording changes, the prefix
    // test fails and an unreadable file is reported as malformed.
    const std::string prefix = fmt::format("Could not read {}: ", path.string());
    if (message.starts_with(prefix)) {
      return fail(fmt::format(fmt::runtime(words.unreadable), message.substr(prefix.size())));
    }
    return fail(words.malformed);
  }
  return std::pair{std::move(*value), path};
}

bool non_empty_string(const json::Value& object, const char* key) {
  // The order matters: the key must be known to exist before it is indexed, and the value known to
  // be a string before get_ref. Callers rely on a true answer to read the key as text without
  // further checks.
  return object.is_object() && object.contains(key) && object[key].is_string() &&
         !object[key].get_ref<const std::string&>().empty();
}

// Values from outside that become one argument of the tool.
bool safe_argument(std::string_view value) { return !value.starts_with('-') && process::check_safe_argument(value).has_value(); }

// The text travels as a single command-line argument, which operating systems limit in length, so
// the size is checked on the serialized form: 102,400 bytes pass and 102,401 fail. A value that
// cannot be serialized gives the caller's message instead of an exception.
Result<std::string> input_json(const json::Value& value, const char* unserializable) {
  std::string text;
  try {
    text = json::write(value);
  } catch (const std::exception&) {
    return fail(unserializable);
  }
  if (text.size() > kMaxInputBytes) {
    return fail(fmt::format("The experiment input is larger than {} KiB; send a smaller record.", kMaxInputBytes / 1024));
  }
  return text;
}

// The "benchmarks --help" probe: its help text, or why it could not run.
Result<std::optional<std::string>> probe_help() {
  process::Command command = bin::command("tarnquiver");
  command.args.insert(command.args.end(), {"benchmarks", "--help"});
  process::RunOptions options;
  options.timeout = kProbeDeadline;
  auto ran = process::run(std::move(command), options);
  if (!ran) return fail(ran.error());
  if (ran->timed_out) return fail(process::timed_out_message(kProbeDeadline));
  // The tool ran but exited with an error. That is an empty optional, kept apart from the failures
  // above so that a caller can tell a tool without the verb from one that could not run.
  if (!ran->status.success()) return std::optional<std::string>();
  return std::optional<std::string>(text::from_utf8_lossy(ran->out));
}

}  // namespace

// The path must exist, because canonical resolves it on disk. The result is absolute, so it cannot
// begin with a dash and be taken for an option when it is passed to the tool. The label only words
// the failure.
Result<fs::path> canonical_dir(std::string_view path, std::string_view label) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(text::trim(path))), ec);
  if (ec) return fail(fmt::format("The {} is unavailable: {}", label, os_error(ec)));
  if (!fs::is_directory(canonical, ec)) return fail(fmt::format("The {} must be a directory.", label));
  return canonical;
}

// The plan's split_hash becomes selection_hash and the folder holding the plan becomes
// lineage_dir. The file is read twice, once to parse it and once to digest its bytes, and the two
// reads must agree.
Result<json::Value> plan_lineage_context(std::string_view plan_path) {
  auto [plan, path] = TQ_TRY(read_chosen(plan_path, {"The training plan is unavailable: {}",
                                                     "The training plan could not be read: {}",
                                                     "The training plan is malformed."}));
  if (!non_empty_string(plan, "split_hash")) return fail("The training plan omitted its split hash.");
  // The mere presence of source_dataset_id selects it. If it is there but null or empty, the next
  // check fails; workload_name is not tried in its place.
  const char* source_key = plan.is_object() && plan.contains("source_dataset_id") ? "source_dataset_id" : "workload_name";
  if (!non_empty_string(plan, source_key)) return fail("The training plan omitted its source dataset.");
  if (!path.has_parent_path()) return fail("The training plan has no parent directory.");
  // The digest of the plan's own bytes goes into the experiment, so its spend approval covers
  // exactly this plan and no later edit of it.
  auto bytes = files::read_regular(path, files::kMaxRecordBytes);
  if (!bytes) return fail(fmt::format("The training plan could not be read: {}", bytes.error().cause()));
  // Ties the digest to the values already checked. Without this, a plan rewritten between the two
  // reads could give the split hash of one version and the digest of another. Parsed values are
  // compared, so a change of whitespace alone passes, and the digest is then that of the second
  // read.
  if (json::parse(*bytes) != plan) return fail("The training plan changed while it was being read.");
  return json::Value{
      {"data_selection",
       {{"plan_sha256", files::sha256_bytes(*bytes)}, {"selection_hash", plan["split_hash"]}, {"source", plan[source_key]}}},
      {"lineage_dir", path.parent_path().string()},
      {"schema_version", kContextSchema}};
}

// The selection_hash is the train split's hash alone, while splits_sha256 covers all three splits,
// so a change to dev or holdout shows in the second and not in the first.
Result<json::Value> dataset_lineage_context(std::string_view manifest_path) {
  auto [manifest, path] = TQ_TRY(read_chosen(manifest_path, {"The dataset manifest is unavailable: {}",
                                                             "The dataset manifest could not be read: {}",
                                                             "The dataset manifest is malformed."}));
  if (!non_empty_string(manifest, "dataset_id")) return fail("The dataset manifest omitted its dataset id.");
  if (!manifest.contains("splits") || !manifest["splits"].is_object()) {
    return fail("The dataset manifest omitted its verified splits.");
  }
  const json::Value& splits = manifest["splits"];
  std::string fingerprint;
  // The order of the names and the form of each line are part of the digest. Hashes aa, bb and cc
  // give train:aa, dev:bb and holdout:cc, each ended by a line feed; reordering them would change
  // splits_sha256 for unchanged data.
  for (const char* name : {"train", "dev", "holdout"}) {
    if (!splits.contains(name) || !non_empty_string(splits[name], "sha256")) {
      return fail(fmt::format("The dataset manifest omitted the {} split hash.", name));
    }
    fingerprint += fmt::format("{}:{}\n", name, splits[name]["sha256"].get<std::string>());
  }
  std::string lineage_dir;
  std::error_code ec;
  // The recorded artifact_root wins only while it is an existing directory. Otherwise, for example
  // after the dataset was moved, the manifest's own folder stands in. Passing ec makes a
  // filesystem error count as no directory instead of throwing.
  if (manifest.contains("artifact_root") && manifest["artifact_root"].is_string() &&
      fs::is_directory(manifest["artifact_root"].get<std::string>(), ec)) {
    lineage_dir = manifest["artifact_root"].get<std::string>();
  } else if (path.has_parent_path()) {
    lineage_dir = path.parent_path().string();
  } else {
    return fail("The dataset manifest has no usable artifact root.");
  }
  return json::Value{{"data_selection",
                      {{"selection_hash", splits["train"]["sha256"]},
                       {"source", manifest["dataset_id"]},
                       {"splits_sha256", files::sha256_bytes(fingerprint)}}},
                     {"lineage_dir", lineage_dir},
                     {"schema_version", kContextSchema}};
}

// Describes the adapter of a local SFT run, taking its path and checksum from the manifest as
// written; the adapter itself is not opened or hashed here.
Result<json::Value> training_artifact_ref(std::string_view run_manifest_path) {
  auto [manifest, path] = TQ_TRY(read_chosen(run_manifest_path, {"The training run manifest is unavailable: {}",
                                                                 "The training run manifest could not be read: {}",
                                                                 "The training run manifest is malformed."}));
  if (!manifest.is_object() || !manifest.contains("schema_version") || manifest["schema_version"] != kLocalSftSchema) {
    return fail(
        "This training run has no benchmark-servable artifact yet (only local SFT adapters can run as a local "
        "benchmark arm).");
  }
  if (!manifest.contains("model") || !manifest["model"].is_object()) return fail("The training run manifest omitted its model.");
  const json::Value& model = manifest["model"];
  if (!non_empty_string(model, "adapter_path")) return fail("The training run manifest omitted its adapter path.");
  // The checksum is optional. A missing or non-text one becomes an empty string, so the sha256 key
  // is present either way and a reader must be ready for it to be empty.
  const bool has_sha = model.contains("adapter_sha256") && model["adapter_sha256"].is_string();
  return json::Value{{"kind", "lora_adapter"},
                     {"ref", model["adapter_path"]},
                     {"sha256", has_sha ? model["adapter_sha256"] : json::Value("")}};
}

// Runs the tool and parses its whole standard output as one JSON value. The failures are worded
// apart: the tool could not run or ran out of time, it exited with an error, or its output was not
// usable JSON.
Result<json::Value> cli_json(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  process::Command command = bin::command("tarnquiver");
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.die_with_parent = true;
  process::RunOptions options;
  options.timeout = deadline;
  options.capture_limit = kCliOutputLimit;
  auto ran = process::run(std::move(command), options);
  const auto cannot_run = [](const std::string& why) {
    return fail(fmt::format("Could not run the Tarnquiver CLI ({}). Open Status to repair the CLI, then retry.", why));
  };
  if (!ran) return cannot_run(ran.error());
  if (ran->timed_out) return cannot_run(process::timed_out_message(deadline));
  if (!ran->status.success()) {
    const std::string err = text::from_utf8_lossy(ran->err);
    // The diagnostic is a view into err, so err has to outlive it. After a failed exit only
    // standard error is used, trimmed and cut to 800 characters; standard output is ignored.
    const std::string_view diagnostic = text::truncate_chars(text::trim(err), kDiagnosticChars);
    return fail(diagnostic.empty() ? std::string("No diagnostic was returned.") : std::string(diagnostic));
  }
  auto value = json::parse(text::trim(ran->out));
  // Output is captured up to 16 MiB, or 16,777,216 bytes. A cut capture is refused even if it
  // parses, since the start of a longer text can be valid JSON by itself, as 12 is of 123.
  if (!value || ran->out_truncated) return fail("The Tarnquiver CLI returned malformed JSON.");
  return std::move(*value);
}

// Checks the schema and the form of the experiment id, each type before its value is used. Other
// fields are passed through unchecked, so callers must not assume them.
Result<json::Value> validate_experiment_envelope(const json::Value& value) {
  if (!value.is_object() || !value.contains("schema_version") || value["schema_version"] != kExperimentSchema ||
      !value.contains("experiment_id") || !value["experiment_id"].is_string() ||
      !is_experiment_id(value["experiment_id"].get_ref<const std::string&>())) {
    return fail("The Tarnquiver CLI returned an invalid experiment record.");
  }
  return value;
}

// The record goes inline after --input, not through a file. A successful exit is not enough: the
// reply must also pass as an experiment envelope.
Result<json::Value> record_training_experiment(std::string_view lineage_dir, const json::Value& input) {
  const fs::path dir = TQ_TRY(canonical_dir(lineage_dir, kLineageLabel));
  if (!input.is_object()) return fail("The experiment record must be a JSON object.");
  const std::string text = TQ_TRY(input_json(input, "The experiment record could not be serialized."));
  const json::Value made =
      TQ_TRY(cli_json({"benchmarks", "experiment", "create", dir.string(), "--plain-dir", "--input", text}));
  return validate_experiment_envelope(made);
}

Result<json::Value> update_training_experiment(std::string_view lineage_dir, std::string_view experiment_id,
                                               const json::Value& patch) {
  const fs::path dir = TQ_TRY(canonical_dir(lineage_dir, kLineageLabel));
  // Here the id stands as a bare argument between the directory and the options, so it is checked
  // for a leading dash as well as for its form.
  if (!is_experiment_id(experiment_id) || !safe_argument(experiment_id)) return fail("The experiment id is invalid.");
  if (!patch.is_object()) return fail("The experiment patch must be a JSON object.");
  const std::string text = TQ_TRY(input_json(patch, "The experiment patch could not be serialized."));
  const json::Value made = TQ_TRY(cli_json(
      {"benchmarks", "experiment", "update", dir.string(), std::string(experiment_id), "--plain-dir", "--input", text}));
  return validate_experiment_envelope(made);
}

Result<json::Value> training_experiment_lineage(std::string_view lineage_dir) {
  const fs::path dir = TQ_TRY(canonical_dir(lineage_dir, kLineageLabel));
  // The reply is a listing and not one experiment record, so it is returned without the envelope
  // check used by create and update.
  return cli_json({"benchmarks", "experiment", "list", dir.string()});
}

// Tries the sources in order: the organisation id, then the end of the API key, then, with no
// credentials, the local user name. The middle part of the text, org, key or local, says which one
// was used.
json::Value experiment_approver_identity() {
  std::string identity;
  if (auto creds = creds::resolve()) {
    if (creds->org_id && !text::trim(*creds->org_id).empty()) {
      identity = fmt::format("desktop-app:org:{}", *creds->org_id);
    } else {
      const std::string& key = creds->api_key;
      const std::size_t chars = text::char_count(key);
      std::size_t start = 0;
      // The last four characters, counted as characters rather than bytes.
      for (std::size_t skipped = 0; chars > 4 && skipped < chars - 4; ++skipped) {
        // Moves one character on: utf8_sequence gives the length in bytes at start, and max makes
        // the step at least one byte, so a malformed byte cannot leave start standing still. A key
        // of 10 characters skips 6 and keeps 4.
        start += std::max(1, text::utf8_sequence(key, start));
      }
      // substr throws when its start lies past the end, so start is capped at the size of the key.
      identity = fmt::format("desktop-app:key:{}", key.substr(std::min(start, key.size())));
    }
  } else {
    const char* user = std::getenv("USER");
    // USER may be unset, or hold bytes that are not UTF-8 and so do not belong in JSON text; both
    // cases become unknown.
    const bool usable = user && text::is_valid_utf8(user);
    identity = fmt::format("desktop-app:local:{}", usable ? user : "unknown");
  }
  return json::Value{{"approved_by", identity}};
}

// Either file name marks a benchmark. A filesystem error counts as no file, so the answer is false
// rather than a failure.
bool is_benchmark_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "benchmark.json", ec) || fs::is_regular_file(dir / "manifest.json", ec);
}

bool help_mentions_from_dataset(std::string_view help) {
  while (!help.empty()) {
    const auto nl = help.find('\n');
    std::string_view line = help.substr(0, nl);
    // The verb must open a line, after any indentation, as it would in a list of commands. A line
    // such as "see from-dataset" does not count.
    if (text::trim_start(line).starts_with("from-dataset")) return true;
    // The last line has no line feed. Without this stop, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would not end.
    if (nl == std::string_view::npos) break;
    help.remove_prefix(nl + 1);
  }
  return false;
}

Result<json::Value> benchmark_bridge_status(std::string_view artifact_root) {
  const fs::path root = TQ_TRY(canonical_dir(artifact_root, kRootLabel));
  const fs::path bench = root / "benchmark";
  auto help = probe_help();
  // A probe that could not run is reported as the verb being unavailable, so the directory part of
  // the status still gets through. create_benchmark_from_dataset runs the same probe but passes
  // the reason on.
  const bool available = help && *help && help_mentions_from_dataset(**help);
  return json::Value{{"benchmark_dir", bench.string()},
                     {"benchmark_exists", is_benchmark_dir(bench)},
                     {"from_dataset_available", available},
                     {"schema_version", kBridgeSchema}};
}

Result<json::Value> create_benchmark_from_dataset(std::string_view artifact_root) {
  const fs::path root = TQ_TRY(canonical_dir(artifact_root, kRootLabel));
  // Probes afresh instead of relying on an earlier status call, so neither call has to come before
  // the other.
  auto help = probe_help();
  if (!help) return fail(fmt::format("Could not run the Tarnquiver CLI ({}).", help.error()));
  if (!*help || !help_mentions_from_dataset(**help)) {
    return fail("This Tarnquiver CLI cannot build a benchmark from a dataset yet (no `benchmarks from-dataset` verb).");
  }
  return cli_json({"benchmarks", "from-dataset", root.string(), "--out", (root / "benchmark").string(), "--json"});
}

Result<json::Value> benchmark_run_requests(std::string_view benchmark_dir) {
  const fs::path bench = TQ_TRY(canonical_dir(benchmark_dir, kBenchmarkLabel));
  return cli_json({"runs", "list", "--benchmark", bench.string()});
}

// Checks the request, copies the experiment record into the benchmark if it is needed there, and
// only then queues. The copy is not undone when queueing fails; a retry looks for the record first
// and skips the copy once it is found.
Result<json::Value> queue_benchmark_comparison_run(const ComparisonRequest& request) {
  const fs::path bench = TQ_TRY(canonical_dir(request.benchmark_dir, kBenchmarkLabel));
  if (!is_benchmark_dir(bench)) return fail("Compare on a real benchmark directory (benchmark.json missing).");
  // The label is joined to the artifact path as label=path, so an equals sign in it would blur
  // where the path begins: label a=b with /m would read a=b=/m. The limit of 128 counts bytes, not
  // characters.
  const std::string label(text::trim(request.local_arm_label));
  // The label, the incumbent and the experiment id each go as the value of an option, which the
  // tool reads as that value whatever it begins with, so they need no guard of their own.
  if (label.empty() || label.size() > 128 || label.find_first_of("=,") != std::string::npos) {
    return fail("The trained model arm label is invalid.");
  }
  std::error_code ec;
  const fs::path arm = fs::canonical(fs::path(std::string(text::trim(request.local_arm_ref))), ec);
  if (ec) return fail(fmt::format("The trained model artifact is unavailable: {}", os_error(ec)));
  const std::string incumbent(text::trim(request.incumbent_model));
  if (incumbent.empty() || incumbent.size() > 128 || incumbent.find(',') != std::string::npos) {
    return fail("The incumbent model id is invalid.");
  }
  if (request.experiment_id) {
    const std::string& id = *request.experiment_id;
    if (!is_experiment_id(id)) return fail("The experiment id is invalid.");
    // The run is queued against the benchmark directory, so the record must be there as well. One
    // already present is left alone, even if the lineage directory holds a later one, and
    // lineage_dir is then not needed.
    if (!latest_experiment_record(bench.string(), id)) {
      if (!request.lineage_dir) {
        return fail("The experiment record is not in the benchmark yet and no lineage directory was provided.");
      }
      const fs::path lineage = TQ_TRY(canonical_dir(*request.lineage_dir, kLineageLabel));
      auto record = latest_experiment_record(lineage.string(), id);
      if (!record) return fail("The experiment record could not be found in the lineage directory.");
      const std::string text = TQ_TRY(input_json(*record, "The experiment record could not be serialized."));
      // There is no --plain-dir here, unlike in record_training_experiment: the target is a
      // benchmark directory and not a plain lineage one.
      TQ_TRY(cli_json({"benchmarks", "experiment", "create", bench.string(), "--input", text}));
    }
  }
  std::vector<std::string> args{"runs",     "queue",     "--benchmark",    bench.string(),
                                "--local-arm", fmt::format("{}={}", label, arm.string()),
                                "--models", incumbent, "--incumbent", incumbent, "--trivial-arms", "majority_class"};
  if (request.experiment_id) {
    args.push_back("--experiment");
    args.push_back(*request.experiment_id);
  }
  json::Value queued = TQ_TRY(cli_json(args));
  // A successful exit without a text run id still counts as a failure, so a caller can read run_id
  // from the reply without checking it again.
  if (!queued.is_object() || !queued.contains("run_id") || !queued["run_id"].is_string()) {
    return fail("The Tarnquiver CLI queued a run without a run id.");
  }
  return queued;
}

}  // namespace tq::experiment_lineage
