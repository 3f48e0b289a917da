/*
 * Runs three operations of the command-line tool on a finished classifier run: predicting a label
 * for one text, repeating the evaluation and exporting predictions. Each call starts from the run
 * manifest, which is read afresh and checked before the tool is started, so nothing is kept
 * between calls. Prediction drives its own child process because the text has to go in through
 * standard input; the other two go through run_one_shot with the path that completed_run_manifest
 * returns. The tool's JSON is handed to a validator for that operation, which returns it unchanged
 * or fails with a message meant for the user.
 */
#include "classifiers/classifier_use.h"

#include <cmath>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>

#include "classifiers/capture_import.h"
#include "classifiers/classification_run.h"
#include "core/json/json_fields.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "shell/bin.h"

namespace tq::workload_drop {

namespace fs = std::filesystem;

namespace {

// These three schema names are compared with the whole value in the answer, so a tool that starts
// writing another version is refused until the constant here follows.
constexpr std::string_view kPredictionSchema = "tarnquiver.capture_import.classification_prediction.v1";
constexpr std::string_view kRepeatSchema = "tarnquiver.local_classifier.repeat_evaluation.v1";
constexpr std::string_view kExportSchema = "tarnquiver.local_classifier.prediction_export.v1";
// Counted in bytes, since it is held against std::string::size(): text with multi-byte characters
// reaches it with fewer than 4096 characters.
constexpr std::size_t kMaxText = 4096;
// Counted in characters after trimming, unlike kMaxText. The refusal message in
// predict_classification spells out 4,000, so the two must change together.
constexpr std::size_t kMaxPredictionChars = 4000;
constexpr std::uint64_t kMaxExportRows = 10000;

using json_fields::member;
using json_fields::is_text;
using json_fields::is_bool;

bool is_string_member(const json::Value& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v && v->is_string();
}

// Accepts 1 to 4096 bytes: an empty string counts as omitted, just like a missing key or a value
// of another type.
bool bounded_text(const json::Value& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v && v->is_string() && !v->get_ref<const std::string&>().empty() &&
         v->get_ref<const std::string&>().size() <= kMaxText;
}

// Takes the pointer straight from a member lookup, so a null one is refused here and callers need
// no check of their own. Both ends are allowed, and whole numbers pass too: 0, 1 and 0.5 are
// accepted, 1.01 is not.
bool unit_interval(const json::Value* v) {
  if (!v || !v->is_number()) return false;
  const double x = v->get<double>();
  return std::isfinite(x) && x >= 0.0 && x <= 1.0;
}

// The local-only boundary shared by the repeat and export records.
bool local_boundary(const json::Value& answer, std::string_view schema) {
  const auto* boundary = member(answer, "data_boundary");
  return is_text(answer, "schema_version", schema) && is_bool(answer, "local_only", true) && boundary &&
         boundary->is_object() && is_bool(*boundary, "dataset_uploaded", false) &&
         is_bool(*boundary, "telemetry_sent", false);
}

// The path's canonical form and the file's parsed record; the messages name the run as `what`.
struct RunRecord {
  fs::path path;
  json::Value record;
};

// The two templates marked with braces reach fmt through fmt::runtime, which skips the
// compile-time check. Each may use one placeholder at most, because a single argument is supplied;
// a second one would throw when the error is reported.
struct RecordMessages {
  std::string_view unavailable;  // with "{}"
  std::string_view choose;
  std::string_view unreadable;  // with "{}"
  std::string_view malformed;
};

// Turns a path given by the user into a parsed JSON record, with a separate message for each
// stage: resolving, choosing the file, reading and parsing. With named_manifest set, the file must
// also be called run-manifest.json. The contents are not judged here; callers check the fields.
Result<RunRecord> read_run_record(std::string_view run_manifest_path, bool named_manifest, const RecordMessages& m) {
  std::error_code ec;
  const std::string_view trimmed = text::trim(run_manifest_path);
  fs::path p;
  // A blank path is given an error code by hand, so it ends in the same "unavailable" message as a
  // path that does not exist.
  if (trimmed.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else p = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail(fmt::format(fmt::runtime(m.unavailable), ec.message()));
  // The name is tested on the canonical path, after links are resolved: a link called latest.json
  // that leads to run-manifest.json passes, while a link called run-manifest.json that leads to
  // other.json does not.
  if (!fs::is_regular_file(p, ec) || (named_manifest && p.filename() != "run-manifest.json")) {
    return fail(std::string(m.choose));
  }
  auto data = files::read_regular(p, files::kMaxRecordBytes);
  // The file can be replaced between the test above and the opening, so a path that is no longer a
  // regular file gets the same message as one that never was.
  if (!data && data.error().fault == files::OpenFault::not_regular) return fail(std::string(m.choose));
  if (!data) return fail(fmt::format(fmt::runtime(m.unreadable), data.error().cause()));
  auto parsed = json::parse(*data);
  if (!parsed) return fail(std::string(m.malformed));
  return RunRecord{std::move(p), std::move(*parsed)};
}

constexpr OneShotMessages kRepeatMessages{
    "Could not repeat this classifier evaluation ({}). Open Status to repair the CLI.",
    "The repeat evaluation failed. {}", "The repeat evaluation returned malformed JSON."};
constexpr OneShotMessages kExportMessages{"Could not export local predictions ({}). Open Status to repair the CLI.",
                                          "The prediction export failed. {}",
                                          "The prediction export returned malformed JSON."};

}  // namespace

Result<std::string> completed_run_manifest(std::string_view run_manifest_path) {
  RunRecord run = TQ_TRY(read_run_record(run_manifest_path, true,
                                         {"The local classifier run is unavailable: {}",
                                          "Choose a completed local classifier run manifest.",
                                          "The local classifier run could not be read: {}",
                                          "The local classifier run is malformed."}));
  if (!is_string_member(run.record, "run_id")) return fail("The local classifier run omitted its id.");
  // Taken out before the record is moved into the validation on the next statement; read
  // afterwards, the id could already be gone.
  const std::string run_id = run.record["run_id"];
  TQ_TRY(validate_classification_training_result(std::move(run.record), run_id));
  return run.path.string();
}

Result<json::Value> predict_classification(std::string_view run_manifest_path, std::string_view text_in,
                                           std::chrono::milliseconds deadline) {
  // Any file name is accepted here, unlike in completed_run_manifest; what the record holds
  // decides.
  RunRecord run = TQ_TRY(read_run_record(run_manifest_path, false,
                                         {"The local training run is unavailable: {}",
                                          "Choose a completed local training run.",
                                          "The local training run could not be read: {}",
                                          "The local training run is malformed."}));
  if (!is_string_member(run.record, "run_id")) return fail("The local training run omitted its id.");
  const auto* model = member(run.record, "model");
  if (!model || !is_string_member(*model, "resolved_id")) return fail("The local training run omitted its base model.");
  const std::string run_id = run.record["run_id"];
  // Kept with the run id until the end, when the tool's answer must name the same run and the same
  // base model.
  const std::string base_model_id = (*model)["resolved_id"];
  TQ_TRY(validate_classification_training_result(run.record, run_id));

  const std::string_view text = text::trim(text_in);
  // Measured on the trimmed text, which is also what gets sent: blank input counts as 0 and is
  // refused, and spaces around 4,000 characters do not push it over the limit.
  const std::size_t chars = text::char_count(text);
  if (chars < 1 || chars > kMaxPredictionChars) return fail("Enter a new expense between 1 and 4,000 characters.");

  process::Command cmd = bin::command("tarnquiver");
  for (const char* arg : {"capture-import", "predict-classification", "--run-manifest"}) cmd.arg(arg);
  // The text goes through standard input, which keeps it out of the process's argument list.
  cmd.arg(run.path.string()).arg("--text-stdin").arg("--json");
  cmd.stdin_mode = process::Stdio::pipe();
  cmd.stdout_mode = process::Stdio::pipe();
  cmd.stderr_mode = process::Stdio::pipe();
  auto child = process::Child::spawn(cmd);
  if (!child) return fail(fmt::format("Could not run the local classifier: {}", child.error()));
  // Both outputs drain before the text is written, so a chatty tool can never block the write.
  process::Capture out(child->take_stdout(), kOneShotOutputLimit);
  process::Capture err(child->take_stderr());
  process::Fd input = child->take_stdin();
  if (!input) return fail("The local classifier did not accept private input.");
  if (auto written = process::write_all(input, text); !written) {
    return fail(fmt::format("Could not send private input to the local classifier: {}", written.error()));
  }
  // Closing the pipe marks the end of the text. A tool that reads to the end of its input would
  // otherwise keep waiting until the deadline passed.
  input.reset();

  auto status = child->wait_for(deadline);
  if (!status) {
    child->terminate();
    return fail(fmt::format("Could not finish the local classifier: {}", process::timed_out_message(deadline)));
  }
  const process::Captured stdout_text = out.finish(std::chrono::milliseconds(500));
  const process::Captured stderr_text = err.finish(std::chrono::milliseconds(500));
  if (!status->success()) return fail(fmt::format("The local classifier failed. {}", bounded_detail(stderr_text.data)));
  // Output cut off at the limit is refused without parsing. The empty failure is only a marker,
  // replaced by the message on the next line.
  auto answer = stdout_text.truncated ? Result<json::Value>(fail("")) : json::parse(stdout_text.data);
  if (!answer) return fail("The local classifier returned malformed JSON.");
  return validate_classification_prediction(std::move(*answer), run_id, base_model_id);
}

Result<json::Value> validate_classification_prediction(json::Value answer, std::string_view run_id,
                                                       std::string_view base_model_id) {
  // Ties the answer to the run that was asked: for run id "r7" the model id must be exactly
  // "classifier.r7", and the base model must be the one the manifest named.
  if (!is_text(answer, "schema_version", kPredictionSchema) || !is_text(answer, "run_id", run_id) ||
      !is_bool(answer, "local_only", true) || !is_string_member(answer, "label") ||
      !is_string_member(answer, "text_sha256") || !is_text(answer, "model_id", fmt::format("classifier.{}", run_id)) ||
      !is_text(answer, "base_model_id", base_model_id)) {
    return fail("The local classifier returned an invalid prediction.");
  }
  const auto* scores = member(answer, "scores");
  if (!scores || !scores->is_array()) return fail("The local classifier omitted bounded scores.");
  // Between 1 and 100 scores are accepted, so a prediction always carries at least one.
  if (scores->empty() || scores->size() > 100) return fail("The local classifier returned invalid bounded scores.");
  for (const auto& entry : *scores) {
    if (!unit_interval(member(entry, "score")) || !is_string_member(entry, "label")) {
      return fail("The local classifier returned an invalid score.");
    }
  }
  return answer;
}

Result<json::Value> repeat_classification_evaluation(std::string_view run_manifest_path,
                                                     std::chrono::milliseconds deadline) {
  // The manifest is checked before the tool starts, so an unsuitable run fails with its own
  // message, and the tool receives the canonical path.
  const std::string manifest = TQ_TRY(completed_run_manifest(run_manifest_path));
  json::Value answer =
      TQ_TRY(run_one_shot("repeat-classification-evaluation", {"--run-manifest", manifest}, kRepeatMessages, deadline));
  return validate_repeat_classification_evaluation(std::move(answer));
}

Result<json::Value> validate_repeat_classification_evaluation(json::Value answer) {
  const auto* verdict = member(answer, "verdict");
  // Drift is a valid outcome of a repeat and is passed on like a reproduced result; only a verdict
  // with some other status is refused.
  if (!local_boundary(answer, kRepeatSchema) || !verdict || !verdict->is_object() ||
      !(is_text(*verdict, "status", "reproduced") || is_text(*verdict, "status", "drift_detected"))) {
    return fail("The repeat evaluation returned invalid local evidence.");
  }
  for (std::string_view key : {"run_id", "model_id", "generated_at", "artifact_path"}) {
    if (!bounded_text(answer, key)) return fail(fmt::format("The repeat evaluation omitted {}.", key));
  }
  const auto* repeat = member(answer, "repeat");
  if (!repeat || !repeat->is_object()) return fail("The repeat evaluation omitted its measured result.");
  for (std::string_view key : {"accuracy", "macro_f1"}) {
    if (!unit_interval(member(*repeat, key))) return fail(fmt::format("The repeat evaluation returned invalid {}.", key));
  }
  return answer;
}

Result<json::Value> export_classification_predictions(std::string_view run_manifest_path,
                                                      std::chrono::milliseconds deadline) {
  const std::string manifest = TQ_TRY(completed_run_manifest(run_manifest_path));
  json::Value answer =
      TQ_TRY(run_one_shot("export-classification-predictions", {"--run-manifest", manifest}, kExportMessages, deadline));
  return validate_classification_prediction_export(std::move(answer));
}

Result<json::Value> validate_classification_prediction_export(json::Value answer) {
  if (!local_boundary(answer, kExportSchema)) return fail("The prediction export returned invalid local evidence.");
  const auto* rows = member(answer, "row_count");
  // The type is tested before the value is read as unsigned, so a negative or fractional count
  // never reaches the conversion. Exactly 10000 rows still pass.
  if (!rows || !is_unsigned_integer(*rows) || rows->get<std::uint64_t>() > kMaxExportRows) {
    return fail("The prediction export returned an invalid row count.");
  }
  const std::uint64_t row_count = rows->get<std::uint64_t>();
  // Gives no value for a count that is missing, of the wrong kind or larger than row_count. Both
  // parts are therefore at most 10000, and their sum below cannot overflow.
  auto count_within = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto* v = member(answer, key);
    if (!v || !is_unsigned_integer(*v) || v->get<std::uint64_t>() > row_count) return std::nullopt;
    return v->get<std::uint64_t>();
  };
  const auto predicted = count_within("predicted_row_count");
  if (!predicted) return fail("The prediction export returned an invalid labeled count.");
  const auto skipped = count_within("skipped_row_count");
  if (!skipped) return fail("The prediction export returned an invalid skipped count.");
  // Every row is either predicted or skipped: with 120 rows, 100 and 20 pass, while 100 and 19 are
  // refused although each is within range.
  if (*predicted + *skipped != row_count) return fail("The prediction export row counts do not reconcile.");
  for (std::string_view key : {"run_id", "model_id", "source_path", "output_path", "manifest_path"}) {
    if (!bounded_text(answer, key)) return fail(fmt::format("The prediction export omitted {}.", key));
  }
  return answer;
}

}  // namespace tq::workload_drop
