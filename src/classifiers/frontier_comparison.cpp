/*
 * Runs the tarnquiver tool as a child process to score a completed classifier's held-out rows with
 * a remote model, and lets its answer through only if the record passes a strict check. Consent,
 * the cap and the local run record are checked before the child starts. The calling thread then
 * reads stdout line by line, sending phase lines to the sink and holding a validated result, while
 * a second thread collects stderr. The held record is returned only after the output has ended and
 * the child has exited with success.
 */
#include "classifiers/frontier_comparison.h"

#include <signal.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "classifiers/capture_import.h"
#include "classifiers/classification_run.h"
#include "classifiers/local_training.h"
#include "core/json/json_fields.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "shell/bin.h"

namespace tq::workload_drop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSchema = "tarnquiver.capture_import.frontier_classification.v1";
// The closing slash ends the host name, so the prefix test on `pricing_source` does not accept a
// longer host that merely begins with the same letters.
constexpr std::string_view kPricingOrigin = "https://fireworks.ai/";
// Applied by valid_budget both to the cap the user asks for and to the approved budget in the
// returned record. The refusal text in run_frontier_comparison spells out the same $100, so the
// two must change together.
constexpr double kBudgetCeilingUsd = 100.0;

using json_fields::member;
using json_fields::is_text;
using json_fields::is_bool;

