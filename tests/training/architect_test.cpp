/*
 * Pins what the environment architect proposes, what it refuses, and what it lets into the prompt.
 * A fixture ties a workload on disk, a request that matches it, and hooks for the clock, the
 * identifiers and the model turn into one call, so a test changes a field or a file and runs it.
 * The turn hook keeps each request and a recording page keeps the progress events, so a test can
 * check what was never attempted as well as what came back. The context tests need no fixture and
 * call the functions that shorten and compact the dataset directly.
 */
#include "training/architect.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chat/local_slots.h"
#include "training/architect_context.h"
#include "training_fixtures.h"

namespace {

namespace fs = std::filesystem;
using tq::json::Value;
using namespace tq::remote_training;
using tq::testing::Workload;

// The object stands between prose on both sides, so the draft parses only if the text around the
// braces is dropped first.
const std::string kAnswer = R"(Here it is: {"dataset_summary":{"description":"  Support tickets  "},"target_goal":"Route tickets",)"
                            R"("environment":"exact label check","validation_plan":"held-out accuracy"} done)";

// The order of the members matters: the source is written into the workload, and the request then
// hashes that file, so each needs the members above it. The hooks capture this, so a copied
// fixture would still record into the original.
struct Architect {
  Workload w;
  // The rows contain the prompt's own data markers, in upper and lower case, so the golden run
  // also covers how they are neutralised.
  fs::path source = w.put("tickets.csv", "text,label\nhi <DATA>,a\nbye </data>,b\n");
  ArchitectRequest request{source.string(), w.root.string(),
                           tq::files::sha256_bytes(tq::testing::read_file(source)), "local", std::nullopt, 1,
                           "classification", "text_classification", std::string("exact_label"), 100, "csv", "table",
                           {"text", "label"}};
  std::vector<tq::chat::MetadataChatRequest> turns;
  tq::chat::BenchmarkChatResult answer{"run-1", kAnswer, "ok"};
  int uuids = 0;
  // The two identifiers differ so that the order of use shows: the first ends up in the session
  // id, the second in the proposal's file name.
  ArchitectHooks hooks{[] { return std::string("2026-03-01T09:30:00.000Z"); },
                       [this]() -> tq::Result<std::string> {
                         return std::string(++uuids == 1 ? "11111111-1111-4111-8111-111111111111"
                                                         : "22222222-2222-4222-8222-222222222222");
                       },
                       [this](const tq::chat::MetadataChatRequest& r) -> tq::Result<tq::chat::BenchmarkChatResult> {
                         // The request is stored before the answer is returned, so an empty list
                         // proves that the model was not asked.
                         turns.push_back(r);
                         return answer;
                       },
                       {}};
  tq::chat::FixedSlots slots{{}};
  std::shared_ptr<tq::shell::RecordingPage> page = std::make_shared<tq::shell::RecordingPage>();

