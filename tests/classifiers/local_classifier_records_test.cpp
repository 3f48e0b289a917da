// The checks on what the command-line tool prints: each validator runs over a minimal valid
// record and a table of single mutations, the first failing check naming the sentence.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classifiers/capture_import.h"
#include "classifiers/classification_run.h"
#include "classifiers/local_training.h"
#include "classifiers/workload_drop.h"
#include "core/json/json.h"

namespace tq::workload_drop {
namespace {

// Runs the validators and text helpers directly on values in memory, without starting the tool.
// For a record, run_table first checks that the valid form passes and comes back unchanged; then
// mutate applies one row's change to a copy, and the validator's answer is held against that row's
// sentence. The repeat and array_of helpers build values that sit exactly at a length limit or one
// past it. Phase lines, identifiers and text cutting have tables or direct checks of their own.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json::Value();
}

// One change to a valid record: a JSON pointer and the new value's text, or nothing to remove it.
struct Mutation {
  // For example, /heldout/weakest_classes/0/recall reaches into the first entry of a nested array.
  std::string pointer;
  // This is JSON text, so a string needs its own quotes: true is the boolean, while "true" inside
  // escaped quotes is a string the boundary checks must refuse.
  std::optional<std::string> value;
  std::string want;  // empty: the record passes
};

// Takes the record by value, so the caller's valid record stays whole for the next case.
json::Value mutate(json::Value record, const Mutation& m) {
  const json::Value::json_pointer ptr(m.pointer);
  if (m.value) {
    record[ptr] = parse(*m.value);
  } else {
    // A member is removed through the object that holds it: for /model/resolved_id the parent is
    // /model and the key is resolved_id, and for /splits the parent is the whole record. This
    // works for object members, not for array elements.
    record[ptr.parent_pointer()].erase(ptr.back());
  }
  return record;
}

// A failed ASSERT returns from this function only: the remaining cases are skipped, but the
// calling test carries on after it.
template <class Validate>
void run_table(const json::Value& valid, const std::vector<Mutation>& cases, Validate validate) {
  auto ok = validate(valid);
  ASSERT_TRUE(ok) << ok.error();
  // The accepted record must equal its input, so members the validator does not know, such as
  // extra, have to survive.
  EXPECT_EQ(*ok, valid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer + " = " + c.value.value_or("(removed)"));
    auto got = validate(mutate(valid, c));
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      // Stops before error() is read on a result that unexpectedly passed.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

// Repeats a unit of any byte length. With "é", two bytes in UTF-8, 800 repeats make 1,600 bytes,
// which shows that a limit counts characters and not bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Puts a comma before each item but the first: three of "1" give [1,1,1], and zero items give [].
std::string array_of(std::size_t n, std::string_view item) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(item);
  return out + "]";
}

TEST(CompileResult, ChecksBoundaryThenRequiredStrings) {
  const auto valid = parse(R"({"local_only":true,"payload_read":false,"source_name":"a.csv",
      "source_type":"file","workload_card_path":"/w/workload-card.json","extra":[1]})");
  // Shared by a wrong flag, a missing one and one of the wrong type, so the flags must be real
  // booleans.
  const std::string boundary = "The workload compiler did not preserve the local metadata-only boundary.";
  run_table(valid,
            {{"/payload_read", "true", boundary},
             {"/local_only", std::nullopt, boundary},
             {"/local_only", "\"true\"", boundary},
             {"/source_type", "null", "The workload compiler omitted source_type."},
             {"/source_name", std::nullopt, "The workload compiler omitted source_name."},
             {"/workload_card_path", "3", "The workload compiler omitted workload_card_path."}},
            [](json::Value v) { return validate_compile_result(std::move(v)); });
  // A value that is not an object has its own sentence, checked outside the table because no
  // single member is at fault.
  EXPECT_EQ(validate_compile_result(parse("[]")).error(), "The Tarnquiver CLI returned an invalid workload result.");
}

