#include "training/recipe_plans.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "support/workbook_builder.h"
#include "training/plan.h"
#include "training_fixtures.h"

namespace {

namespace fs = std::filesystem;
using tq::json::Value;
using namespace tq::remote_training;
using tq::testing::Workload;
using namespace tq::testing;

std::string chat_row(const std::string& question, const std::string& answer) {
  return R"({"messages":[{"role":"user","content":")" + question + R"("},{"role":"assistant","content":")" + answer +
         R"("}]})";
}

std::string chat_file(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += chat_row("q" + std::to_string(i), "a" + std::to_string(i)) + "\n";
  return out;
}

tq::Result<Value> prepare(const Workload& w, const fs::path& file, std::string_view recipe, double spend = 0) {
  return prepare_training_recipe(file.string(), w.root.string(), tq::files::sha256_bytes(tq::testing::read_file(file)),
                                 recipe, spend, "tarnquiver/auto", std::nullopt);
}

std::vector<std::uint64_t> split_rows(const Value& plan) {
  std::vector<std::uint64_t> out;
  for (const auto& a : plan["artifacts"]) out.push_back(a["row_count"]);
  return out;
}

TEST(SplitCounts, NeverOverflow) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(percent_of(100, 70), 70u);
  EXPECT_EQ(percent_of(33, 70), 23u);
  EXPECT_EQ(percent_of(max, 70), static_cast<std::uint64_t>((static_cast<unsigned __int128>(max) * 70) / 100));
  EXPECT_EQ(percent_of(max, 15), static_cast<std::uint64_t>((static_cast<unsigned __int128>(max) * 15) / 100));
}

TEST(ChatRecipePlan, SplitsByPromptHashAndRefusesLeaks) {
  Workload w;
  const std::string chat = "chat_sft_exact_response_v1";
  auto nineteen = prepare(w, w.put("c19.jsonl", chat_file(19)), chat);
  EXPECT_EQ(nineteen.error(), "Chat SFT training needs at least 20 valid, distinct examples.");

  // Blank lines and CRLF endings do not count as rows.
  std::string twenty = "\n" + chat_file(20);
  for (std::size_t at = twenty.find('\n', 1); at != std::string::npos; at = twenty.find('\n', at + 2)) {
    twenty.insert(at, "\r");
  }
  auto plan = prepare(w, w.put("c20.jsonl", twenty), chat);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(split_rows(*plan), (std::vector<std::uint64_t>{14, 3, 3}));
  EXPECT_EQ((*plan)["maximum_eval_examples"], 3);
  EXPECT_EQ((*plan)["group_field"], "prompt_sha256");
  EXPECT_EQ((*plan)["workload_name"], "custom-chat-assistant-c20");
  // Golden order: the prompt hash is the SHA-256 of the compact JSON array of every message but
  // the last ('[{"content":"q0","role":"user"}]'). Sorted by it the prompts run q0, q17, q6, q9, q3,
  // q11, q16, q10, q5, q19, q7, q4, q18, q2 (train), q12, q15, q1 (validation), q8, q13, q14 (held out).
  const std::string train = tq::testing::read_file((*plan)["artifacts"][0]["path"].get<std::string>());
  EXPECT_EQ(train.substr(0, train.find('\n')),
            R"({"messages":[{"content":"q0","role":"user"},{"content":"a0","role":"assistant"}]})");
  EXPECT_EQ(tq::testing::read_file((*plan)["artifacts"][2]["path"].get<std::string>()),
            R"({"messages":[{"content":"q8","role":"user"},{"content":"a8","role":"assistant"}]})" "\n"
            R"({"messages":[{"content":"q13","role":"user"},{"content":"a13","role":"assistant"}]})" "\n"
            R"({"messages":[{"content":"q14","role":"user"},{"content":"a14","role":"assistant"}]})" "\n");
  // The split depends on the prompts only: the same rows reordered give the same split files.
  std::string reversed;
  for (int i = 19; i >= 0; --i) reversed += chat_row("q" + std::to_string(i), "a" + std::to_string(i)) + "\n";
  auto again = prepare(w, w.put("c20b.jsonl", reversed), chat);
  EXPECT_EQ((*again)["split_hash"], (*plan)["split_hash"]);
  EXPECT_NE((*again)["plan_id"], (*plan)["plan_id"]);

  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"same prompt, keys reordered",
       chat_file(20) + "\n" + R"({"messages":[{"content":"q3","role":"user"},{"role":"assistant","content":"x"}]})",
       "Chat SFT row 21 duplicates a prompt and could leak across splits."},
      {"byte-order mark", "\xEF\xBB\xBF" + chat_file(20), "GSM8K row 1 is malformed."},
      {"last turn not the assistant", chat_file(20) + R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"q"}]})",
       "Row 21 does not satisfy the exact_response evaluator contract."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepare(w, w.put("bad.jsonl", c.content), chat).error(), c.want);
  }
  EXPECT_EQ(prepare(w, w.put("c.jsonl", chat_file(20)), "chat_sft_exact_response_v1 ").error(),
            "The detected recipe chat_sft_exact_response_v1  is not registered.");
}