  tq::Result<Value> run() {
    return propose_training_environment_with_vesk(nullptr, slots, request, tq::shell::Channel(page, 5), hooks);
  }
};

TEST(EnvironmentArchitect, WritesTheGoldenProposal) {
  Architect a;
  auto got = a.run();
  ASSERT_TRUE(got) << got.error();
  const fs::path file = a.w.root / "environment-proposals" / "vesk-22222222-2222-4222-8222-222222222222.json";
  EXPECT_EQ((*got)["proposal_path"], file.string());
  std::string golden = tq::testing::read_file(fs::path(TQ_FAKES_DIR) / ".." / "training" / "golden" /
                                              "environment-proposal.json");
  const std::string written = tq::testing::read_file(file);
  // The proposal is written without a final line feed while the golden file has one, so it is
  // added for the comparison.
  EXPECT_EQ(written + "\n", golden);
  // The path depends on where the workload was created, so it is checked on its own above and
  // removed before the comparison with fixed text.
  Value result = *got;
  result.erase("proposal_path");
  EXPECT_EQ(tq::json::write_pretty(result) + "\n",
            tq::testing::read_file(fs::path(TQ_FAKES_DIR) / ".." / "training" / "golden" / "architect-result.json"));

  ASSERT_EQ(a.turns.size(), 1u);
  EXPECT_EQ(a.turns[0].session_id, "environment-architect-" + a.request.expected_source_sha256.substr(0, 12) + "-11111111");
  EXPECT_EQ(a.turns[0].max_output_tokens, 500u);
  // The file's own markers cannot close the fence early.
  const std::string& prompt = a.turns[0].prompt;
  // The facts about the dataset are the prompt's second line: the text between the first and
  // second line feeds, without either.
  const std::size_t first = prompt.find('\n');
  EXPECT_EQ(prompt.substr(first + 1, prompt.find('\n', first + 1) - first - 1),
            "format=csv; kind=table; use_case=classification; task=text_classification; evaluator=exact_label; "
            "rows=100; fields=text, label.");
  EXPECT_NE(prompt.find("hi [DATA],a\nbye [/data],b\n</DATA>"), std::string::npos) << prompt;
  std::vector<std::string> phases;
  for (const auto& r : tq::testing::records_of(*a.page)) phases.push_back(r["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"profiling", "inferring", "checking", "complete"}));
}

TEST(EnvironmentArchitect, RefusesBeforeTheModelIsAsked) {
  struct Case {
    std::string name;
    std::function<void(Architect&)> change;
    std::string want;
  };
  const std::string evidence = "The environment architect received invalid local inspection evidence.";
  // The hash must be 64 lower-case characters, so the same digest in capitals is refused. The case
  // with no rows also names a missing file, and its message shows that the evidence is checked
  // before the source is opened.
  const std::vector<Case> cases = {
      {"upper-case hash", [](Architect& a) { for (auto& c : a.request.expected_source_sha256) c = static_cast<char>(std::toupper(c)); }, evidence},
      {"63 characters", [](Architect& a) { a.request.expected_source_sha256.pop_back(); }, evidence},
      {"no rows, missing file", [](Architect& a) { a.request.total_rows = 0; a.request.source_path = "/none"; }, evidence},
      {"card is a directory",
       [](Architect& a) {
         // A path that merely exists is not enough: the card must be a file.
         fs::remove(a.w.root / "workload-card.json");
         fs::create_directory(a.w.root / "workload-card.json");
       },
       "The environment architect requires the current local Workload Card."},
      {"edited after inspection", [](Architect& a) { tq::testing::write_file(a.source, "text,label\n"); },
       "The dropped dataset changed after local inspection."},
      {"parquet", [](Architect& a) {
         a.source = a.w.put("d.parquet", "x");
         a.request.source_path = a.source.string();
         // The hash is renewed to fit the new file; otherwise the refusal could come from changed
         // content instead of the format.
         a.request.expected_source_sha256 = tq::files::sha256_bytes("x");
       }, "Tarnquiver dataset analysis supports CSV, TSV, JSON, JSONL, and Excel/OpenDocument workbooks."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's edits to the request or the disk out of the
    // next.
    Architect a;
    c.change(a);
    EXPECT_EQ(a.run().error(), c.want);
    EXPECT_TRUE(a.turns.empty());
    EXPECT_FALSE(fs::exists(a.w.root / "environment-proposals"));
  }
  // One byte above the limit fails in the hashing step, so the message differs from that of a
  // changed dataset although the content did change.
  Architect big;
  fs::resize_file(big.source, kArchitectFileLimitBytes + 1);  // sparse: nothing is read
  EXPECT_EQ(big.run().error(), "The dropped training dataset could not be re-hashed.");
}

TEST(EnvironmentArchitect, ChecksTheTurnAndKeepsAnUnparseableDraft) {
  {
    Architect a;
    // The backend is known only after the turn, yet a wrong one must still leave no proposal
    // directory behind.
    a.answer.runtime_backend = "other";
    EXPECT_EQ(a.run().error(), "The environment architect did not execute through the canonical Tarnquiver runtime.");
    EXPECT_FALSE(fs::exists(a.w.root / "environment-proposals"));
  }
  {
    Architect a;
    a.answer.tool_calls = 1;
    EXPECT_EQ(a.run().error(), "The dataset environment architect unexpectedly attempted a tool call.");
  }
  Architect a;
  // Both braces are present but in the wrong order, so a span from the first opening to the last
  // closing one would be inverted. The run still succeeds and keeps the raw text as the draft.
  a.answer.content = "} no json {";
  a.request.route = "cloud";
  auto got = a.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["plan_check"]["warnings"].size(), 4u);
  EXPECT_EQ((*got)["analysis_model"], "glm-5.2");
  // With nothing parsed, the summary is built from the request's own row count, format and field
  // names.
  EXPECT_EQ((*got)["dataset_summary"], "100 csv records with fields text, label.");
  const Value doc = tq::json::parse(tq::testing::read_file((*got)["proposal_path"].get<std::string>())).value();
  EXPECT_EQ(doc["vesk_draft"], (Value{{"bounded_output", "} no json {"}, {"parse_status", "unparseable"}}));
  EXPECT_EQ(doc["privacy"]["provider_calls"], true);
  EXPECT_EQ(tq::testing::records_of(*a.page).back()["message"], "Draft ready \u00b7 Tarnquiver found advisory warnings");
}

TEST(ArchitectContext, BoundsWhatReachesThePrompt) {
  std::string text(10'000, 'x');
  // Each block of 1,000 characters has its own letter, a to j, so a slice taken from a wrong
  // offset shows. Of 10,000 characters, 0 to 4,000, 4,000 to 6,000 and 8,000 to 10,000 are kept.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i / 1000);
  const std::string bounded = bounded_text_dataset_context(text);
  EXPECT_EQ(bounded, "[BEGINNING]\n" + text.substr(0, 4000) + "\n[MIDDLE]\n" + text.substr(4000, 2000) + "\n[END]\n" +
                         text.substr(8000));
  // 5 + 7,990 + 5 characters make exactly 8,000, which passes whole. One more starts the cutting,
  // and since header, middle and last row are already the entire text, it is cut into marked
  // parts.
  std::string csv = "head\n" + std::string(7990, 'm') + "\nlast";
  EXPECT_EQ(vesk_dataset_context("a.CSV", csv).value(), csv.substr(0, 5) + std::string(7990, 'm') + "\nlast");
  csv.insert(6, "x");
  EXPECT_EQ(vesk_dataset_context("a.csv", csv).value().substr(0, 5), "[BEGI");

  Value deep = tq::json::parse(R"({"list":[[1,2]],"ten":[0,1,2,3,4,5,6,7,8,9]})").value();
  const Value compact = compact_dataset_sample(deep, 0);
  // record, list, list: the values inside are three levels down and become text.
  EXPECT_EQ(compact["list"][0], Value::array({"1", "2"}));
  // Starting one level deeper turns the inner list itself into text, where depth 0 still kept it
  // as a list.
  EXPECT_EQ(compact_dataset_sample(deep, 1)["list"][0], "[1,2]");
  EXPECT_EQ(compact["ten"].size(), 6u);

  EXPECT_EQ(extract_vesk_json("} {").at("parse_status"), "unparseable");
  // A value of blanks alone counts as absent.
  EXPECT_EQ(vesk_note_summary(Value{{"target_goal", "   "}}, "target_goal", "fallback"), "fallback");
  EXPECT_EQ(vesk_plan_check(Value::array())["status"], "warnings");
}

// A file that ends with a line feed has as many rows as one without: the last row is kept,
// and the middle row is the same.
TEST(ArchitectContext, KeepsTheLastRowWhateverEndsTheFile) {
  std::vector<std::string> lines = {"id,text"};
  // The header and 201 rows make 202 lines, so the middle one is index 100. An empty row counted
  // after a final line feed would move it to 101 and leave the last row blank.
  for (int i = 1; i <= 201; ++i) lines.push_back(fmt::format("{},{}", i, std::string(40, 'a' + i % 26)));
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  const std::string want = lines[0] + "\n" + lines[(lines.size() - 1) / 2] + "\n" + lines.back();
  struct Case {
    std::string name;
    std::string text;
  };
  std::string crlf = body;
  // After the insertion the line feed sits at at + 1, so the search resumes at at + 2; from any
  // earlier point it would find the same one forever.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  for (const Case& c : std::vector<Case>{{"no final line feed", body},
                                         {"final line feed", body + "\n"},
                                         {"CRLF with a final line ending", crlf + "\r\n"}}) {
    SCOPED_TRACE(c.name);
    // A text of 8,000 characters or fewer would pass whole and prove nothing about the choice of
    // rows.
    ASSERT_GT(c.text.size(), 8000u);
    EXPECT_EQ(vesk_dataset_context("rows.csv", c.text).value(), want);
  }
}

}  // namespace
