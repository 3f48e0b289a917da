/*
 * Decides whether the record a classifier training returned can stand as proof of a finished,
 * local run. The checks go from the outside in: schema and status, the presence of each required
 * block, then the contents of the blocks, ending with the weakest categories and the verdict. This
 * order matters, because later steps index blocks directly once their presence is settled. The
 * first failure ends the walk with one sentence, and a record that passes is handed back
 * unchanged.
 */
#include "classifiers/classification_run.h"

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/json/json_fields.h"
#include "core/text.h"

namespace tq::workload_drop {

namespace {

constexpr std::string_view kRunSchema = "tarnquiver.capture_import.classification_run.v1";
constexpr std::string_view kSplitPolicy = "deterministic-stratified-group-aware-v2";
constexpr std::string_view kGroupNormalization = "casefold-reference-stripping-v1";
constexpr std::string_view kLinearBaseline = "tfidf-logistic-regression";

using json_fields::member;
using json_fields::is_text;
using json_fields::is_bool;

bool is_string_member(const json::Value& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v && v->is_string();
}

// An empty list passes, but a missing one does not. At most five entries are allowed, and each
// needs a label, an unsigned support count, and recall and f1 within [0, 1].
Status check_weakest_classes(const json::Value& heldout) {
  const auto* weakest = member(heldout, "weakest_classes");
  if (!weakest || !weakest->is_array()) return fail("The training result omitted weakest-category evidence.");
  if (weakest->size() > 5) return fail("The training result has unbounded weakest-category evidence.");
  for (const auto& entry : *weakest) {
    const auto* support = member(entry, "support");
    if (!is_string_member(entry, "label") || !support || !is_unsigned_integer(*support)) {
      return fail("The training result has invalid weakest-category evidence.");
    }
    TQ_TRY(require_metric(entry, {"recall"}));
    TQ_TRY(require_metric(entry, {"f1"}));
  }
  return {};
}

// The verdict need not be favourable: "not_better" passes as well. What is fixed is the baseline
// it was compared with, the one-run flag, and a reason of 1 to 500 characters, counted as
// characters and not bytes. The reason is known to be a string before its text is read.
Status check_verdict(const json::Value& record) {
  const auto* verdict = member(record, "verdict");
  if (!verdict || !verdict->is_object()) return fail("The training result omitted its one-run verdict.");
  const auto* reason = member(*verdict, "reason");
  const bool ok = (is_text(*verdict, "status", "promising") || is_text(*verdict, "status", "improved_not_ready") ||
                   is_text(*verdict, "status", "not_better")) &&
                  is_text(*verdict, "comparison_baseline", kLinearBaseline) && is_bool(*verdict, "one_run_only", true) &&
                  reason && reason->is_string() && !reason->get_ref<const std::string&>().empty() &&
                  text::char_count(reason->get_ref<const std::string&>()) <= 500;
  if (!ok) return fail("The training result has an invalid one-run verdict.");
  return {};
}

Status check_record(const json::Value& r, std::string_view run_id) {
  if (!r.is_object() || !is_text(r, "schema_version", kRunSchema) || !is_text(r, "run_id", run_id) ||
      !is_bool(r, "local_only", true) || !is_text(r, "status", "completed")) {
    return fail("The trainer did not return a completed, local-only classification run.");
  }
  // Settles presence before the code below indexes these keys. For dataset, timings_ms and
  // manifest_path this is the whole check; their contents are not looked at.
  for (std::string_view key : {"data_boundary", "dataset", "split_evidence", "model", "baseline", "linear_baseline",
                               "heldout", "verdict", "timings_ms", "manifest_path"}) {
    if (!r.contains(key)) return fail(fmt::format("The training result omitted {}.", key));
  }

  const auto& boundary = r["data_boundary"];
  if (!boundary.is_object()) return fail("The training result omitted its data boundary.");
  if (!is_bool(boundary, "dataset_uploaded", false) || !is_bool(boundary, "telemetry_sent", false)) {
    return fail("The trainer did not preserve the local data boundary.");
  }

  const auto& split = r["split_evidence"];
  if (!split.is_object()) return fail("The training result omitted split evidence.");
  // Both flags must hold, and under the expected policy and normalization names: a record made
  // with another policy is refused even when its flags are true.
  if (!is_text(split, "policy", kSplitPolicy) || !is_text(split, "group_normalization", kGroupNormalization) ||
      !is_bool(split, "no_group_overlap", true) || !is_bool(split, "verified_no_group_overlap", true)) {
    return fail("The training result did not prove a group-isolated holdout.");
  }

  for (std::string_view block : {"baseline", "linear_baseline", "heldout"}) {
    // Accuracy and macro_f1 are required of all three blocks, and an error names the full path,
    // such as "linear_baseline.macro_f1".
    TQ_TRY(require_metric(r, {block, "accuracy"}));
    TQ_TRY(require_metric(r, {block, "macro_f1"}));
  }
  if (!is_text(r["linear_baseline"], "name", kLinearBaseline)) {
    return fail("The training result omitted its competitive baseline evidence.");
  }

  const auto& model = r["model"];
  if (!model.is_object()) return fail("The training result has invalid model evidence.");
  const auto* size = member(model, "size_bytes");
  // The size is tested for its type before it is read, and zero is refused, so an empty model does
  // not count as saved.
  if (!is_string_member(model, "resolved_id") || !is_string_member(model, "path") || !size ||
      !is_unsigned_integer(*size) || size->get<std::uint64_t>() == 0) {
    return fail("The training result omitted the saved model evidence.");
  }

  const auto& heldout = r["heldout"];
  const auto* latency = member(heldout, "latency_ms_p50");
  if (!latency || !latency->is_number()) return fail("The training result omitted holdout latency.");
  const double ms = latency->get<double>();
  // Zero milliseconds passes, and there is no upper limit.
  if (!std::isfinite(ms) || ms < 0) return fail("The training result has invalid holdout latency.");

  const auto* failures = member(heldout, "failures");
  // The array must be there even when nothing failed. It may hold 0 to 25 entries, which are not
  // inspected.
  if (!failures || !failures->is_array() || failures->size() > 25) {
    return fail("The training result has invalid bounded failure evidence.");
  }
  if (!heldout.is_object()) return fail("The training result omitted held-out evidence.");
  TQ_CHECK(check_weakest_classes(heldout));
  return check_verdict(r);
}

}  // namespace

bool is_unsigned_integer(const json::Value& value) { return value.is_number_unsigned(); }

Result<double> require_metric(const json::Value& value, std::initializer_list<std::string_view> path) {
  std::string display;
  // The whole path is joined first, so an error at either key names it in full.
  for (auto key : path) {
    if (!display.empty()) display += '.';
    display += key;
  }
  const json::Value* at = &value;
  for (auto key : path) {
    at = member(*at, key);
    if (!at) return fail(fmt::format("The training result omitted {}.", display));
  }
  if (!at->is_number()) return fail(fmt::format("The training result has an invalid {}.", display));
  const double x = at->get<double>();
  // Written as a negated range so that NaN, for which both comparisons are false, is refused. The
  // ends are included: 1.0 passes, while a percentage such as 87 fails.
  if (!(x >= 0.0 && x <= 1.0)) return fail(fmt::format("The training result has an out-of-range {}.", display));
  return x;
}

Result<json::Value> validate_classification_training_result(json::Value record, std::string_view run_id) {
  TQ_CHECK(check_record(record, run_id));
  return record;
}

}  // namespace tq::workload_drop