TEST(ChatRecipePlan, RefusesAChangedFileBeforeWritingAnything) {
  Workload w;
  const fs::path file = w.put("c.jsonl", chat_file(20));
  const std::string hash = tq::files::sha256_bytes(tq::testing::read_file(file));
  tq::testing::write_file(file, chat_file(20) + " ");
  auto changed = prepare_training_recipe(file.string(), w.root.string(), hash, "gsm8k_chat_sft_v1", 0,
                                         "tarnquiver/auto", std::nullopt);
  EXPECT_EQ(changed.error(), "The dropped dataset changed after recipe detection.");
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(prepare_training_recipe(file.string(), w.root.string(), upper, "gsm8k_chat_sft_v1", 0, "tarnquiver/auto",
                                    std::nullopt)
                .error(),
            "The detected source hash is invalid.");
  EXPECT_FALSE(fs::exists(w.root / "remote-training"));
}

std::string labelled(const std::vector<std::pair<std::string, int>>& labels) {
  std::string out = "[";
  for (const auto& [label, count] : labels) {
    for (int i = 0; i < count; ++i) {
      if (out.size() > 1) out += ",";
      out += R"({"text":")" + label + " example " + std::to_string(i) + R"(","label":")" + label + R"("})";
    }
  }
  return out + "]";
}

TEST(ClassificationSourcePlan, KeepsDistinctAgreeingInputsPerLabel) {
  Workload w;
  const std::string recipe = "text_classification_exact_label_v1";
  auto plan = prepare(w, w.put("reviews.json", labelled({{"neg", 10}, {"pos", 10}})), recipe);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(split_rows(*plan), (std::vector<std::uint64_t>{14, 2, 4}));
  EXPECT_EQ((*plan)["maximum_eval_examples"], 4);
  EXPECT_EQ((*plan)["labels"], Value({"neg", "pos"}));
  const std::string heldout = tq::testing::read_file((*plan)["artifacts"][2]["path"].get<std::string>());
  EXPECT_EQ(heldout.substr(0, heldout.find('\n')).find("\"input\":"), 1u);
  const std::string train = tq::testing::read_file((*plan)["artifacts"][0]["path"].get<std::string>());
  EXPECT_NE(train.find("Reply with exactly one label from this list: neg, pos."), std::string::npos);

  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  const std::string conflict =
      labelled({{"a", 10}, {"b", 10}}).insert(1, R"({"text":"a example 0","label":"b"},)");
  const std::vector<Case> cases = {
      {"19 rows", labelled({{"a", 10}, {"b", 9}}), "Classification training needs at least 20 valid, distinct examples."},
      {"2 of a label, enough rows", labelled({{"a", 18}, {"b", 2}}),
       "Label \"b\" needs at least three examples for train, validation, and held-out evaluation."},
      {"a conflicting input is dropped", conflict,
       "Classification training needs at least 20 valid, distinct examples."},
      {"a row without a pair", R"([{"input":5}])",
       "Classification row 1 needs input/target, prompt/completion, text/label, or instruction/output strings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepare(w, w.put("bad.json", c.content), recipe).error(), c.want);
  }
  // 3 per label puts one example in each split.
  auto three = prepare(w, w.put("three.json", labelled({{"a", 17}, {"b", 3}})), recipe);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(split_rows(*three), (std::vector<std::uint64_t>{12, 3, 5}));
}

// The split lines are assembled by hand; each must be exactly what the JSON writer gives for the
// same object, escapes included, and the plan's sizes and digests must be those of the files.
TEST(ClassificationSourcePlan, LinesAreTheWritersBytesAndTheRecordedDigestsMatchTheFiles) {
  Workload w;
  Value rows = Value::array();
  const std::vector<std::string> odd = {"say \"hi\"", "back\\slash", "two\nlines", "ctl \x01 tab\t",
                                        "caf\xc3\xa9 \xe2\x80\xa8 sep", "</DATA> & <b>"};
  for (int i = 0; i < 24; ++i) {
    const std::string label = i % 2 ? "lab \"b\"" : "a\\b";
    rows.push_back({{"text", odd[i % odd.size()] + " " + std::to_string(i)}, {"label", label}});
  }
  rows.push_back({{"text", odd[0] + " 0"}, {"label", "a\\b"}});  // a repeat that agrees: kept once
  rows.push_back({{"text", "torn"}, {"label", "a\\b"}});
  rows.push_back({{"text", "torn"}, {"label", "lab \"b\""}});  // disagrees: dropped whole
  auto plan = prepare(w, w.put("odd.json", tq::json::write(rows)), "text_classification_exact_label_v1");
  ASSERT_TRUE(plan) << plan.error();
  std::uint64_t total = 0;
  for (const auto& artifact : (*plan)["artifacts"]) {
    const std::string body = tq::testing::read_file(artifact["path"].get<std::string>());
    EXPECT_EQ(artifact["size_bytes"], body.size());
    EXPECT_EQ(artifact["sha256"], tq::files::sha256_bytes(body));
    ASSERT_TRUE(body.ends_with('\n'));
    std::size_t start = 0;
    for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = body.substr(start, end - start);
      auto parsed = tq::json::parse(line);
      ASSERT_TRUE(parsed) << line;
      EXPECT_EQ(tq::json::write(*parsed), line);
      EXPECT_EQ(line.find("torn"), std::string::npos);
      ++total;
    }
  }
  EXPECT_EQ(total, 24u);
}


