// The frontier comparison: consent, then the spend cap, then the run record, all before any
// child; the comparator's lines and exit; and the record's checks as a table of mutations.
#include <chrono>
#include <fstream>
#include <thread>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classifiers/classifier_records.h"
#include "classifiers/frontier_comparison.h"
#include "classifiers/local_classifier_fixture.h"

namespace tq::workload_drop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::error_of;

// Checks the frontier comparison at three depths: its record and phase validators called directly
// on JSON, compare_with_frontier run against the scripted tool, and run_frontier_comparison given
// a short silence limit. One valid record feeds both the mutation table and the result line the
// scripted tool prints, so a change to its shape touches both. In the fixture tests the steps must
// be scripted before the call, because the tool takes them from the environment at its next start.
// Refusals are told apart by their exact sentence, and the recorded arguments show whether the
// tool was started at all.
constexpr std::string_view kConsent =
    "Confirm that held-out examples may be sent to GLM 5.2. Training examples stay on this Mac.";
// One sentence answers both a missing spend confirmation and a budget out of range, so a test that
// expects it should get only one of the two wrong.
constexpr std::string_view kSpend = "Confirm a positive frontier spend cap of at most $100 before comparing.";

// The numbers agree with one another, so a case can upset one relation at a time: 8 failures in 40
// rows fit the accuracy of 0.8, and the cost of 0.25 lies under the estimate of 1.5, which lies
// under the budget of 50.
json::Value valid_record() {
  return *json::parse(R"({"schema_version":"tarnquiver.capture_import.frontier_classification.v1",
    "status":"completed","run_id":"run-1","exact_same_holdout":true,"requested_model":"glm-5.2",
    "served_model":"glm-5.2","row_count":40,
    "holdout_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "heldout":{"accuracy":0.8,"macro_f1":0.7,"latency_ms_p50":120.5,"failure_count":8,"failures":[],
      "weakest_classes":[{"label":"billing","support":10,"recall":0.5,"f1":0.6}]},
    "data_boundary":{"user_confirmed_remote_comparison":true,"training_examples_uploaded":false,
      "holdout_examples_uploaded":true,"retention_expectation":"provider terms"},
    "spend":{"approved_budget_usd":50,"estimated_max_cost_usd":1.5,"attributed_cost_usd":0.25,
      "user_confirmed_spend":true,"input_usd_per_million_tokens":1.0,"output_usd_per_million_tokens":3.2,
      "pricing_source":"https://fireworks.ai/pricing","pricing_checked_at":"2026-12-01"},
    "artifact_path":"/r/frontier.json"})");
}

std::string result_line(const json::Value& record = valid_record()) {
  return "out:" + json::write(json::Value{{"type", "result"}, {"result", record}});
}

