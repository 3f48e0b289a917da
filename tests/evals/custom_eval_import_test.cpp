// Importing a custom evaluation from the text of a CSV or JSON-lines file: what is accepted, what
// is skipped and why, what refuses the whole file, the harness hash and the id; and scoring.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "evals/custom_evals.h"
#include "support/store_fixture.h"

namespace tq {
namespace {

using custom_evals::ImportCustomEvalRequest;
using custom_evals::ScoringRule;
using Skips = std::vector<std::pair<std::uint64_t, std::string>>;

std::string csv_rows(std::size_t good, std::size_t bad) {
  std::string out = "prompt,expected\n";
  for (std::size_t i = 0; i < bad; ++i) out += "bad row without a comma\n";
  for (std::size_t i = 0; i < good; ++i) out += fmt::format("prompt {},answer {}\n", i, i);
  return out;
}

// Imports into the store of the fixture and reads the result back. The id of an evaluation is made
// from its name and the given time, so a test that imports twice under one name must pass
// different times or the second import is refused.
class CustomEvalImport : public testing::StoreTest {
 protected:
  Result<custom_evals::CustomEvalImportResult> import(std::string content, std::string format = "csv",
                                                      std::string rule = "exact", std::string name = "Capitals",
                                                      std::int64_t now_ms = 1700000000123) {
    return custom_evals::import_custom_eval(*db_, ImportCustomEvalRequest{name, rule, format, content, "capitals.csv"},
                                           now_ms);
  }
  // A failed listing is reported but does not end the test; the caller then gets an empty list.
  std::vector<db::CustomEvalExampleRow> examples(const std::string& eval_id) {
    auto rows = db_->list_custom_eval_examples(eval_id);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<db::CustomEvalExampleRow>{};
  }
  std::size_t stored_evals() {
    auto rows = db_->list_custom_evals();
    return rows ? rows->size() : 0;
  }
};

TEST_F(CustomEvalImport, FilesImportAsTheirRowsSay) {
  // Line numbers in the skips and in generated ids count CSV records, not physical lines. In the
  // case with a quoted line break, the record "one, two" spans two lines but is number 2, the
  // blank record is 3 and is passed over silently, the short one is 4 and the last is row-5.
  struct Case {
    std::string label, content, format, rule;
    std::vector<std::string> ids;        // task ids stored, in order
    std::vector<std::string> prompts;    // when not empty: the stored prompts
    Skips skipped;
  };
  // Under the regex rule each expected text is tried as a pattern during import, so a bad one
  // costs only its row and does not surface later while scoring.
  const std::string regex_error = "invalid regex pattern: missing ): (";
  // The formats choose between columns differently. In CSV the leftmost of input and prompt is
  // used; in JSON lines a present input key wins, and if it is empty the row is skipped without
  // trying prompt. Ids are trimmed while prompts keep their spaces. A boolean id is not used and
  // does not fall back to task_id, so that row gets a generated id. A generated id can also
  // collide: the fifth CSV record has no id and becomes row-5, which the second record had already
  // taken.
  const std::vector<Case> cases = {
      {"a quote in mid-field opens quoted mode", "prompt,expected\nab\"cd\"ef,x\na\"b,c\"d,y\n", "csv", "exact",
       {"row-2", "row-3"}, {"abcdef", "ab,cd"}, {}},
      {"doubled quotes and a comma inside quotes", "prompt,expected\n\"a, \"\"b\"\"\",x\n", "csv", "exact", {"row-2"},
       {"a, \"b\""}, {}},
      {"CR, LF and CR LF each end a record", "prompt,expected\rp1,e1\r\np2,e2\np3,e3", "csv", "exact",
       {"row-2", "row-3", "row-4"}, {"p1", "p2", "p3"}, {}},
      {"a quoted line break stays one record", "prompt,expected\n\"one\ntwo\",e1\n ,\nshort\n p4 ,e4\n", "csv",
       "exact", {"row-2", "row-5"}, {"one\ntwo", " p4 "}, {{4, "expected at least 2 columns, found 1"}}},
      {"header cells are trimmed and lower-cased", "\n Prompt , Expected_Output , ID \nhi,there, t1 \n", "csv",
       "exact", {"t1"}, {"hi"}, {}},
      {"the left of input and prompt wins", "prompt,input,expected\nA,B,x\n", "csv", "exact", {"row-2"}, {"A"}, {}},
      {"empty cells", "prompt,expected\n  ,x\ny, \t\nok,fine\n", "csv", "exact", {"row-4"}, {},
       {{2, "empty prompt cell"}, {3, "empty expected cell"}}},
      {"duplicates, a generated id included", "id,prompt,expected\nrow-5,p,e\na,p,e\na,p2,e2\n,p4,e4\n", "csv",
       "exact", {"row-5", "a"}, {}, {{4, "duplicate task id 'a'"}, {5, "duplicate task id 'row-5'"}}},
      {"a lone parenthesis only fails as a pattern", "prompt,expected\np,(\np2,ok\n", "csv", "regex", {"row-3"}, {},
       {{2, regex_error}}},
      {"the same row under contains", "prompt,expected\np,(\np2,ok\n", "csv", "contains", {"row-2", "row-3"}, {}, {}},
      {"a byte-order mark is dropped", "\xEF\xBB\xBFprompt,expected\np,e\n", "csv", "exact", {"row-2"}, {}, {}},
      {"a present input key decides alone",
       "{\"input\":\"\",\"prompt\":\"hi\",\"expected\":\"x\"}\n{\"prompt\":\"p\",\"expected\":\"\",\"scoring_hint\":\"s\"}\n"
       "{\"input\":\"in\",\"prompt\":\"pr\",\"expected_output\":\"x\"}\n",
       "jsonl", "exact", {"row-3"}, {"in"},
       {{1, "missing or empty 'input'/'prompt' field"},
        {2, "missing or empty 'expected'/'expected_output'/'scoring_hint' field"}}},
      {"number and boolean ids, blank lines counted",
       "{\"id\":7,\"prompt\":\"a\",\"expected\":\"b\"}\r\n\r\n{\"id\":true,\"task_id\":\"t\",\"prompt\":\"c\",\"expected\":\"d\"}"
       "\n{\"task_id\":\" tt \",\"prompt\":\"e\",\"expected\":\"f\"}\n",
       "jsonl", "exact", {"7", "row-3", "tt"}, {}, {}},
      {"lines that are not objects", "[1]\n{\"prompt\":\"p\",\"expected\":\"e\"}\n{oops\n", "jsonl", "exact", {"row-2"},
       {}, {{1, "row is not a JSON object"}, {3, "invalid JSON: key must be a string at line 1 column 2"}}},
  };
  // The cases share one store and one name, so the time is raised for each to keep the evaluation
  // ids apart.
  std::int64_t ms = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = import(c.content, c.format, c.rule, "Case", ++ms);
    ASSERT_TRUE(got) << got.error();
    const auto rows = examples(got->eval_id);
    std::vector<std::string> ids, prompts;
    for (const auto& r : rows) {
      ids.push_back(r.task_id);
      prompts.push_back(r.prompt);
    }
    EXPECT_EQ(ids, c.ids);
    // An empty list of prompts means that the case does not check them, not that none are stored.
    if (!c.prompts.empty()) EXPECT_EQ(prompts, c.prompts);
    EXPECT_EQ(got->imported, c.ids.size());
    Skips skipped;
    for (const auto& s : got->skipped) skipped.emplace_back(s.line, s.reason);
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_EQ(got->skipped_total, c.skipped.size());
  }
}

TEST_F(CustomEvalImport, RefusalsStoreNothing) {
  struct Case {
    std::string label, content, format, rule, name, want;
  };
  // One more than the 500 examples allowed.
  const std::string many = csv_rows(501, 0);
  // Whitespace-only files count as empty, while a header without rows gets a different message.
  // Rule and format names must match exactly, capitals included. When no row is usable, the error
  // gives the number of bad rows and the reason for the first: "only,two" has two cells under a
  // header of three.
  const std::vector<Case> cases = {
      {"blank name", "prompt,expected\np,e\n", "csv", "exact", " \t ", "name is required"},
      {"121 characters", "prompt,expected\np,e\n", "csv", "exact", std::string(121, 'x'),
       "name is too long (max 120 chars)"},
      {"rule in capitals", "prompt,expected\np,e\n", "csv", "Exact", "n",
       "unknown scoring rule: Exact (expected exact, contains, or regex)"},
      {"format in capitals", "prompt,expected\np,e\n", "CSV", "exact", "n",
       "unknown eval file format: CSV (expected jsonl or csv)"},
      {"json is not a format", "[{\"prompt\":\"p\",\"expected\":\"e\"}]", "json", "exact", "n",
       "unknown eval file format: json (expected jsonl or csv)"},
      {"empty file", "", "csv", "exact", "n", "CSV file is empty"},
      {"only blank records", " , \n\n", "csv", "exact", "n", "CSV file is empty"},
      {"no prompt column", "question,expected\nq,e\n", "csv", "exact", "n",
       "CSV header must include an 'input' or 'prompt' column"},
      {"no expected column", "prompt,answer\nq,e\n", "csv", "exact", "n",
       "CSV header must include an 'expected', 'expected_output', or 'scoring_hint' column"},
      {"header only", "prompt,expected\n", "csv", "exact", "n", "no examples found in file"},
      {"only bad rows", "prompt,expected,id\nonly,two\n,x,y\n", "csv", "exact", "n",
       "no valid examples (2 malformed rows; first: line 2: expected at least 3 columns, found 2)"},
      {"501 examples", many, "csv", "exact", "n", "too many examples: 501 (max 500 per eval)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = import(c.content, c.format, c.rule, c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
  // Looked at once after the loop, as no case may leave an evaluation behind, not even those whose
  // header was accepted.
  EXPECT_EQ(stored_evals(), 0u);
}

TEST_F(CustomEvalImport, LimitsAreInclusive) {
  // Together with the refusal of 501 examples above, this pins the limit at exactly 500.
  auto full = import(csv_rows(500, 0));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->imported, 500u);

  // 25 bad rows before 3 good ones: all counted, the 20 lowest lines shown.
  auto mixed = import(csv_rows(3, 25), "csv", "exact", "Capitals", 2);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->imported, 3u);
  EXPECT_EQ(mixed->skipped_total, 25u);
  ASSERT_EQ(mixed->skipped.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(mixed->skipped[i].line, i + 2);

  // Characters, not bytes: 120 two-byte characters pass.
  std::string name;
  for (int i = 0; i < 120; ++i) name += "\xC3\xA9";
  // The name is trimmed before it is measured: with the four spaces it would be 124 characters. It
  // holds no ASCII letter or digit, so the id falls back to "eval" before the time.
  auto long_name = import("prompt,expected\np,e\n", "csv", "exact", "  " + name + "  ", 3);
  ASSERT_TRUE(long_name) << long_name.error();
  EXPECT_EQ(long_name->name, name);
  EXPECT_EQ(long_name->eval_id, "eval-3");
}

TEST_F(CustomEvalImport, IdsComeFromTheNameAndTheClock) {
  // The name part is lower-cased, each run of characters other than ASCII letters and digits
  // becomes one hyphen, and hyphens at the ends are dropped. It is then cut to 24 characters: the
  // plain alphabet stops at x. In the last case the cut falls just after the hyphen, which is
  // dropped too, leaving 23.
  const struct {
    std::string name, want;
  } cases[] = {
      {"Quarterly Q&A!", "quarterly-q-a-77"},
      {"?!…", "eval-77"},
      {"--Été 2024--", "t-2024-77"},
      {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwx-77"},
      {"abcdefghijklmnopqrstuvw yz", "abcdefghijklmnopqrstuvw-77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(custom_evals::eval_id_for(c.name, 77), c.want);
  }
  auto got = import("prompt,expected\np,e\n", "csv", "exact", "Quarterly Q&A!", 1700000000123);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->eval_id, "quarterly-q-a-1700000000123");
  // The same id again is the store's refusal, never a replacement.
  auto again = import("prompt,expected\nother,e\n", "csv", "exact", "Quarterly Q&A!", 1700000000123);
  EXPECT_FALSE(again);
  EXPECT_EQ(examples(got->eval_id).front().prompt, "p");
}

TEST_F(CustomEvalImport, HarnessHashCoversEveryField) {
  // sha256 of {"examples":[{"expected":"e\n","prompt":"say \"hi\"","task_id":"t1"}],
  // "kind":"tarnquiver.custom_eval.v1","name":"Greeting","scoring_rule":"exact"}
  const std::string by_hand = "6c72a5ba8947bea01f72599de496663f4ca4fc6105d5aafae583b6c4744c8183";
  // The id has spaces that are trimmed away before hashing, while the line break at the end of the
  // expected text is kept and counts.
  const std::string jsonl = "{\"id\":\" t1 \",\"prompt\":\"say \\\"hi\\\"\",\"expected\":\"e\\n\"}\n";
  auto first = import(jsonl, "jsonl", "exact", " Greeting ", 1);
  // A byte-order mark, a differently spaced name and another time change nothing in the hash; the
  // time shows only in the id.
  auto second = import("\xEF\xBB\xBF" + jsonl, "jsonl", "exact", "Greeting", 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->harness_sha256, by_hand);
  EXPECT_EQ(second->harness_sha256, by_hand);
  EXPECT_NE(first->eval_id, second->eval_id);

  using custom_evals::ParsedExample;
  const auto rule = ScoringRule::parse("exact").value();
  const std::vector<ParsedExample> base = {{"t1", "say \"hi\"", "e\n", 1}};
  // Has to hold before the edits below mean anything: it shows that the unedited base gives the
  // known hash, so a difference comes from the edit alone.
  ASSERT_EQ(custom_evals::harness_sha256("Greeting", rule, base), by_hand);
  // Works on fresh copies for each call, so the edits do not add up and each one tests a single
  // field.
  auto changed = [&](auto edit) {
    auto examples = base;
    std::string name = "Greeting";
    auto r = rule;
    edit(examples, name, r);
    return custom_evals::harness_sha256(name, r, examples);
  };
  EXPECT_NE(changed([](auto& e, auto&, auto&) { e[0].task_id = "t2"; }), by_hand);
  EXPECT_NE(changed([](auto& e, auto&, auto&) { e[0].prompt = "say \"ho\""; }), by_hand);
  EXPECT_NE(changed([](auto& e, auto&, auto&) { e[0].expected = "e"; }), by_hand);
  EXPECT_NE(changed([](auto&, auto& n, auto&) { n = "greeting"; }), by_hand);
  EXPECT_NE(changed([](auto&, auto&, auto& r) { r = ScoringRule::parse("contains").value(); }), by_hand);
  // Only the texts count, not where a row stood.
  EXPECT_EQ(changed([](auto& e, auto&, auto&) { e[0].line = 9; }), by_hand);
}

TEST_F(CustomEvalImport, ListingAndDeleting) {
  auto empty = custom_evals::list_custom_evals(*db_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto got = import("prompt,expected\np,e\n");
  ASSERT_TRUE(got);
  auto listed = custom_evals::list_custom_evals(*db_);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ(listed->front().eval_id, got->eval_id);
  EXPECT_EQ(listed->front().source_file, "capitals.csv");
  EXPECT_EQ(listed->front().harness_sha256, got->harness_sha256);
  // True means that something was deleted. A second try or an unknown id gives false and not an
  // error, even when the id contains a quote character.
  EXPECT_EQ(custom_evals::delete_custom_eval(*db_, got->eval_id), true);
  EXPECT_EQ(custom_evals::delete_custom_eval(*db_, got->eval_id), false);
  EXPECT_EQ(custom_evals::delete_custom_eval(*db_, "no such' id"), false);
  // Deleting the evaluation takes its examples with it.
  EXPECT_TRUE(examples(got->eval_id).empty());
}

TEST(CustomEvalScoring, RulesScoreAnswers) {
  // The exact rule trims both sides, including Unicode spaces such as the no-break space, but
  // respects case. The contains rule does not trim the expected text, so " Paris" is not found in
  // "Paris". A regex may match anywhere in the answer unless it is anchored: "\d+ km" finds "340
  // km" in the middle, while "^\d+$" rejects "about 340".
  const struct {
    std::string rule, expected, output;
    double want;
  } cases[] = {
      {"exact", " Paris ", "Paris\n", 1.0},
      {"exact", " Paris ", "paris", 0.0},
      {"exact", "Paris", "\u00a0Paris\u2003", 1.0},
      {"contains", "Paris", "The answer is Paris.", 1.0},
      {"contains", "Paris", "PARIS", 0.0},
      {"contains", " Paris", "Paris", 0.0},
      {"regex", "\\d+ km", "about 340 km away", 1.0},
      {"regex", "^\\d+$", "about 340", 0.0},
      {"regex", "(?i)paris", "PARIS", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " " + c.expected + " / " + c.output);
    auto rule = ScoringRule::parse(c.rule);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->text(), c.rule);
    auto got = custom_evals::score_output(*rule, c.expected, c.output);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  // A pattern that does not compile is an error and not a score of 0, although here the answer
  // equals the expected text.
  auto bad = custom_evals::score_output(ScoringRule::parse("regex").value(), "(", "(");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid regex pattern: missing ): (");
  // Rule names are not trimmed, so a leading space makes the name unknown.
  EXPECT_FALSE(ScoringRule::parse(" exact"));
}

}  // namespace
}  // namespace tq