TEST(CsvInspection, ChecksBoundaryColumnsAndPreviewInOrder) {
  // The null source_sha256 is deliberate to the checks: null passes here, while the table shows
  // that leaving the member out is refused.
  const auto valid = parse(R"({"schema_version":"tarnquiver.capture_import.csv_inspection.v1","local_only":true,
      "payload_read":true,"source_rows_persisted":false,"row_preview_persisted":false,
      "persisted_data":"statistics-and-label-aggregates","source_sha256":null,"artifact_path":"/a",
      "recommended_mapping":{},"row_count":4,
      "columns":[{"name":"text","profile_kind":"text","profile_bars":[0,0.5,1]}],
      "row_preview":[{"row_number":1,"values":{"text":"hello"}}]})");
  const std::string boundary = "The CSV inspection did not preserve its local statistics-only boundary.";
  // Covers the number of bars and their values: 12 bars pass and 13 do not, an empty list fails,
  // and each bar must be a number from 0 to 1, so 1.0000001, -0.1 and the string "0.5" are all
  // refused.
  const std::string bad_profile = "The CSV inspection returned an invalid bounded column profile.";
  // A row number must be a non-negative integer, so 3.0 fails although it is whole. Cell values
  // must be strings of at most 800 characters.
  const std::string bad_row = "The CSV inspection returned an invalid bounded row preview.";
  // Covers a missing preview and one with too many rows: three are refused, while an empty list
  // passes.
  const std::string bounded_preview = "The CSV inspection omitted its bounded row preview.";
  // An empty column list passes but an object in its place does not. A column that is a bare
  // string has no profile kind to read, so it gets the same sentence as an unknown kind.
  run_table(
      valid,
      {{"/schema_version", "\"tarnquiver.capture_import.csv_inspection.v2\"", boundary},
       {"/payload_read", "false", boundary},
       {"/row_preview_persisted", std::nullopt, boundary},
       {"/persisted_data", "\"rows\"", boundary},
       {"/source_sha256", std::nullopt, "The CSV inspection omitted source_sha256."},
       {"/recommended_mapping", std::nullopt, "The CSV inspection omitted recommended_mapping."},
       {"/columns", "{}", "The CSV inspection omitted its bounded column profiles."},
       {"/columns", "[]", ""},
       {"/columns/0", "\"text\"", "The CSV inspection returned an unknown column profile kind."},
       {"/columns/0/profile_kind", "\"boolean\"", "The CSV inspection returned an unknown column profile kind."},
       {"/columns/0/profile_bars", std::nullopt, "The CSV inspection omitted a bounded column profile."},
       {"/columns/0/profile_bars", array_of(12, "1"), ""},
       {"/columns/0/profile_bars", array_of(13, "0.5"), bad_profile},
       {"/columns/0/profile_bars", "[]", bad_profile},
       {"/columns/0/profile_bars", "[1.0000001]", bad_profile},
       {"/columns/0/profile_bars", "[-0.1]", bad_profile},
       {"/columns/0/profile_bars", "[\"0.5\"]", bad_profile},
       {"/row_preview", "[]", ""},
       {"/row_preview", array_of(3, R"({"row_number":1,"values":{}})"), bounded_preview},
       {"/row_preview", std::nullopt, bounded_preview},
       {"/row_preview/0/row_number", "3.0", bad_row},
       {"/row_preview/0/row_number", "-1", bad_row},
       {"/row_preview/0/values/text", "\"" + repeat("é", 800) + "\"", ""},
       {"/row_preview/0/values/text", "\"" + repeat("é", 801) + "\"", bad_row},
       {"/row_preview/0/values/text", "7", bad_row}},
      [](json::Value v) { return validate_csv_inspection_result(std::move(v)); });

  json::Value wide = valid;
  // With the text cell already there, the row ends up with 130 values, each valid by itself, so
  // its width alone is refused.
  for (int i = 0; i < 129; ++i) wide["row_preview"][0]["values"]["c" + std::to_string(i)] = "x";
  EXPECT_EQ(validate_csv_inspection_result(wide).error(), bad_row);
  EXPECT_EQ(validate_csv_inspection_result(parse("1")).error(), "The Tarnquiver CLI returned an invalid CSV inspection.");
}

