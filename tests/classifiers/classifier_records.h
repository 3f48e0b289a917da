// One valid record of each kind the classifier steps check, for tests that break one field.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json/json.h"
#include "support/helper_env.h"

namespace tq::testing {

// A run record that passes the training-result checks.
inline json::Value completed_run_record(std::string_view run_id = "run-1") {
  // Doubled braces are fmt's escape for single ones. The run id goes in unescaped, so it must not
  // hold quotes or backslashes. The held-out scores (0.9 and 0.85) beat the linear baseline (0.8
  // and 0.7), in keeping with the verdict "promising". The manifest_path is fixed text and does
  // not follow where the record is written.
  return *json::parse(fmt::format(R"({{"schema_version":"tarnquiver.capture_import.classification_run.v1",
    "run_id":"{}","local_only":true,"status":"completed",
    "data_boundary":{{"dataset_uploaded":false,"telemetry_sent":false}},"dataset":{{}},
    "split_evidence":{{"policy":"deterministic-stratified-group-aware-v2",
      "group_normalization":"casefold-reference-stripping-v1","no_group_overlap":true,"verified_no_group_overlap":true}},
    "model":{{"resolved_id":"cpu","path":"/m","size_bytes":10}},"baseline":{{"accuracy":0.5,"macro_f1":0.3}},
    "linear_baseline":{{"accuracy":0.8,"macro_f1":0.7,"name":"tfidf-logistic-regression"}},
    "heldout":{{"accuracy":0.9,"macro_f1":0.85,"latency_ms_p50":0.2,"failures":[],"weakest_classes":[]}},
    "verdict":{{"status":"promising","comparison_baseline":"tfidf-logistic-regression","one_run_only":true,
      "reason":"beats it"}},"timings_ms":{{}},"manifest_path":"/r/run-manifest.json"}})",
                                  run_id));
}

// Writes the record as `<dir>/<name>` and gives its path.
inline std::filesystem::path write_run_record(const std::filesystem::path& dir, const json::Value& record,
                                              std::string_view name = "run-manifest.json") {
  // The default is the file name the update step accepts; a test passes another name to get a file
  // that it refuses.
  return write_file(dir / name, json::write(record));
}

// A completed summary of run-1 (model id classifier.run-1, tint cyan) pointing at `manifest`.
inline json::Value completed_summary(std::string_view manifest = "/r/run-manifest.json") {
  // The ~ delimiter is needed because the css value ends in a parenthesis and a quote, which would
  // close a plain raw string. The identity repeats the model id, display name, run id, path and
  // size given above it, so a test that changes one copy must change the other to stay valid. The
  // figures agree too: 4 failures in 40 rows is an accuracy of 0.9.
  json::Value s = *json::parse(R"~({"schema_version":"tarnquiver.local_classifier.registry.v1","kind":"classifier",
    "local_only":true,"run_status":"completed","model_id":"classifier.run-1","run_id":"run-1",
    "display_name":"Tickets","generated_at":"2026-12-01T10:00:00Z","updated_at":"2026-12-01T10:00:00Z",
    "manifest_path":"","archived_at":null,
    "repeat_validation":{"count":1,"latest_at":"2026-12-02T10:00:00Z","latest_status":"reproduced",
      "latest_artifact_path":"/r/repeat.json"},
    "model":{"requested_id":"cpu-text","resolved_id":"cpu","path":"/r/model.json","size_bytes":5,"label_count":3,
      "available":true},
    "evaluation":{"row_count":40,"accuracy":0.9,"macro_f1":0.85,"latency_ms_p50":0.2,"failure_count":4,
      "verdict":"promising"},
    "failure":null,
    "identity":{"schema_version":"tarnquiver.model_identity.v1","kind":"classifier","id":"classifier.run-1",
      "display_name":"Tickets","tint":{"palette_id":"cyan","rgb":[103,232,249],"css":"rgb(103 232 249)"},
      "lineage":{"training_run_id":"run-1","requested_base_model_id":"cpu-text","resolved_base_model_id":"cpu"},
      "artifact":{"path":"/r/model.json","size_bytes":5,"available":true},
      "certification":{"local_only":true,"status":"evaluated","evaluated_at":"2026-12-01T10:00:00Z"}}})~");
  // Set after parsing, so a path needs no JSON escaping.
  s["manifest_path"] = std::string(manifest);
  return s;
}

// The same run ended as failed: no model, no evaluation, terminal identity.
inline json::Value failed_summary() {
  // Starting from the completed summary keeps run-1, its model id and therefore its cyan tint
  // valid.
  json::Value s = completed_summary();
  s["run_status"] = "failed";
  // Null, not erased: the summary check refuses a failed run whose "model" key is absent.
  s["model"] = nullptr;
  s["evaluation"] = nullptr;
  s["failure"] = {{"code", "training_failed"}};
  auto& id = s["identity"];
  // The base model ids become null, but training_run_id stays, since it must still match the run.
  id["lineage"]["requested_base_model_id"] = nullptr;
  id["lineage"]["resolved_base_model_id"] = nullptr;
  // Replaces the whole object, so no path or size of the completed run is left behind.
  id["artifact"] = {{"path", nullptr}, {"size_bytes", nullptr}, {"available", false}};
  id["certification"] = {{"local_only", true}, {"status", "terminal"}, {"evaluated_at", nullptr}};
  return s;
}

}  // namespace tq::testing