// The pointer looks into `obj` and is good only while that value lives unchanged. A missing key
// and a value of another type both give null, so callers need a single test.
const std::string* text_member(const json::Value& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Anything but an unsigned integer counts as absent. Callers refuse a required field on nullopt,
// but an optional one, such as a phase's `current`, is simply dropped.
std::optional<std::uint64_t> unsigned_member(const json::Value& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (!v || !is_unsigned_integer(*v)) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<double> finite_member(const json::Value& obj, std::string_view key) {
  const auto* v = member(obj, key);
  if (!v || !v->is_number() || !std::isfinite(v->get<double>())) return std::nullopt;
  return v->get<double>();
}

bool hex64(const std::string* s) {
  if (!s || s->size() != 64) return false;
  for (char c : *s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The ceiling itself is allowed and zero is not: 0.01 and 100 pass, 0 and 100.01 fail.
bool valid_budget(double budget) { return std::isfinite(budget) && budget > 0.0 && budget <= kBudgetCeilingUsd; }

struct CheckedRun {
  std::string manifest;
  std::string run_id;
};

// The canonical path is what later goes to the child, so a relative path or a symbolic link in the
// request is resolved once, here.
Result<CheckedRun> checked_run(std::string_view run_manifest_path) {
  std::error_code ec;
  const std::string_view trimmed = text::trim(run_manifest_path);
  fs::path p;
  // A blank path is given the ordinary "no such file" error, so it shares the "unavailable"
  // message below.
  if (trimmed.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else p = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail(fmt::format("The local training run is unavailable: {}", ec.message()));
  if (!fs::is_regular_file(p, ec)) return fail("Choose a completed local training run.");
  auto data = files::read_regular(p, files::kMaxRecordBytes);
  // The answer of is_regular_file can be out of date by the time the file is opened, so the same
  // refusal is repeated for what the open itself found.
  if (!data && data.error().fault == files::OpenFault::not_regular) return fail("Choose a completed local training run.");
  if (!data) return fail(fmt::format("The local training run could not be read: {}", data.error().cause()));
  auto record = json::parse(*data);
  if (!record) return fail("The local training run is malformed.");
  const auto* id = text_member(*record, "run_id");
  if (!id) return fail("The local training run omitted its id.");
  // `id` points into `record`, which the next statement moves from, so the text is copied first.
  std::string run_id = *id;
  TQ_TRY(validate_classification_training_result(std::move(*record), run_id));
  return CheckedRun{p.string(), std::move(run_id)};
}

// One comparator child and its diagnostic reader; every early ending stops the child and joins
// the reader.
class ComparatorRun {
 public:
  // The thread starts in the body, once every member is initialised. Started from the initialiser
  // list, at `reader_`, it could write `detail_` before that string had been constructed.
  ComparatorRun(process::Child& child, process::Fd err) : child_(child) {
    reader_ = std::thread([this, fd = std::move(err)]() mutable { detail_ = read_bounded(std::move(fd), &stop_); });
  }
  ComparatorRun(const ComparatorRun&) = delete;
  ComparatorRun& operator=(const ComparatorRun&) = delete;
  ~ComparatorRun() { abandon(); }

  // The child is ended before the reader is told to stop, so stderr is still drained while the
  // child reacts to the signal and it cannot block on a full pipe.
  void abandon() {
    if (finished_) return;
    terminate_training_child(child_);
    join(true);
  }
  // With `now` false this waits for the end of stderr and so gets the whole diagnostic; with `now`
  // true the reader leaves at its next look at `stop_`. The reader thread writes `detail_` without
  // a lock, so it may be read only after the join. Either way `finished_` turns a later abandon()
  // into nothing, so call join(false) only when the child has already exited.
  std::string join(bool now) {
    if (now) stop_.store(true);
    if (reader_.joinable()) reader_.join();
    finished_ = true;
    return detail_;
  }

 private:
  process::Child& child_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::string detail_ = "No diagnostic was returned.";
  bool finished_ = false;
};

// An error from here ends the whole comparison. A second result line replaces the first, and a
// held record is not yet a success: the exit status still decides.
Status handle_line(const std::string& line, std::string_view run_id, const FrontierSink& on_event,
                   std::optional<json::Value>& held) {
  if (text::trim(line).empty()) return {};
  auto parsed = json::parse(line);
  if (!parsed) return fail("The frontier comparator returned malformed progress JSON.");
  const json::Value& v = *parsed;
  if (is_text(v, "type", "phase")) {
    const FrontierPhase phase = TQ_TRY(validate_frontier_phase(v));
    // The sink may be empty, and calling an empty std::function throws.
    if (on_event) on_event(frontier_event(phase));
    return {};
  }
  if (is_text(v, "type", "result")) {
    const auto* result = member(v, "result");
    if (!result) return fail("The frontier comparator omitted its result.");
    held = TQ_TRY(validate_frontier_comparison_result(*result, run_id));
    return {};
  }
  return fail("The frontier comparator returned an unknown event.");
}

}  // namespace

// Built anew from the checked fields, so nothing else the tool put on its line reaches the window.
json::Ordered frontier_event(const FrontierPhase& phase) {
  json::Ordered event;
  event["type"] = "phase";
  event["phase"] = phase.phase;
  if (phase.current) event["current"] = *phase.current;
  if (phase.total) event["total"] = *phase.total;
  if (phase.message) event["message"] = *phase.message;
  return event;
}

// 25 is formatted as "25.0" and becomes "25"; 12.5 stays "12.5".
std::string budget_text(double budget_usd) {
  std::string s = json::format_f64_plain(budget_usd);
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

Result<json::Value> compare_with_frontier(std::string_view run_manifest_path, std::string_view model_id_in,
                                          bool confirm_remote, bool confirm_spend, double budget_usd,
                                          const FrontierSink& on_event) {
  const std::string model_id = TQ_TRY(safe_identifier(model_id_in, "frontier model id"));
  // The two functions take the sink and the budget in opposite order, and the two consents are
  // neighbouring bools that could be swapped without a type error.
  return run_frontier_comparison(run_manifest_path, model_id, confirm_remote, confirm_spend, on_event, budget_usd);
}

Result<json::Value> run_frontier_comparison(std::string_view run_manifest_path, std::string_view model_id,
                                            bool confirm_remote, bool confirm_spend, const FrontierSink& on_event,
                                            double budget_usd, std::chrono::milliseconds silence) {
  // Both consent tests come before any file or process work, so a refused request reads nothing
  // and starts nothing.
  if (!confirm_remote) {
    return fail("Confirm that held-out examples may be sent to GLM 5.2. Training examples stay on this Mac.");
  }
  if (!confirm_spend || !valid_budget(budget_usd)) {
    return fail("Confirm a positive frontier spend cap of at most $100 before comparing.");
  }
  const CheckedRun checked = TQ_TRY(checked_run(run_manifest_path));
  const std::string& manifest = checked.manifest;
  const std::string& run_id = checked.run_id;

  process::Command cmd = bin::command("tarnquiver");
  for (const char* arg : {"capture-import", "compare-classification-frontier", "--run-manifest"}) cmd.arg(arg);
  // Both flags can be written as constants because the function has already returned unless the
  // user confirmed both.
  cmd.arg(manifest).arg("--model").arg(std::string(model_id)).arg("--confirm-remote").arg("--confirm-spend");
  cmd.arg("--budget-usd").arg(budget_text(budget_usd)).arg("--jsonl");
  cmd.stdout_mode = process::Stdio::pipe();
  cmd.stderr_mode = process::Stdio::pipe();
  auto child = process::Child::spawn(cmd);
  if (!child) return fail(fmt::format("Could not start the frontier comparison: {}", child.error()));
  process::Fd out = child->take_stdout();
  if (!out) return fail("The frontier comparator did not expose progress output.");
  process::Fd err = child->take_stderr();
  if (!err) return fail("The frontier comparator did not expose diagnostic output.");

  // From here every return passes through the destructor of `run`, which stops the child unless
  // join() has been called. `child` is declared earlier and so outlives the reference that `run`
  // keeps.
  ComparatorRun run(*child, std::move(err));
  process::LineReader lines(std::move(out));
  std::optional<json::Value> held;
  // A time-out is told from other read errors only by its text, so this message must be built from
  // the same duration that is passed to next(). With another duration a silent comparator would be
  // reported as a broken stream.
  const std::string quiet = process::timed_out_message(silence);
  // However long the comparison takes, each line must follow the last within `silence`; a
  // comparator that stops talking is stopped (with its group) as the run goes out of scope.
  while (true) {
    // Three outcomes are told apart below: an error, a line, or an empty optional when the output
    // has ended.
    auto next = lines.next({}, silence);
    if (!next && next.error() == quiet) {
      return fail(fmt::format("Could not finish the frontier comparison: {} without progress", quiet));
    }
    if (!next || (*next && !text::is_valid_utf8(**next))) return fail("The frontier comparator progress stream stopped.");
    if (!*next) break;
    if (auto handled = handle_line(**next, run_id, on_event, held); !handled) return fail(std::move(handled).error());
  }
  // Its output has ended: it has as long again to exit.
  auto status = child->wait_for(silence);
  if (!status) return fail(fmt::format("Could not finish the frontier comparison: {} without progress", quiet));
  // The child has exited, so it is right to wait for the rest of stderr here; this also disarms
  // the destructor.
  const std::string detail = run.join(false);
  // The exit status outranks the record: a valid result line followed by a failing exit is still a
  // failure.
  if (!status->success()) return fail(fmt::format("Frontier comparison failed. {}", detail));
  if (!held) return fail("Frontier comparison finished without a validated result.");
  return std::move(*held);
}

Result<FrontierPhase> validate_frontier_phase(const json::Value& line) {
  if (!is_text(line, "type", "phase")) return fail("The frontier comparator returned an invalid phase event.");
  const auto* name = text_member(line, "phase");
  if (!name || (*name != "preparing" && *name != "comparing" && *name != "measuring" && *name != "saving")) {
    return fail("The frontier comparator returned an unknown phase.");
  }
  FrontierPhase phase;
  phase.phase = *name;
  phase.current = unsigned_member(line, "current");
  phase.total = unsigned_member(line, "total");
  // Compared only when both are present: 3 of 2 and 0 of 0 are refused, 0 of 1 passes.
  if (phase.current && phase.total && (*phase.total < 1 || *phase.total < *phase.current)) {
    return fail("The frontier comparator returned invalid measured progress.");
  }
  if (const auto* message = text_member(line, "message")) phase.message = std::string(text::truncate_chars(*message, 240));
  return phase;
}

// Gives the record back unchanged when all checks pass. The pointers taken along the way look into
// `record`, so it must not be moved or altered before the final return.
Result<json::Value> validate_frontier_comparison_result(json::Value record, std::string_view run_id) {
  const auto* requested = text_member(record, "requested_model");
  const auto* served = text_member(record, "served_model");
  // Both names may be absent, but one alone or two that differ are refused.
  const bool models_agree = (!requested && !served) || (requested && served && *requested == *served);
  if (!is_text(record, "schema_version", kRecordSchema) || !is_text(record, "status", "completed") ||
      !is_text(record, "run_id", run_id) || !is_bool(record, "exact_same_holdout", true) || !models_agree) {
    return fail("The frontier comparison did not preserve the exact-run evidence.");
  }
  const auto rows = unsigned_member(record, "row_count");
  if (!rows || *rows < 1 || *rows > 2000) return fail("The frontier comparison has an invalid bounded row count.");
  if (!hex64(text_member(record, "holdout_sha256"))) return fail("The frontier comparison omitted its holdout hash.");

  const auto* heldout = member(record, "heldout");
  if (!heldout || !heldout->is_object()) return fail("The frontier comparison omitted held-out scores.");
  for (std::string_view key : {"accuracy", "macro_f1"}) {
    const auto* v = member(*heldout, key);
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!v || !v->is_number() || !(v->get<double>() >= 0.0 && v->get<double>() <= 1.0)) {
      return fail(fmt::format("The frontier comparison has an invalid {}.", key));
    }
  }
  const auto latency = finite_member(*heldout, "latency_ms_p50");
  const auto failure_count = unsigned_member(*heldout, "failure_count");
  const auto* failures = member(*heldout, "failures");
  // The list may be shorter than the count: 40 failures among 300 rows pass with 25 of them
  // listed, while a count of 301 or a list of 26 does not.
  if (!latency || *latency < 0 || !failure_count || *failure_count > *rows || !failures || !failures->is_array() ||
      failures->size() > 25) {
    return fail("The frontier comparison has invalid latency or failure evidence.");
  }
  const auto* weakest = member(*heldout, "weakest_classes");
  if (!weakest || !weakest->is_array() || weakest->empty() || weakest->size() > 5) {
    return fail("The frontier comparison omitted weakest-category evidence.");
  }
  for (const auto& entry : *weakest) {
    if (!text_member(entry, "label") || !unsigned_member(entry, "support")) {
      return fail("The frontier comparison has invalid category evidence.");
    }
    TQ_TRY(require_metric(entry, {"recall"}));
    TQ_TRY(require_metric(entry, {"f1"}));
  }

  const auto* boundary = member(record, "data_boundary");
  if (!boundary || !boundary->is_object()) return fail("The frontier comparison omitted its data boundary.");
  const auto* retention = text_member(*boundary, "retention_expectation");
  // Each flag must be present with the stated value, so a record that leaves out
  // `training_examples_uploaded` fails just as one that says true.
  if (!is_bool(*boundary, "user_confirmed_remote_comparison", true) ||
      !is_bool(*boundary, "training_examples_uploaded", false) ||
      !is_bool(*boundary, "holdout_examples_uploaded", true) || !retention || retention->empty()) {
    return fail("The frontier comparison returned an invalid consent boundary.");
  }

  const auto* spend = member(record, "spend");
  if (!spend || !spend->is_object()) return fail("The frontier comparison omitted its spend evidence.");
  const auto approved = finite_member(*spend, "approved_budget_usd");
  if (!approved || !valid_budget(*approved)) return fail("The frontier comparison has an invalid approved budget.");
  const auto estimated = finite_member(*spend, "estimated_max_cost_usd");
  if (!estimated || *estimated < 0 || *estimated > *approved) {
    return fail("The frontier comparison exceeded its spend preflight.");
  }
  const auto attributed = finite_member(*spend, "attributed_cost_usd");
  if (!attributed || *attributed < 0 || *attributed > *approved) {
    return fail("The frontier comparison returned invalid attributed spend.");
  }
  const auto input_price = finite_member(*spend, "input_usd_per_million_tokens");
  const auto output_price = finite_member(*spend, "output_usd_per_million_tokens");
  const auto* source = text_member(*spend, "pricing_source");
  const auto* checked_at = text_member(*spend, "pricing_checked_at");
  // Together with the two tests above this keeps attributed <= estimated <= approved. With 5
  // approved and 2 estimated, an attributed cost of 1.5 passes; 2.5 is under the approved budget
  // but is refused here.
  if (!is_bool(*spend, "user_confirmed_spend", true) || !input_price || *input_price <= 0 || !output_price ||
      *output_price <= 0 || !source || !source->starts_with(kPricingOrigin) || !checked_at ||
      *estimated < *attributed || checked_at->empty()) {
    return fail("The frontier comparison returned invalid spend evidence.");
  }
  const auto* artifact = text_member(record, "artifact_path");
  if (!artifact || artifact->empty()) return fail("The frontier comparison omitted its immutable artifact path.");
  return record;
}

}  // namespace tq::workload_drop