TEST(ClassificationDataset, ChecksBoundaryPresenceAndGroupIsolation) {
  const auto valid = parse(R"({"schema_version":"tarnquiver.capture_import.classification_dataset.v2",
      "dataset_id":"d1","source_sha256":"a","mapping_sha256":"b","local_only":true,"network_required":false,
      "mapping_confirmation":"caller-provided","source_rows_persisted_as_transformed_examples":true,
      "labels":["x","y"],"mapping":{},"splits":{},"artifact_root":"/r","manifest_path":"/r/m",
      "split_policy":{"name":"deterministic-stratified-group-aware-v2","group_key":"g",
        "group_normalization":"casefold-reference-stripping-v1","no_group_overlap":true}})");
  // The boundary covers more than the network flag: the mapping must be recorded as given by the
  // caller, and the note that transformed rows were kept must be present.
  const std::string boundary = "The classification dataset did not preserve its explicit local-only boundary.";
  // Isolation must be stated as a true boolean, so the number 1 is refused, and both the group key
  // and the named normalization must be there.
  const std::string isolation = "The classification dataset did not prove a group-isolated holdout.";
  // The null manifest_path passes because that member is only checked for presence, whereas a
  // split_policy that is not an object is treated as omitted.
  run_table(valid,
            {{"/network_required", "true", boundary},
             {"/mapping_confirmation", "\"inferred\"", boundary},
             {"/source_rows_persisted_as_transformed_examples", std::nullopt, boundary},
             {"/splits", std::nullopt, "The classification dataset omitted splits."},
             {"/dataset_id", std::nullopt, "The classification dataset omitted dataset_id."},
             {"/manifest_path", "null", ""},
             {"/split_policy", "\"v2\"", "The classification dataset omitted split_policy."},
             {"/split_policy/group_key", std::nullopt, isolation},
             {"/split_policy/no_group_overlap", "1", isolation},
             {"/split_policy/group_normalization", "\"none\"", isolation}},
            [](json::Value v) { return validate_classification_dataset_result(std::move(v)); });
}