TEST(FrontierRecord, ChecksEachEvidenceGroupInOrder) {
  const std::string ok = "<ok>";
  // Sets the three amounts together because the checks compare them with each other. The inner
  // lambda captures by value, since it runs after this call's parameters are gone.
  auto spend = [](double budget, double estimate, double attributed) {
    return [=](json::Value& r) {
      r["spend"]["approved_budget_usd"] = budget;
      r["spend"]["estimated_max_cost_usd"] = estimate;
      r["spend"]["attributed_cost_usd"] = attributed;
    };
  };
  struct Case {
    std::string_view name;
    std::function<void(json::Value&)> mutate;
    std::string want;
  };
  // Limits are tested from both sides: 2,000 rows pass and 2,001 fail. The spend rows separate the
  // ceilings: 55 is over the budget of 50, while 45 is within it but over the estimate of 40, and
  // each has its own sentence. Dropping both model names passes where dropping one fails, so the
  // names are compared, not required. A budget of 99 passes because the validator is given only
  // the record and the run id, not the cap the user confirmed.
  const Case cases[] = {
      {"valid", [](json::Value&) {}, ok},
      {"another run", [](json::Value& r) { r["run_id"] = "run-2"; },
       "The frontier comparison did not preserve the exact-run evidence."},
      {"served model missing", [](json::Value& r) { r.erase("served_model"); },
       "The frontier comparison did not preserve the exact-run evidence."},
      {"both models missing", [](json::Value& r) { r.erase("served_model"); r.erase("requested_model"); }, ok},
      {"2,000 rows", [](json::Value& r) { r["row_count"] = 2000u; }, ok},
      {"2,001 rows", [](json::Value& r) { r["row_count"] = 2001u; },
       "The frontier comparison has an invalid bounded row count."},
      {"no rows", [](json::Value& r) { r["row_count"] = 0u; },
       "The frontier comparison has an invalid bounded row count."},
      {"63-digit hash", [](json::Value& r) { r["holdout_sha256"] = std::string(63, 'a'); },
       "The frontier comparison omitted its holdout hash."},
      {"a g in the hash", [](json::Value& r) { r["holdout_sha256"] = std::string(63, 'a') + "g"; },
       "The frontier comparison omitted its holdout hash."},
      {"upper-case hash", [](json::Value& r) { r["holdout_sha256"] = std::string(64, 'F'); }, ok},
      {"macro_f1 missing", [](json::Value& r) { r["heldout"].erase("macro_f1"); },
       "The frontier comparison has an invalid macro_f1."},
      {"more failures than rows", [](json::Value& r) { r["heldout"]["failure_count"] = 41u; },
       "The frontier comparison has invalid latency or failure evidence."},
      {"no weakest classes", [](json::Value& r) { r["heldout"]["weakest_classes"] = json::Value::array(); },
       "The frontier comparison omitted weakest-category evidence."},
      {"six weakest classes",
       [](json::Value& r) {
         // Repeats an entry that passes on its own, so the count of six is the only thing wrong.
         auto entry = r["heldout"]["weakest_classes"][0];
         r["heldout"]["weakest_classes"] = json::Value::array({entry, entry, entry, entry, entry, entry});
       },
       "The frontier comparison omitted weakest-category evidence."},
      {"training rows uploaded", [](json::Value& r) { r["data_boundary"]["training_examples_uploaded"] = true; },
       "The frontier comparison returned an invalid consent boundary."},
      {"empty retention", [](json::Value& r) { r["data_boundary"]["retention_expectation"] = ""; },
       "The frontier comparison returned an invalid consent boundary."},
      {"budget 150", spend(150, 1, 1), "The frontier comparison has an invalid approved budget."},
      {"estimate above budget", spend(50, 60, 1), "The frontier comparison exceeded its spend preflight."},
      {"attributed above budget", spend(50, 40, 55), "The frontier comparison returned invalid attributed spend."},
      {"attributed above estimate", spend(50, 40, 45), "The frontier comparison returned invalid spend evidence."},
      {"nothing spent", spend(50, 0, 0), ok},
      {"a budget other than the confirmed one", spend(99, 1, 1), ok},
      {"another pricing origin",
       [](json::Value& r) { r["spend"]["pricing_source"] = "https://fireworks.example/pricing"; },
       "The frontier comparison returned invalid spend evidence."},
      {"no artifact", [](json::Value& r) { r["artifact_path"] = ""; },
       "The frontier comparison omitted its immutable artifact path."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case keeps one mutation from leaking into the next.
    json::Value record = valid_record();
    c.mutate(record);
    // error_of turns success into the same text as ok, so passing and failing cases share one
    // comparison.
    EXPECT_EQ(error_of(validate_frontier_comparison_result(record, "run-1")), c.want);
  }
}

TEST(FrontierRecord, PhaseLines) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Two kinds of bad progress are treated differently. A value of the wrong type or sign is left
  // out and the phase still passes, as with -1, "2" and 7; two usable numbers that contradict each
  // other, 5 of 4 or 0 of 0, refuse the whole line.
  const Case cases[] = {
      {R"({"type":"phase","phase":"comparing","current":3,"total":40,"message":"rows"})",
       R"({"type":"phase","phase":"comparing","current":3,"total":40,"message":"rows"})"},
      {R"({"type":"phase","phase":"saving","current":-1,"total":"2","message":7})", R"({"type":"phase","phase":"saving"})"},
      {R"({"type":"phase","phase":"measuring","current":5,"total":4})",
       "The frontier comparator returned invalid measured progress."},
      {R"({"type":"phase","phase":"measuring","current":0,"total":0})",
       "The frontier comparator returned invalid measured progress."},
      {R"({"type":"phase","phase":"training"})", "The frontier comparator returned an unknown phase."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto phase = validate_frontier_phase(*json::parse(c.line));
    // Compares the written event as text, so the order of its keys counts as well as their values.
    EXPECT_EQ(phase ? json::write(frontier_event(*phase)) : phase.error(), c.want);
  }
}

// A zombie left for its reaper runs nothing.
bool process_gone(const std::string& pid) {
  // A reaped process has no stat file, so failing to read a line counts as gone.
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The command name stands in parentheses and may itself hold spaces or brackets, so the search
  // runs back from the end to the last one. In "42 (node) Z 1" it is at index 8 and the state
  // letter at index 10.
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

class FrontierComparison : public ::testing::Test {
 protected:
  // Writes the run record inside the tool's own folder, so each test starts with a completed run
  // to compare.
  void SetUp() override { manifest_ = testing::write_run_record(tool_.dir() / "run", testing::completed_run_record()); }

  // The defaults describe a fully confirmed request, so a test names only what it wants refused.
  // An empty path stands for the manifest written in SetUp.
  Result<json::Value> compare(double budget, bool remote = true, bool spend = true, std::string model = "glm-5.2",
                              std::string path = "") {
    // Keeps events_ to the latest comparison when a test makes several.
    events_.clear();
    return compare_with_frontier(path.empty() ? manifest_.string() : path, model, remote, spend, budget,
                                 [this](const json::Ordered& e) { events_.push_back(json::write(e)); });
  }

  testing::CaptureImportTool tool_;
  fs::path manifest_;
  std::vector<std::string> events_;
};

TEST_F(FrontierComparison, IdentifierThenConsentThenSpendThenFiles) {
  // This path is never created, so a call that gets as far as reading files shows it by its error.
  const std::string missing = (tool_.dir() / "missing.json").string();
  EXPECT_EQ(error_of(compare(5, false, false, "glm 5.2", missing)), "The frontier model id is invalid.");
  EXPECT_EQ(error_of(compare(5, false, false, std::string(129, 'g'), missing)), "The frontier model id is invalid.");
  // Consent, spend confirmation, budget and path are all wrong here; the consent sentence shows
  // which check comes first.
  EXPECT_EQ(error_of(compare(0, false, false, "glm-5.2", missing)), kConsent);
  EXPECT_EQ(error_of(compare(5, true, false, "glm-5.2", missing)), kSpend);
  EXPECT_TRUE(error_of(compare(5, true, true, "glm-5.2", missing)).starts_with("The local training run is unavailable: "));
  // The folder exists but is not a manifest file, which gets a different answer from a missing
  // path.
  EXPECT_EQ(error_of(compare(5, true, true, "glm-5.2", (tool_.dir() / "run").string())),
            "Choose a completed local training run.");
  // An empty array means no argument file was written, so none of the calls above started the
  // tool.
  EXPECT_EQ(tool_.last_args(), json::Value::array());
}

TEST_F(FrontierComparison, BudgetIsAPositiveCapOfAtMost100) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN is false in every ordered comparison, so a check that only asked whether the budget is at
  // most 0 or above 100 would let it through. Negative zero equals zero and is refused with it.
  for (double refused : {0.0, -0.0, -5.0, nan, inf, 100.01}) {
    SCOPED_TRACE(refused);
    // Removes any earlier argument file, so the empty array below speaks for this budget alone.
    tool_.forget_args();
    EXPECT_EQ(error_of(compare(refused)), kSpend);
    EXPECT_EQ(tool_.last_args(), json::Value::array());
  }
  struct Case {
    double budget;
    std::string text;
  };
  // The cap itself, 100, is accepted, where 100.01 was refused above. Whole amounts reach the tool
  // without a decimal point and fractions without trailing zeros.
  for (const auto& c : {Case{0.01, "0.01"}, Case{100, "100"}, Case{2.5, "2.5"}, Case{25, "25"}}) {
    SCOPED_TRACE(c.text);
    tool_.script({result_line()});
    auto reply = compare(c.budget);
    ASSERT_TRUE(reply) << reply.error();
    // The whole argument list is compared, so both confirmations must be passed on, and the
    // manifest must arrive as a canonical path with symbolic links resolved.
    EXPECT_EQ(tool_.last_args(),
              json::Value({"capture-import", "compare-classification-frontier", "--run-manifest",
                           fs::canonical(manifest_).string(), "--model", "glm-5.2", "--confirm-remote",
                           "--confirm-spend", "--budget-usd", c.text, "--jsonl"}));
  }
}

TEST_F(FrontierComparison, ForwardsPhasesAndAnswersTheRecordOnACleanExit) {
  // The empty line is skipped, and the phase printed after the result is still forwarded, so
  // reading goes on until the output ends.
  tool_.script({"out:", R"(out:{"type":"phase","phase":"preparing","current":0,"total":1})", result_line(),
                R"(out:{"type":"phase","phase":"saving","current":1,"total":1})"});
  auto reply = compare(5);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, valid_record());
  EXPECT_EQ(events_, (std::vector<std::string>{R"({"type":"phase","phase":"preparing","current":0,"total":1})",
                                               R"({"type":"phase","phase":"saving","current":1,"total":1})"}));

  // A valid result does not count when the tool exits with 1; the error then carries what it wrote
  // to its error stream.
  tool_.script({result_line(), "err:gateway refused the request", "exit:1"});
  EXPECT_EQ(error_of(compare(5)), "Frontier comparison failed. gateway refused the request");
  tool_.script({R"(out:{"type":"phase","phase":"comparing"})"});
  EXPECT_EQ(error_of(compare(5)), "Frontier comparison finished without a validated result.");
  tool_.script({R"(out:{"type":"result"})"});
  EXPECT_EQ(error_of(compare(5)), "The frontier comparator omitted its result.");
  tool_.script({R"(out:{"type":"done"})"});
  EXPECT_EQ(error_of(compare(5)), "The frontier comparator returned an unknown event.");
}