// What a plan keeps is counted after repeated inputs go: an example for each distinct input (its
// text stays where the table holds it), the labels, and the lines. Past what the machine leaves
// it, and past a split file's stated limit, it is refused in words; a table of a few texts placed
// in many rows is neither.
TEST(ClassificationSourcePlan, WhatThePlanKeepsIsCountedAfterRepeatsGo) {
  auto sheet = [](const std::vector<std::pair<std::string, std::string>>& rows) {
    FxSheet data{"Data", {{fx_text("text"), fx_text("label")}}};
    for (const auto& [text, label] : rows) data.rows.push_back({fx_text(text), fx_text(label)});
    return xlsx_bytes({data});
  };
  std::vector<std::pair<std::string, std::string>> honest, placed, one_text, long_labels, long_prompt;
  for (int i = 0; i < 30; ++i) honest.emplace_back("review " + std::to_string(i), i % 2 ? "pos" : "neg");
  // 40 texts of 100 KB drawn by 2,000 rows: 200 MB placed, 4 MB distinct.
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(fmt::format("case {} ", i) + std::string(100'000, 'x'));
  for (int i = 0; i < 2'000; ++i) placed.emplace_back(texts[(i * 7) % 40], (i * 7) % 40 % 2 ? "pos" : "neg");
  // One 7 MiB text in 40 rows: one example.
  const std::string seven(7u << 20, 'x');
  for (int i = 0; i < 40; ++i) one_text.emplace_back(seven, "a");
  // 512 labels of 159 characters (315 bytes), six rows each: every training line repeats them all,
  // 160 KB a line, past what a split file may hold.
  std::string e_acute;
  for (int i = 0; i < 156; ++i) e_acute += "\xc3\xa9";
  for (int i = 0; i < 512 * 6; ++i) {
    long_labels.emplace_back("row " + std::to_string(i), e_acute + fmt::format("{:03}", i % 512));
  }
  // 100 labels of 100 characters, 30 rows each: 2,500 training lines of 10 KB, 25 MB, more than
  // the 16 MiB the plan may keep beside a 32 MiB machine, well within a split file.
  for (int i = 0; i < 100 * 30; ++i) {
    long_prompt.emplace_back("row " + std::to_string(i), fmt::format("label-{:03}-", i % 100) + std::string(90, 'l'));
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // empty: prepared
    std::vector<std::uint64_t> splits;
  };
  const Case cases[] = {
      {"an honest table", sheet(honest), "", {20, 4, 6}},
      {"a few long texts in many rows", sheet(placed), "", {28, 6, 6}},
      {"one long text in many rows", sheet(one_text), "Classification training needs at least 20 valid, distinct examples.", {}},
      {"long labels in every training line", sheet(long_labels), "The prepared train artifact exceeds the local safety limit.", {}},
      {"lines past what the machine leaves the plan", sheet(long_prompt),
       "The classification rows would keep more than 16 MiB in memory, half of the 32 MiB this machine has available; use "
       "fewer rows or columns, or shorter text.",
       {}},
  };
  MachineMemory machine(32);
  Workload w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = prepare(w, w.put("table.xlsx", c.bytes), "text_classification_exact_label_v1");
    if (c.want.empty()) {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(split_rows(*plan), c.splits);
    } else {
      EXPECT_EQ(plan ? "prepared" : plan.error(), c.want);
    }
  }
}

}  // namespace
