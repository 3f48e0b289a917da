/*
 * Feeds JSON to the record readers for manifests, examples, mappings and plans, and checks what
 * they accept and how they word a refusal. Builder functions supply one well-formed value of each
 * larger record; cases alter a copy, or edit the text where a JSON value could not hold the input.
 * The outcome is reduced to a status and compared in one loop. These readers judge shape and type,
 * not meaning, so placeholders such as "x" for a digest are accepted.
 */
#include <gtest/gtest.h>

#include <functional>

#include "training/dataset_manifest.h"
#include "training/plan.h"

namespace {

namespace rt = tq::remote_training;
using tq::json::Value;

// Returns a fresh value on each call, so a case can change it freely. The three splits share one
// entry, which is fine here because the reader does not compare them.
Value manifest_value() {
  Value split = {{"path", "/r/train.jsonl"}, {"row_count", 2}, {"sha256", std::string(64, 'a')}};
  return {{"schema_version", "s"},
          {"dataset_id", "d"},
          {"source_sha256", "x"},
          {"mapping_sha256", "y"},
          {"local_only", true},
          {"network_required", false},
          {"mapping_confirmation", "caller-provided"},
          {"labels", {"pos", "neg"}},
          {"mapping", {{"group_column", "g"}}},
          {"split_policy", {{"name", "n"}, {"group_normalization", "c"}, {"no_group_overlap", true}}},
          {"splits", {{"train", split}, {"dev", split}, {"holdout", split}}},
          {"artifact_root", "/r"},
          {"manifest_path", "/r/dataset-manifest.json"}};
}

// Leaves out frontier_model, so a plan read from this value also shows that the key may be absent.
Value plan_value() {
  Value artifact = {{"artifact_role", "train"}, {"path", "/p"},     {"file_name", "train.jsonl"},
                    {"row_count", 1},           {"sha256", "h"},     {"size_bytes", 3},
                    {"content_type", "application/x-ndjson"}};
  return {{"schema_version", "tarnquiver.training.plan.v1"},
          {"plan_id", "id"},
          {"created_at", "t"},
          {"source_manifest_path", "/m"},
          {"source_dataset_id", "d"},
          {"workload_name", "w"},
          {"recipe_id", "text_classification_exact_label_v1"},
          {"task_kind", "text_classification"},
          {"evaluator", "exact_label"},
          {"model_profile", "tarnquiver/auto"},
          {"output_model_name", "o"},
          {"labels", {"a", "b"}},
          {"group_field", "g"},
          {"split_hash", "s"},
          {"artifacts", {artifact}},
          {"epochs", 3},
          {"lora_rank", 16},
          {"max_context_length", 4096},
          {"maximum_spend_usd", 5},
          {"maximum_runtime_seconds", 7200},
          {"maximum_eval_examples", 200},
          {"minimum_accuracy", 0.8},
          {"minimum_improvement_over_base", 0.02},
          {"preparation_duration_ms", 7},
          {"plan_path", "/p/plan.json"}};
}

// The plan's values in declared order, as the array form carries them.
Value plan_array(std::size_t n) {
  // The order is part of the test: values in an array are matched to fields by position.
  // frontier_model stands at index 11 although plan_value lacks it, so a null fills its place and
  // the later values keep theirs.
  static const char* kOrder[] = {"schema_version", "plan_id", "created_at", "source_manifest_path",
                                 "source_dataset_id", "workload_name", "recipe_id", "task_kind",
                                 "evaluator", "model_profile", "output_model_name", "frontier_model",
                                 "labels", "group_field", "split_hash", "artifacts", "epochs",
                                 "lora_rank", "max_context_length", "maximum_spend_usd",
                                 "maximum_runtime_seconds", "maximum_eval_examples", "minimum_accuracy",
                                 "minimum_improvement_over_base", "preparation_duration_ms", "plan_path"};
  Value plan = plan_value();
  Value out = Value::array();
  // Entries past the 26 fields are the filler 1. With n at 24, the duration at index 24 may take
  // its default, so the missing plan_path at index 25 is what fails; this is why that case expects
  // "invalid length 25".
  for (std::size_t i = 0; i < n; ++i) out.push_back(i < 26 ? plan.value(kOrder[i], Value()) : Value(1));
  return out;
}

// Takes the value by copy, leaving the caller's alone. A pointer to a member that does not exist
// adds it, which the case with an unknown key inside mapping uses.
std::string with(Value v, const std::string& pointer, Value replacement) {
  v[Value::json_pointer(pointer)] = std::move(replacement);
  return tq::json::write(v);
}
std::string without(Value v, const std::string& key) {
  v.erase(key);
  return tq::json::write(v);
}

// Drops the record and keeps the error, so that readers of different types fit one table.
template <class T>
tq::Status reads(std::string_view text) {
  auto r = tq::json::read<T>(text);
  if (!r) return tq::fail(r.error());
  return {};
}

// Error texts are checked along with the outcome, since they name the field or the type that was
// expected.
TEST(TrainingReaders, AcceptAndRefuseByTheRecordRules) {
  const std::string manifest = tq::json::write(manifest_value());
  // Nested deeply enough that a reader descending by recursion could exhaust the stack while
  // skipping an unknown key.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The manifest without its opening brace. Cases put their own brace and first key in front,
  // which is how a key can occur twice; a JSON value would keep one of them.
  std::string manifest_body = manifest.substr(1);
  struct Case {
    const char* name;
    std::function<tq::Status()> read;
    std::string error;  // empty: reads; otherwise the start of the message
  };
  const Case cases[] = {
      {"manifest", [&] { return reads<rt::DatasetManifest>(manifest); }, ""},
      {"unknown keys, one nested 100,000 deep",
       [&] { return reads<rt::DatasetManifest>("{\"target_backlog\":" + deep + "," + manifest_body); }, ""},
      {"unknown key inside mapping",
       [&] { return reads<rt::DatasetManifest>(with(manifest_value(), "/mapping/label_column", "l")); }, ""},
      {"duplicate key", [&] { return reads<rt::DatasetManifest>("{\"labels\":[]," + manifest_body); },
       "duplicate field `labels`"},
      {"capitalised key",
       [&] {
         // The list moves to a capitalised key. Names match by exact case, so "Labels" counts as
         // unknown and labels as missing.
         Value v = manifest_value();
         v["Labels"] = v["labels"];
         v.erase("labels");
         return reads<rt::DatasetManifest>(tq::json::write(v));
       },
       "missing field `labels`"},
      {"escaped key", [&] { return reads<rt::DatasetManifest>("{\"l\\u0061bels\":[]," + manifest_body); },
       "duplicate field `labels`"},
      {"row_count u64 max",
       [&] { return reads<rt::DatasetManifest>(with(manifest_value(), "/splits/dev/row_count", 18446744073709551615ull)); }, ""},
      {"row_count past u64", [&] {
         // The number is 2 to the power 64, one more than an unsigned 64-bit integer holds, so it
         // cannot be set through a value. A recognisable number is written first and swapped in
         // the text. The reader then sees a floating-point number, not a wrapped integer.
         std::string t = with(manifest_value(), "/splits/dev/row_count", 123456789);
         t.replace(t.find("123456789"), 9, "18446744073709551616");
         return reads<rt::DatasetManifest>(t);
       }, "invalid type: floating point"},
      {"row_count -1", [&] { return reads<rt::DatasetManifest>(with(manifest_value(), "/splits/dev/row_count", -1)); },
       "invalid value: integer `-1`, expected u64"},
      {"row_count 1.0", [&] {
         // Swapped in the text to control the spelling. A whole number written with a fraction is
         // still refused as a count.
         std::string t = with(manifest_value(), "/splits/dev/row_count", 123456789);
         t.replace(t.find("123456789"), 9, "1.0");
         return reads<rt::DatasetManifest>(t);
       }, "invalid type: floating point `1.0`, expected u64"},
      {"row_count 1e3", [&] {
         // The value is 1000, but the exponent makes it floating point, so it is refused like 1.0.
         std::string t = with(manifest_value(), "/splits/dev/row_count", 123456789);
         t.replace(t.find("123456789"), 9, "1e3");
         return reads<rt::DatasetManifest>(t);
       }, "invalid type: floating point"},
      {"labels null", [&] { return reads<rt::DatasetManifest>(with(manifest_value(), "/labels", nullptr)); },
       "invalid type: null, expected a sequence"},
      {"labels empty", [&] { return reads<rt::DatasetManifest>(with(manifest_value(), "/labels", Value::array())); }, ""},
      {"boolean as string", [&] { return reads<rt::DatasetManifest>(with(manifest_value(), "/local_only", "true")); },
       "invalid type: string \"true\", expected a boolean"},
      {"missing nested key", [&] {
         // The message names the inner key alone, without split_policy in front.
         Value v = manifest_value();
         v["split_policy"].erase("no_group_overlap");
         return reads<rt::DatasetManifest>(tq::json::write(v));
       }, "missing field `no_group_overlap`"},
      {"byte-order mark", [&] { return reads<rt::DatasetManifest>("\xEF\xBB\xBF" + manifest); }, "expected value"},
      {"trailing text", [&] { return reads<rt::DatasetManifest>(manifest + " {}"); }, "trailing characters"},
      {"manifest as 13 values", [&] {
         // A record may also arrive as an array of its values in declared order. Three lengths are
         // tried: 13 must read, 12 must fail, and 14 gives the error expected by the table.
         Value a = Value::array();
         for (const char* k : {"schema_version", "dataset_id", "source_sha256", "mapping_sha256", "local_only",
                               "network_required", "mapping_confirmation", "labels", "mapping", "split_policy",
                               "splits", "artifact_root", "manifest_path"}) {
           a.push_back(manifest_value()[k]);
         }
         std::string t = tq::json::write(a);
         a.erase(a.size() - 1);
         std::string twelve = tq::json::write(a);
         // A failure here is returned as it is, and the loop would then show its message in place
         // of the expected one.
         auto thirteen = reads<rt::DatasetManifest>(t);
         if (!thirteen) return thirteen;
         auto short_one = reads<rt::DatasetManifest>(twelve);
         // Turns an unwanted success into an error whose text cannot match the expected one, so
         // the case fails visibly.
         if (short_one) return tq::Status(tq::fail("12 values read"));
         // Cuts the closing bracket and appends a fourteenth value. The text reader stops after 13
         // fields and reports the rest as trailing.
         return reads<rt::DatasetManifest>(t.substr(0, t.size() - 1) + ",1]");
       }, "trailing characters"},
      {"example with a nested extra member",
       [] { return reads<rt::ClassificationExample>(R"({"schema_version":"s","example_id":"e","group_id":"g","text":"","label":"l","x":{"y":[1,[2]]}})"); }, ""},
      {"example followed by another",
       [] { return reads<rt::ClassificationExample>(R"({"schema_version":"s","example_id":"e","group_id":"g","text":"t","label":"l"} {})"); },
       "trailing characters"},
      {"plan without task_kind, evaluator and duration", [] {
         // Three absent keys are tolerated: task_kind becomes text_classification, evaluator stays
         // empty and the duration becomes 0. The null cases that follow show that an explicit null
         // for the first and last is not the same as absence.
         Value v = plan_value();
         v.erase("task_kind");
         v.erase("evaluator");
         v.erase("preparation_duration_ms");
         auto plan = tq::json::read<rt::RemoteTrainingPlan>(tq::json::write(v));
         if (!plan) return tq::Status(tq::fail(plan.error()));
         if (plan->task_kind != "text_classification" || plan->evaluator || plan->preparation_duration_ms != 0) {
           return tq::Status(tq::fail("defaults not taken"));
         }
         return tq::Status();
       }, ""},
      {"plan task_kind null", [] { return reads<rt::RemoteTrainingPlan>(with(plan_value(), "/task_kind", nullptr)); },
       "invalid type: null, expected a string"},
      {"plan duration null",
       [] { return reads<rt::RemoteTrainingPlan>(with(plan_value(), "/preparation_duration_ms", nullptr)); },
       "invalid type: null, expected u64"},
      {"plan spend as integer", [] { return reads<rt::RemoteTrainingPlan>(with(plan_value(), "/maximum_spend_usd", 5)); }, ""},
      {"plan missing plan_id and epochs", [] {
         // Removed in the opposite order to show that the report follows the declared order of the
         // fields, where plan_id precedes epochs.
         Value v = plan_value();
         v.erase("epochs");
         v.erase("plan_id");
         return reads<rt::RemoteTrainingPlan>(tq::json::write(v));
       }, "missing field `plan_id`"},
      {"plan with 24 values", [] { return reads<rt::RemoteTrainingPlan>(tq::json::write(plan_array(24))); },
       "invalid length 25, expected struct RemoteTrainingPlan with 26 elements"},
      {"plan with 26 values", [] { return reads<rt::RemoteTrainingPlan>(tq::json::write(plan_array(26))); }, ""},
      {"plan value with 27 values", [] {
         // Reads from a parsed value instead of text. The whole array is known here, so the
         // surplus gives a length error and not the trailing characters of the text reader.
         auto r = tq::json::from_value<rt::RemoteTrainingPlan>(plan_array(27));
         return r ? tq::Status() : tq::Status(tq::fail(r.error()));
       }, "invalid length 27, expected fewer elements in array"},
      {"mapping of 2 values", [] {
         // The two values stand for input_columns and label_column; the third field, group_column,
         // has no value to take.
         auto r = tq::json::from_value<rt::CustomColumnMapping>(Value::array({Value::array({"a"}), "l"}));
         return r ? tq::Status() : tq::Status(tq::fail(r.error()));
       }, "invalid length 2, expected struct CustomColumnMapping with 3 elements"},
      {"mapping group null", [] {
         // The key is present but null, and null does not pass for a string.
         auto r = tq::json::from_value<rt::CustomColumnMapping>(
             Value{{"input_columns", {"a"}}, {"label_column", "l"}, {"group_column", nullptr}});
         return r ? tq::Status() : tq::Status(tq::fail(r.error()));
       }, "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq::Status got = c.read();
    // Success cases print the reader's message if they fail, while refusals must not read at all
    // before their text is compared.
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      // Compares the start of the message, because the reader's text may go on after the part that
      // matters here.
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  }
}

}  // namespace