TEST_F(FrontierComparison, AnEarlyEndingStopsTheComparator) {
  struct Case {
    std::string line;
    std::string want;
  };
  // The second line is the bytes FF FE and a newline, which is not valid UTF-8, so it fails as a
  // stream before any JSON is parsed.
  const Case cases[] = {
      {"out:not json", "The frontier comparator returned malformed progress JSON."},
      {"hex:fffe0a", "The frontier comparator progress stream stopped."},
      {R"(out:{"type":"phase","phase":"comparing","current":5,"total":4})",
       "The frontier comparator returned invalid measured progress."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const fs::path pid_file = tool_.dir() / "grandchild.pid";
    // The tool starts a process of its own, prints the bad line and then hangs, so it cannot end
    // by itself. The grandchild shows whether the whole group was stopped or just the direct
    // child.
    tool_.script({"grandchild:" + pid_file.string(), c.line, "hang"});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(compare(5)), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    const std::string grandchild = testing::read_file(pid_file);
    // A killed process can take a moment to disappear, so this polls and leaves as soon as it is
    // gone.
    for (int i = 0; i < 600 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(50ms);  // up to 30 s
    EXPECT_TRUE(process_gone(grandchild)) << "the comparator's group outlived the comparison";
  }
}

// Only silence ends a comparator: one that keeps reporting runs past many times the limit and
// answers; one that stops talking, before its output ends or after, is stopped.
TEST_F(FrontierComparison, SilenceEndsAComparatorAndWorkDoesNot) {
  std::vector<std::string> steps;
  // Twelve sleeps of 300 ms add up to at least 3.6 s, yet no planned gap comes near the 1.5 s
  // limit, because each sleep is followed by a phase line.
  for (int i = 1; i <= 12; ++i) {
    steps.push_back("sleep:300");
    steps.push_back(R"(out:{"type":"phase","phase":"comparing","current":)" + std::to_string(i) + R"(,"total":12})");
  }
  steps.push_back(result_line());
  tool_.script(steps);
  const auto started = std::chrono::steady_clock::now();
  // A silence limit that a slow start of the stand-in cannot reach, and a run twice as long.
  auto reply = run_frontier_comparison(manifest_.string(), "glm-5.2", true, true, {}, 5, 1500ms);
  EXPECT_TRUE(reply) << error_of(reply);
  // Passing twice the limit shows that it measures silence, not total running time.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 3000ms);

  // One script never speaks and the other stops after its first phase, so the limit must hold both
  // from the start and after progress.
  for (const auto& script : std::vector<std::vector<std::string>>{
           {"hang"},
           {R"(out:{"type":"phase","phase":"comparing","current":1,"total":2})", "hang"},
       }) {
    tool_.script(script);
    reply = run_frontier_comparison(manifest_.string(), "glm-5.2", true, true, {}, 5, 300ms);
    EXPECT_EQ(error_of(reply), "Could not finish the frontier comparison: timed out after 0.3 s without progress");
  }
}

}  // namespace
}  // namespace tq::workload_drop
