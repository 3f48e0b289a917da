/*
 * Runs files of several formats through the training recipe inspection and checks the report that
 * comes back: detected use case, recipe, confidence, warnings, evidence counts, field profiles and
 * row previews. The fixture writes given bytes to a temporary file and inspects it by path, so
 * format detection and parsing take part. The inputs are built so that expected shares and counts
 * can be worked out by hand. Workbooks get extra attention because cells as shown, cells as read
 * and repeated rows can differ. The last test covers files that are refused.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "core/files.h"
#include "support/temp_dir.h"
#include "support/workbook_builder.h"
#include "support/zip_builder.h"
#include "training/dataset_parse.h"
#include "training/recipe_inspection.h"

namespace {

namespace rt = tq::remote_training;
using tq::json::Value;

class Inspection : public ::testing::Test {
 protected:
  // Writes in binary mode so that sizes and digests match the given bytes. The stream is closed
  // before the path is returned. Using a name again replaces the earlier file.
  std::string file(const std::string& name, const std::string& bytes) {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // A failed inspection is recorded as a test failure with its message, and a null value is
  // returned in place of the report.
  Value inspect(const std::string& name, const std::string& bytes) {
    auto got = rt::inspect_training_recipe(file(name, bytes));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : Value();
  }
  tq::testing::TempDir dir_;
};

// Ends each line with a line feed, the last one included, so a case can append a further line
// directly.
std::string lines(int n, const std::function<std::string(int)>& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line(i) + "\n";
  return out;
}

// The confidence follows the share of rows that fit the detected shape: 9 of 10 gives medium, 19
// of 20 gives high, and 50 tool traces in 100 gives low.
TEST_F(Inspection, MatchesRecipesByTheShareOfRowShapes) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string use_case;
    // A JSON value and not a string, because a use case without a ready recipe reports null.
    Value recipe_id;
    std::string confidence;
    bool ready;
    std::vector<std::string> warnings;
  };
  // Expected in the cases whose recipe is null; those are also the ones reported as not ready.
  const std::string analysing =
      "Tarnquiver is analyzing the task and drafting the parser, verifier, and environment before training.";
  // Two messages without the enclosing brackets. Cases close the list themselves, either after
  // adding an assistant reply or right here, which leaves a chat that ends with the user and
  // counts as invalid.
  const std::string chat = R"({"role":"system","content":"s"},{"role":"user","content":"q"})";
  const Case cases[] = {
      {"gsm8k with one malformed line", "m.jsonl",
       lines(9, [](int i) { return fmt::format(R"({{"question":"q{}","answer":"so #### {}"}})", i, i); }) + "{oops\n",
       "grade_school_math_reasoning", "gsm8k_chat_sft_v1", "medium", true,
       {"1 row(s) were malformed or had invalid chat messages."}},
      {"preference pairs", "p.jsonl",
       lines(19, [](int) { return R"({"chosen":"a","rejected":"b"})"; }) + "{\"z\":1}\n", "preference_optimization",
       nullptr, "high", false, {analysing}},
      {"tool traces before chat", "t.jsonl",
       lines(100, [&](int i) {
         // Odd rows get a tool message, so half of the 100 rows are tool traces. The rows would do
         // as plain chat, yet the tool traces decide the use case.
         return "{\"messages\":[" + chat +
                (i % 2 ? R"(,{"role":"tool","content":"r"})" : "") + R"(,{"role":"assistant","content":"a"}]})";
       }),
       "agentic_tool_use", nullptr, "low", false, {analysing}},
      {"chat ending with the user", "u.jsonl", lines(5, [&](int) { return "{\"messages\":[" + chat + "]}"; }),
       "unknown", nullptr, "low", false, {"5 row(s) were malformed or had invalid chat messages.", analysing}},
      {"chat", "c.json", "[" + std::string("{\"messages\":[") + chat + R"(,{"role":"assistant","content":"a"}]})" + "]",
       "custom_chat_assistant", "chat_sft_exact_response_v1", "high", true, {}},
      {"classification with repeats", "k.csv",
       "text,label\n" + lines(100, [](int i) {
         int text = i < 90 ? i : i - 90;  // rows 90-99 repeat rows 0-9
         // Rows 96 to 99 repeat texts 6 to 9 under the label "other". Row 96, for instance, has
         // text 6, first seen as "neg". That makes 4 conflicts among the 10 repeated rows; rows 90
         // to 95 repeat both text and label.
         const char* label = i >= 96 ? "other" : (text % 2 ? "pos" : "neg");
         return fmt::format("review number {},{}", text, i >= 90 && i < 96 ? (text % 2 ? "pos" : "neg") : label);
       }),
       "classification", "text_classification_exact_label_v1", "high", true,
       {"10 repeated input row(s) will be grouped before splitting; 4 conflicting target row(s) will be excluded."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value got = inspect(c.file, c.bytes);
    EXPECT_EQ(got["detected_use_case"], c.use_case);
    EXPECT_EQ(got["recipe_id"], c.recipe_id);
    EXPECT_EQ(got["confidence"], c.confidence);
    EXPECT_EQ(got["ready"], c.ready);
    EXPECT_EQ(got["warnings"], Value(c.warnings));
    // Holds for the ready, high-confidence cases too: a detected recipe still has to be confirmed.
    EXPECT_EQ(got["requires_confirmation"], true);
  }
  // Inspects the first case's bytes again for the counts behind its medium confidence: 9 matching
  // rows and 1 invalid row, with the invalid one included in the total of 10.
  Value gsm = inspect("g.jsonl", cases[0].bytes);
  EXPECT_EQ(gsm["evidence"]["gsm8k_public_rows"], 9);
  EXPECT_EQ(gsm["evidence"]["invalid_rows"], 1);
  EXPECT_EQ(gsm["evidence"]["total_rows"], 10);
}

// A benchmark report is recognised by its content although it is ordinary JSON. It still names a
// use case and an evaluator, but offers no rows and is not ready for training.
TEST_F(Inspection, ReportsAreNotTrainingData) {
  Value got = inspect("r.json", R"({"dataset_name":"GSM8K-main","score":0.5,"num":7,"metrics":{}})");
  EXPECT_EQ(got["artifact_kind"], "benchmark_report");
  EXPECT_EQ(got["detected_use_case"], "grade_school_math_reasoning");
  EXPECT_EQ(got["evaluator"], "gsm8k_final_answer");
  EXPECT_EQ(got["task_kind"], "evaluation_report");
  EXPECT_EQ(got["ready"], false);
  EXPECT_EQ(got["row_preview"], Value::array());
  EXPECT_EQ(got["reasons"][0],
            "This is a GSM8K-main benchmark report for 7 evaluated example(s), not a file of training examples.");
  EXPECT_EQ(got["warnings"], Value({"This report contains evaluation evidence but no source examples for training."}));
}

TEST_F(Inspection, PreviewsShowDifferentTargetsAndBoundedText) {
  // One character over the 1,200 that a preview keeps. The expected text is 1,200 characters
  // followed by an ellipsis.
  std::string long_text(1201, 'x');
  Value got = inspect("p.jsonl", lines(3, [&](int i) {
                        const char* label = i == 2 ? "neg" : "pos";
                        return fmt::format(R"({{"text":"{}","label":"{}"}})", i == 0 ? long_text : "row " + std::to_string(i), label);
                      }));
  // Three rows give two previews: row 1 has the same target as row 0 and is passed over in favour
  // of row 2, which shows the other label.
  ASSERT_EQ(got["row_preview"].size(), 2u);
  EXPECT_EQ(got["row_preview"][0]["input"], std::string(1200, 'x') + "\u2026");
  EXPECT_EQ(got["row_preview"][1]["input"], "row 2");
  EXPECT_EQ(got["row_preview"][1]["target"], "neg");

  // With no recognised input field, the preview joins fields as "name: value" in key order, not in
  // the order written. It stops after four, so e is left out, and the target is null.
  Value plain = inspect("q.json", R"([{"d":[1],"c":"x","b":true,"a":1,"e":5}])");
  EXPECT_EQ(plain["row_preview"][0]["input"], "a: 1 \u00b7 b: true \u00b7 c: x \u00b7 d: [1]");
  EXPECT_EQ(plain["row_preview"][0]["target"], nullptr);

  // A workbook's columns in the sheet's order (f1, f2, ... not f1, f10, ...), and its numbers as
  // the sheet shows them: a whole number without ".0".
  std::vector<tq::testing::FxCell> head, row;
  // Twelve columns are needed for the order to show: sorted as text, f10 would come before f2. The
  // values are 58 + i, so f1 is 59 and f4 is 62, except for f2, whose 0.5 shows that fractions
  // survive.
  for (int i = 1; i <= 12; ++i) {
    head.push_back(tq::testing::fx_text(fmt::format("f{}", i)));
    row.push_back(i == 2 ? tq::testing::fx_num(0.5) : tq::testing::fx_num(58 + i));
  }
  Value sheet = inspect("w.xlsx", tq::testing::xlsx_bytes({tq::testing::FxSheet{"Data", {head, row}}}));
  EXPECT_EQ(sheet["row_preview"][0]["input"], "f1: 59 \u00b7 f2: 0.5 \u00b7 f3: 61 \u00b7 f4: 62");
  // The profiles follow the sheet's column order as well, so index 1 is f2 and not f10.
  EXPECT_EQ(sheet["field_profiles"][1]["name"], "f2");
}

// A workbook's preview shows its cells as the sheet shows them: a date under a date format as
// the date, a fraction under a percent format as the percent, a time as the time, whatever row
// of the first ones it stands in; the rows themselves keep the values as read.
TEST_F(Inspection, AWorkbooksPreviewShowsCellsAsTheSheetDoes) {
  // The headings are inline strings, so the workbook needs no shared string table.
  std::string rows = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>when</t></is></c><c r="B1" t="inlineStr"><is><t>share</t></is></c>)"
                     R"(<c r="C1" t="inlineStr"><is><t>at</t></is></c><c r="D1" t="inlineStr"><is><t>n</t></is></c></row>)";
  // A blank row, then two rows; the second repeats the first's kinds with other values.
  rows += R"(<row r="3"><c r="A3" s="1"><v>45366</v></c><c r="B3" s="2"><v>0.25</v></c><c r="C3" s="3"><v>0.5</v></c><c r="D3"><v>3</v></c></row>)";
  // The date serial has a time part of 0.75, which the date format does not show. The share of 1.5
  // appears as 150%, and the time 0.75 as 18:00.
  rows += R"(<row r="4"><c r="A4" s="1"><v>45367.75</v></c><c r="B4" s="2"><v>1.5</v></c><c r="C4" s="3"><v>0.75</v></c><c r="D4"><v>4</v></c></row>)";
  // The number in a cell's s attribute is a zero-based index into cellXfs. Index 1 leads to the
  // date format 14, index 2 to the percent format 9 and index 3 to the time format 20. Cells
  // without the attribute, such as column D, are shown as plain numbers.
  const std::string book =
      tq::testing::ZipBuilder()
          .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)")
          .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
          .add("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>")
          .add("xl/styles.xml", R"(<styleSheet><cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="9"/><xf numFmtId="20"/></cellXfs></styleSheet>)")
          .bytes();
  const Value got = inspect("shown.xlsx", book);
  ASSERT_EQ(got["row_preview"].size(), 2u) << tq::json::write(got);
  EXPECT_EQ(got["row_preview"][0]["input"], "when: 2024-03-15 \u00b7 share: 25% \u00b7 at: 12:00 \u00b7 n: 3");
  EXPECT_EQ(got["row_preview"][1]["input"], "when: 2024-03-16 \u00b7 share: 150% \u00b7 at: 18:00 \u00b7 n: 4");
  // What a plan is made of stays the values read: the date serials' texts and the fraction.
  auto table = rt::parse_structured_dataset(file("again.xlsx", book), book);
  ASSERT_TRUE(table) << table.error();
  // Row 0 is the sheet's row 3, since the heading and the gap after it are not data rows. The date
  // and time columns are read as the text of their serials, while share and n stay numbers.
  EXPECT_EQ(tq::json::write(table->row(0)), R"({"at":"0.5","n":3.0,"share":0.25,"when":"45366"})");
}

TEST_F(Inspection, ProfilesFieldsFromASample) {
  std::string rows = "[";
  for (int i = 1; i <= 1000; ++i) {
    // Four fields, one per profile to be told apart. a_num climbs from 1 to 100 and then stays
    // there, b_yes is "no" on each third row, c_text differs in each row and d_same is constant.
    // The comma goes before each object except the first.
    rows += fmt::format(R"({}{{"a_num":{},"b_yes":"{}","c_text":"sentence number {} is long","d_same":5}})",
                        i > 1 ? "," : "", i <= 100 ? i : 100, i % 3 ? "yes" : "no", i);
  }
  // The last record has none of the other fields, and its own field is null. It checks a field
  // that exists by name but has no value to profile.
  rows += R"(,{"e_missing":null}])";
  Value got = inspect("f.json", rows);
  std::map<std::string, Value> profiles;
  // Indexed by name so that the checks do not depend on the order of the profiles.
  for (const auto& p : got["field_profiles"]) profiles[p["name"]] = p;
  EXPECT_EQ(profiles["a_num"]["profile_kind"], "number");
  EXPECT_EQ(profiles["a_num"]["profile_bars"].size(), 8u);
  EXPECT_EQ(profiles["b_yes"]["profile_kind"], "category");
  EXPECT_EQ(profiles["b_yes"]["profile_bars"].size(), 2u);
  // Bars are scaled to the largest one, so the most frequent category comes first with 1.0.
  EXPECT_EQ(profiles["b_yes"]["profile_bars"][0], 1.0);
  EXPECT_EQ(profiles["c_text"]["profile_kind"], "text");
  // A constant number has no spread to divide into ranges, so a single full bar stands in for the
  // eight of a_num.
  EXPECT_EQ(profiles["d_same"]["profile_bars"], Value({1.0}));
  EXPECT_EQ(profiles["e_missing"]["profile_kind"], "text");
  // Null is not counted as a value, which gives 0 unique values; the profile still gets one full
  // bar.
  EXPECT_EQ(profiles["e_missing"]["unique_count"], 0);
  EXPECT_EQ(profiles["e_missing"]["profile_bars"], Value({1.0}));

  // One record: the sample takes it without dividing by zero.
  Value one = inspect("one.json", R"([{"x":3}])");
  EXPECT_EQ(one["field_profiles"][0]["profile_bars"], Value({1.0}));
}

// A row the sheet repeats is read once and counts for every row it stands in: in the evidence,
// the profiles and the previews, as the rows written out one by one would.
TEST_F(Inspection, ARowTheSheetRepeatsCountsForEachRowItStandsIn) {
  const auto cell = [](const char* text) {
    return fmt::format(R"(<table:table-cell office:value-type="string"><text:p>{}</text:p></table:table-cell>)", text);
  };
  // The repeat counts add up to 10 + 5 + 2 = 17 rows. The last group has the text of the first
  // under another label, which is what creates the conflicts.
  const std::string rows =
      fmt::format(R"(<table:table-row table:number-rows-repeated="10">{}{}</table:table-row>)", cell("first text"), cell("alpha")) +
      fmt::format(R"(<table:table-row table:number-rows-repeated="5">{}{}</table:table-row>)", cell("second text"), cell("beta")) +
      fmt::format(R"(<table:table-row table:number-rows-repeated="2">{}{}</table:table-row>)", cell("first text"), cell("beta"));
  // The sheet description holds the heading row alone; the repeated rows are passed separately as
  // ready-made XML.
  Value got = inspect("r.ods", tq::testing::ods_bytes({tq::testing::FxSheet{"Data", {{tq::testing::fx_text("text"),
                                                                                          tq::testing::fx_text("label")}}}},
                                                      rows));
  const Value& e = got["evidence"];
  EXPECT_EQ(e["total_rows"], 17);
  EXPECT_EQ(e["classification_rows"], 17);
  // Two different texts in 17 rows leave 15 repeats. The two rows pairing "first text" with beta
  // contradict the earlier alpha and make up the conflicts.
  EXPECT_EQ(e["duplicate_input_rows"], 15);
  EXPECT_EQ(e["conflicting_target_rows"], 2);
  EXPECT_EQ(e["unique_target_count"], 2);
  EXPECT_EQ(got["field_profiles"][1]["profile_kind"], "category");
  // alpha stands in 10 rows and beta in 5 + 2 = 7. Scaled to the larger count, the bars are 1.0
  // and 0.7; counting the stored rows instead would put beta first.
  EXPECT_EQ(got["field_profiles"][1]["profile_bars"], Value({1.0, 0.7}));
  EXPECT_EQ(got["row_preview"], Value({Value{{"input", "first text"}, {"target", "alpha"}},
                                       Value{{"input", "second text"}, {"target", "beta"}}}));
}

// Each refusal has its own message, so a directory, a missing path, an empty file and a file
// without records can be told apart.
TEST_F(Inspection, RefusesFilesItCannotRead) {
  const std::string sized = "Dataset detection supports files between 1 byte and 32 MB.";
  EXPECT_EQ(rt::inspect_training_recipe(file("empty.csv", "")).error(), sized);
  EXPECT_EQ(rt::inspect_training_recipe(dir_.path().string()).error(), "Choose one structured dataset for task detection.");
  EXPECT_EQ(rt::inspect_training_recipe((dir_.path() / "missing.csv").string()).error(),
            "The dropped training dataset is unavailable.");
  // A lone line feed is one byte, so the file passes the size check and fails later for having no
  // records.
  EXPECT_EQ(rt::inspect_training_recipe(file("e.jsonl", "\n")).error(), "The dropped dataset has no records.");
  // The path is trimmed and resolved; the record names the canonical file and its digest.
  Value got = inspect("ok.csv", "text,label\na,b\n");
  // The spaces in front and the line feed behind are not part of the file name and must be trimmed
  // before the path is resolved.
  auto again = rt::inspect_training_recipe("  " + file("ok.csv", "text,label\na,b\n") + "\n");
  ASSERT_TRUE(again) << again.error();
  // The digest covers the file's raw bytes, so it can be computed here from the same text.
  EXPECT_EQ((*again)["source_sha256"], tq::files::sha256_bytes("text,label\na,b\n"));
  EXPECT_EQ((*again)["source_path"], (dir_.path() / "ok.csv").string());
  EXPECT_EQ(got["schema_version"], "tarnquiver.remote_training.recipe_inspection.v1");
}

}  // namespace