TEST(ClassificationRun, ChecksEveryEvidenceBlockInOrder) {
  // The extra block is not among the checked evidence and must come through untouched. The run id
  // has to match the run-1 handed to the validator below the table.
  const auto valid = parse(R"({"schema_version":"tarnquiver.capture_import.classification_run.v1",
      "run_id":"run-1","local_only":true,"status":"completed","extra":{"kept":true},
      "data_boundary":{"dataset_uploaded":false,"telemetry_sent":false},"dataset":{},
      "split_evidence":{"policy":"deterministic-stratified-group-aware-v2",
        "group_normalization":"casefold-reference-stripping-v1","no_group_overlap":true,
        "verified_no_group_overlap":true},
      "model":{"resolved_id":"cpu","path":"/m","size_bytes":10},
      "baseline":{"accuracy":0.5,"macro_f1":0.3},
      "linear_baseline":{"accuracy":0.8,"macro_f1":0.7,"name":"tfidf-logistic-regression"},
      "heldout":{"accuracy":0.9,"macro_f1":0.85,"latency_ms_p50":0.2,"failures":[],
        "weakest_classes":[{"label":"a","support":3,"recall":0.5,"f1":0.6}]},
      "verdict":{"status":"promising","comparison_baseline":"tfidf-logistic-regression",
        "one_run_only":true,"reason":"why"},
      "timings_ms":{},"manifest_path":"/r/run-manifest.json"})");
  // Another run's id, a failed status and a flag given as a string all get this one sentence, so
  // it does not tell which of them was wrong.
  const std::string incomplete = "The trainer did not return a completed, local-only classification run.";
  // The size must be an integer above zero, so both 0 and 1024.0 are refused.
  const std::string model = "The training result omitted the saved model evidence.";
  // The list may hold 25 entries but not 26, and an object in its place is refused with the same
  // sentence.
  const std::string failures = "The training result has invalid bounded failure evidence.";
  // Support must be a whole number, so 3.5 fails, but a class with no support at all passes.
  const std::string weakest = "The training result has invalid weakest-category evidence.";
  // The reason must be non-empty and at most 500 characters; "é" makes 500 characters out of 1,000
  // bytes. The status must be a known one, and one_run_only must be true.
  const std::string verdict = "The training result has an invalid one-run verdict.";
  // Scores have three separate failures: absent is omitted, a string is invalid, and 1.2 is out of
  // range, while the ends 0 and 1 both pass. A baseline that is not an object counts as missing
  // its first score, accuracy. An empty weakest_classes list passes but six entries are refused.
  // Some members, such as timings_ms, need only be present, so null is enough.
  run_table(
      valid,
      {{"/run_id", "\"run-2\"", incomplete},
       {"/status", "\"failed\"", incomplete},
       {"/local_only", "\"true\"", incomplete},
       {"/timings_ms", std::nullopt, "The training result omitted timings_ms."},
       {"/timings_ms", "null", ""},
       {"/dataset", std::nullopt, "The training result omitted dataset."},
       {"/data_boundary", "[]", "The training result omitted its data boundary."},
       {"/data_boundary/telemetry_sent", std::nullopt, "The trainer did not preserve the local data boundary."},
       {"/split_evidence", "true", "The training result omitted split evidence."},
       {"/split_evidence/verified_no_group_overlap", "false",
        "The training result did not prove a group-isolated holdout."},
       {"/baseline/macro_f1", std::nullopt, "The training result omitted baseline.macro_f1."},
       {"/linear_baseline", "3", "The training result omitted linear_baseline.accuracy."},
       {"/heldout/accuracy", "1.2", "The training result has an out-of-range heldout.accuracy."},
       {"/heldout/accuracy", "\"0.8\"", "The training result has an invalid heldout.accuracy."},
       {"/heldout/accuracy", "0", ""},
       {"/heldout/accuracy", "1", ""},
       {"/heldout/macro_f1", "1e-1", ""},
       {"/linear_baseline/name", "\"tfidf\"", "The training result omitted its competitive baseline evidence."},
       {"/model", "\"m\"", "The training result has invalid model evidence."},
       {"/model/size_bytes", "0", model},
       {"/model/size_bytes", "1024.0", model},
       {"/model/resolved_id", std::nullopt, model},
       {"/heldout/latency_ms_p50", std::nullopt, "The training result omitted holdout latency."},
       {"/heldout/latency_ms_p50", "-1", "The training result has invalid holdout latency."},
       {"/heldout/latency_ms_p50", "0", ""},
       {"/heldout/failures", array_of(25, "{}"), ""},
       {"/heldout/failures", array_of(26, "{}"), failures},
       {"/heldout/failures", "{}", failures},
       {"/heldout/weakest_classes", std::nullopt, "The training result omitted weakest-category evidence."},
       {"/heldout/weakest_classes", "[]", ""},
       {"/heldout/weakest_classes", array_of(6, R"({"label":"a","support":1,"recall":1,"f1":1})"),
        "The training result has unbounded weakest-category evidence."},
       {"/heldout/weakest_classes/0/recall", std::nullopt, "The training result omitted recall."},
       {"/heldout/weakest_classes/0/f1", "2", "The training result has an out-of-range f1."},
       {"/heldout/weakest_classes/0/support", "3.5", weakest},
       {"/heldout/weakest_classes/0/support", "0", ""},
       {"/verdict", "null", "The training result omitted its one-run verdict."},
       {"/verdict/status", "\"ready\"", verdict},
       {"/verdict/one_run_only", "false", verdict},
       {"/verdict/reason", "\"\"", verdict},
       {"/verdict/reason", "\"" + repeat("é", 500) + "\"", ""},
       {"/verdict/reason", "\"" + repeat("é", 501) + "\"", verdict}},
      [](json::Value v) { return validate_classification_training_result(std::move(v), "run-1"); });
}

TEST(TrainingPhase, TakesMeasuredProgressOnlyWhenConsistent) {
  struct Case {
    std::string line;
    std::string want;  // the event as sent, or the error
  };
  // Unusable values are dropped one by one: -1 goes while the total of 4 stays, and an epoch of
  // 2.5 or a numeric message vanishes without an error. The consistency check needs both numbers,
  // so a lone total of 0 passes but 0 of 0 does not. A missing run id is refused just like another
  // run's.
  const std::vector<Case> cases{
      {R"({"type":"phase","run_id":"r","phase":"training","current":2,"total":4,"epoch":1,"x":1})",
       R"({"type":"phase","phase":"training","epoch":1,"current":2,"total":4})"},
      {R"({"type":"phase","run_id":"r","phase":"saving","total":0})", R"({"type":"phase","phase":"saving","total":0})"},
      {R"({"type":"phase","run_id":"r","phase":"training","current":-1,"total":4,"epoch":2.5})",
       R"({"type":"phase","phase":"training","total":4})"},
      {R"({"type":"phase","run_id":"r","phase":"training","current":2.5,"message":5})",
       R"({"type":"phase","phase":"training"})"},
      {R"({"type":"phase","run_id":"r","phase":"training","current":5,"total":4})",
       "The trainer returned invalid measured progress."},
      {R"({"type":"phase","run_id":"r","phase":"training","current":0,"total":0})",
       "The trainer returned invalid measured progress."},
      {R"({"type":"phase","run_id":"other","phase":"training"})", "The trainer returned an invalid phase event."},
      {R"({"type":"phase","phase":"training"})", "The trainer returned an invalid phase event."},
      {R"({"type":"phase","run_id":"r","phase":"fitting"})", "The trainer returned an unknown phase."},
      {R"({"type":"phase","run_id":"r"})", "The trainer returned an unknown phase."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = validate_training_phase(parse(c.line), "r");
    // The event is rebuilt in a fixed key order, with epoch before current, and without run_id or
    // unknown members such as x.
    EXPECT_EQ(got ? json::write(training_event(*got)) : got.error(), c.want);
  }
  const std::string long_message = repeat("ü", 300);
  auto got = validate_training_phase(
      parse(R"({"type":"phase","run_id":"r","phase":"evaluating","message":")" + long_message + "\"}"), "r");
  ASSERT_TRUE(got);
  // The message is cut to 240 characters, here 480 bytes, so no two-byte letter is split.
  EXPECT_EQ(*got->message, repeat("ü", 240));
}

TEST(SafeIdentifier, TrimsAndRefusesWhatCannotBeOneNameOrArgument) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // A slash may join names, but each part must be a real one: an empty part, "." or ".." is
  // refused, as these could lead a path elsewhere. A leading dash is refused because a command
  // line could read it as an option. Outer spaces are trimmed, inner ones are not allowed, and 128
  // characters is the longest accepted.
  const std::vector<Case> cases{
      {"  run-1.a_b  ", "run-1.a_b"},
      {"org/model", "org/model"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"run 1", std::nullopt},
      {"-run", std::nullopt},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a//b", std::nullopt},
      {"/a", std::nullopt},
      {"a/.", std::nullopt},
      {"r\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = safe_identifier(c.in, "model id");
    if (c.want) {
      // An unexpected refusal becomes "<error>" and fails the comparison, instead of reading a
      // value that is not there.
      EXPECT_EQ(got.value_or("<error>"), *c.want);
    } else {
      EXPECT_EQ(got ? *got : got.error(), "The model id is invalid.");
    }
  }
}

TEST(BoundedDetail, DecodesTrimsAndCutsByCharacter) {
  // Text that is empty after trimming gets a fixed sentence, so an error message never ends in
  // nothing.
  EXPECT_EQ(bounded_detail(" \n\t "), "No diagnostic was returned.");
  // The byte FF cannot occur in UTF-8 and becomes the replacement character U+FFFD, written here
  // as its three bytes.
  EXPECT_EQ(bounded_detail("  bad \xff row\n"), "bad \xef\xbf\xbd row");
  // The cut to 800 characters leaves no mark, unlike the preview values below.
  EXPECT_EQ(bounded_detail(repeat("λ", 1000)), repeat("λ", 800));
}

TEST(PreviewValue, CollapsesWhiteSpaceAndCutsWithEllipsis) {
  // A run of mixed white space becomes one space, the no-break space counts as white space, and
  // the trailing space disappears. The flag stays false because tidying is not cutting.
  EXPECT_EQ(bounded_training_preview_value("a\tb\n\n c\u00a0d ", 240), std::make_pair(std::string("a b c d"), false));
  // The ellipsis comes on top of the limit, so the result has 241 characters.
  EXPECT_EQ(bounded_training_preview_value(repeat("x", 300), 240), std::make_pair(repeat("x", 240) + "…", true));
  // A value exactly at its limit is whole, so it gets neither an ellipsis nor the flag.
  EXPECT_EQ(bounded_training_preview_value(repeat("y", 80), 80), std::make_pair(repeat("y", 80), false));
}

}  // namespace
}  // namespace tq::workload_drop
