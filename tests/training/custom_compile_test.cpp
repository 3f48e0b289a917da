/*
 * Checks how a local dataset becomes a training plan, from the choice of columns to the finished
 * plan on disk. The smaller tests call the mapping rules, the reply checks and the tool runner
 * directly; the larger ones run the whole compile against a scripted tool that logs its arguments,
 * or against the real one. A table is inspected, its mapping settled and its splits prepared, each
 * step using the one before, while JSON lines are prepared without the tool. Tests rely on that
 * order: the logged calls show how far a refused compile got.
 */
#include "training/custom_compile.h"

#include <gtest/gtest.h>

#include <future>

#include "core/text.h"
#include "training_fixtures.h"

namespace {

namespace fs = std::filesystem;
using tq::json::Value;
using namespace tq::remote_training;
using tq::testing::records_of;
using tq::testing::ScriptedTool;
using tq::testing::Workload;

// Builds a reply that passes the boundary checks, so a test can break one member at a time. The
// recommended inputs include the number 5 on purpose: resolving the mapping has to skip it instead
// of failing.
Value inspection_with(Value columns, std::uint64_t rows) {
  return Value{{"schema_version", "tarnquiver.capture_import.csv_inspection.v1"},
               {"local_only", true},
               {"payload_read", true},
               {"source_rows_persisted", false},
               {"row_preview_persisted", false},
               {"persisted_data", "statistics-and-label-aggregates"},
               {"source_sha256", "x"},
               {"recommended_mapping", {{"input_columns", {"text", 5, "title"}}, {"label_column", "species"},
                                        {"group_column", "owner"}}},
               {"columns", std::move(columns)},
               {"row_count", rows}};
}

// Just the label's distinct count varies, because the limits on labels are tested through it and
// the row count.
Value columns(std::uint64_t label_unique) {
  return Value::array({Value{{"name", "text"}, {"unique_count", 9}}, Value{{"name", "title"}, {"unique_count", 9}},
                       Value{{"name", "species"}, {"unique_count", label_unique}},
                       Value{{"name", "owner"}, {"unique_count", 3}}});
}

CustomColumnMapping mapping(std::vector<std::string> inputs, std::string label, std::string group) {
  return {std::move(inputs), std::move(label), std::move(group)};
}

TEST(CustomMapping, ResolvesAndRefusesByTheInspection) {
  const std::string shape = "Choose one label, one leakage group, and at least one bounded input column.";
  struct Case {
    std::string name;
    std::optional<CustomColumnMapping> given;
    std::uint64_t label_unique;
    std::uint64_t rows;
    std::string want;  // empty: accepted
  };
  // The pairs sit on both sides of a limit: 127 inputs pass and 128 do not, 512 labels pass and
  // 513 do not. Repeating one name 127 times is accepted, so duplicates are no error. The label
  // cases at 512 use 10,000 rows to stay clear of the uniqueness rule, which lets 4 distinct
  // labels on 4 rows through but refuses 5 on 5. Labels and groups are compared without
  // surrounding blanks, inputs exactly as given.
  const std::vector<Case> cases = {
      {"recommendation skips non-strings", std::nullopt, 3, 100, ""},
      {"127 inputs", mapping(std::vector<std::string>(127, "text"), "species", "owner"), 3, 100, ""},
      {"128 inputs", mapping(std::vector<std::string>(128, "text"), "species", "owner"), 3, 100, shape},
      {"no inputs", mapping({}, "species", "owner"), 3, 100, shape},
      {"input that reads as an option", mapping({"-text"}, "species", "owner"), 3, 100, shape},
      {"blanks around the label", mapping({"text"}, "  species ", "owner"), 3, 100, ""},
      {"same after trimming", mapping({"text"}, "species", " species"), 3, 100,
       "The label and leakage group must be different columns."},
      {"inputs compared untrimmed", mapping({" text"}, "species", "owner"), 3, 100,
       "Column \" text\" is not in the inspected table. Confirm the mapping against the inspection."},
      {"512 labels", mapping({"text"}, "species", "owner"), 512, 10000, ""},
      {"513 labels", mapping({"text"}, "species", "owner"), 513, 10000,
       "Label column \"species\" has 513 distinct values; classification supports at most 512 labels. Pick a "
       "lower-cardinality column."},
      {"one label", mapping({"text"}, "species", "owner"), 1, 100,
       "Label column \"species\" has only 1 distinct value(s); classification needs at least 2 labels."},
      {"unique on 4 rows", mapping({"text"}, "species", "owner"), 4, 4, ""},
      {"unique on 5 rows", mapping({"text"}, "species", "owner"), 5, 5,
       "Label column \"species\" is unique on every row, so it is an identifier, not a label. Pick a repeated "
       "category column."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inspection is rebuilt for each case from its two numbers, so the limits are reached
    // without writing any table.
    auto got = resolve_custom_mapping(inspection_with(columns(c.label_unique), c.rows), c.given);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
  auto recommended = resolve_custom_mapping(inspection_with(columns(3), 100), std::nullopt).value();
  // The number between the two names is dropped and the order of the rest is kept.
  EXPECT_EQ(recommended.input_columns, (std::vector<std::string>{"text", "title"}));
  // The chosen label keeps its blanks; only the tool's arguments are trimmed.
  auto blanks = resolve_custom_mapping(inspection_with(columns(3), 100), mapping({"text"}, "  species ", "owner"));
  EXPECT_EQ(blanks->label_column, "  species ");
}

TEST(CustomReplies, ChecksTheToolsBoundaries) {
  Value good = inspection_with(columns(3), 10);
  // The unbroken reply has to pass first; otherwise the refusals below could come from something
  // other than the member each case changes.
  EXPECT_TRUE(validate_custom_csv_inspection(good));
  struct Case {
    std::string pointer;
    Value value;  // null: the member is removed
    std::string want;
  };
  const std::string boundary = "The CSV inspection did not preserve its local statistics-only boundary.";
  // The flag must be the boolean itself, so the string "true" is refused. A row count of 1.5 gets
  // the same answer as zero, since it is not a whole number of rows.
  const std::vector<Case> cases = {
      {"/local_only", "true", boundary},
      {"/row_preview_persisted", nullptr, boundary},
      {"/recommended_mapping", nullptr, "The CSV inspection omitted recommended_mapping."},
      {"/row_count", 0, "The inspected table has no data rows."},
      {"/row_count", 1.5, "The inspected table has no data rows."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    Value bad = good;
    if (c.value.is_null()) {
      // Dropping the leading slash turns the pointer into a plain key, which works because the
      // pointers here are one level deep.
      bad.erase(c.pointer.substr(1));
    } else {
      bad[Value::json_pointer(c.pointer)] = c.value;
    }
    EXPECT_EQ(validate_custom_csv_inspection(bad).error(), c.want);
  }
  // A reply that is not an object gets the boundary message as well, not a failure while looking
  // up members.
  EXPECT_EQ(validate_custom_csv_inspection(Value::array()).error(), boundary);

  Value manifest{{"schema_version", "tarnquiver.capture_import.classification_dataset.v2"},
                 {"local_only", true},
                 {"network_required", false},
                 {"mapping_confirmation", "caller-provided"},
                 {"manifest_path", " /a/dataset-manifest.json"}};
  // The path comes back exactly as the tool gave it, leading blank included; blanks are ignored
  // only when deciding whether it is empty.
  EXPECT_EQ(validate_custom_dataset_manifest(manifest).value(), " /a/dataset-manifest.json");
  manifest["manifest_path"] = "   ";
  EXPECT_EQ(validate_custom_dataset_manifest(manifest).error(), "The prepared dataset omitted its manifest path.");
  // The path is still blank at this point, so the message also shows that the boundary is checked
  // before the path.
  manifest["network_required"] = true;
  EXPECT_EQ(validate_custom_dataset_manifest(manifest).error(),
            "The prepared dataset did not preserve its explicit local-only boundary.");
}

TEST(CustomTool, ArgumentListsAndFailuresAsTheToolSawThem) {
  const std::string context = "The Tarnquiver CLI could not inspect this table.";
  // Each key is the argument list joined by blanks. A command that is not listed gets its
  // arguments echoed as JSON, which the preparation call below relies on.
  ScriptedTool tool(Value{{"exit", Value{{"exit", 2}}},
                          {"array", Value{{"out", "[1,2]"}}},
                          {"text", Value{{"out", "not json"}}},
                          {"stderr", Value{{"exit", 1}, {"err", "  bad header\n"}}},
                          {"hang", Value{{"sleep_ms", 5000}}}});
  // A failed run that prints nothing still gets a full sentence; one that prints to its error
  // stream has that text appended without its surrounding blanks.
  EXPECT_EQ(custom_tarnquiver_cli_json({"exit"}, context).error(), context + " No diagnostic was returned.");
  EXPECT_EQ(custom_tarnquiver_cli_json({"stderr"}, context).error(), context + " bad header");
  EXPECT_EQ(custom_tarnquiver_cli_json({"text"}, context).error(), context + " The CLI returned malformed JSON.");
  // Any JSON passes here; the boundary checks refuse it afterwards.
  auto array = custom_tarnquiver_cli_json({"array"}, context);
  ASSERT_TRUE(array);
  EXPECT_FALSE(validate_custom_csv_inspection(*array));
  // The limit of 300 ms ends a tool that would sleep for 5,000 ms, and the message gives the limit
  // in seconds.
  EXPECT_EQ(custom_tarnquiver_cli_json({"hang"}, context, std::chrono::milliseconds(300)).error(),
            context + " timed out after 0.3 s");

  // The blanks and the tab around label and group must be gone from the arguments, while each
  // input gets its own option in the given order.
  CustomColumnMapping m{{"body", "title"}, " label\t", " ticket "};
  ASSERT_TRUE(custom_tarnquiver_cli_json(custom_prepare_classification_args("/s.csv", "/root", m), context));
  const auto calls = tool.calls();
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"capture-import", "prepare-classification", "--source", "/s.csv",
                                                    "--artifact-root", "/root", "--label-column", "label",
                                                    "--group-column", "ticket", "--input-column", "body",
                                                    "--input-column", "title", "--json"}));
}

TEST(CustomCompile, RoutesAndRefusesBeforeAnyPhase) {
  Workload w;
  auto page = std::make_shared<tq::shell::RecordingPage>();
  tq::shell::Channel channel(page, 1);
  // With nothing scripted, any call is logged and echoed, so an unexpected one cannot go
  // unnoticed.
  ScriptedTool tool(Value::object());
  auto compile = [&](fs::path root, fs::path source) {
    return compile_custom_plan({root.string(), source.string(), std::nullopt, "tarnquiver/auto", std::nullopt},
                               channel);
  };
  const fs::path csv = w.put("t.csv", "a,b\n");
  // This directory has no card, and the table passed with it is valid, so the root is the only
  // thing that can be refused.
  tq::testing::TempDir bare;
  EXPECT_EQ(compile(bare.path(), csv).error(), "Compile the dropped workload locally before planning training.");
  // The source here is a directory, which exists but is not a file.
  EXPECT_EQ(compile(w.root, w.dir.path()).error(), "Choose one local source file for training compilation.");
  EXPECT_EQ(compile(w.root, w.dir.path() / "none.csv").error(), "The dropped training dataset is unavailable.");
  // None of the three refusals may send a progress event or start the tool.
  EXPECT_TRUE(records_of(*page).empty());
  EXPECT_TRUE(tool.calls().empty());

  // The table route asks the tool; the scripted one echoes its arguments, which breaks the boundary.
  EXPECT_EQ(compile(w.root, csv).error(), "The CSV inspection did not preserve its local statistics-only boundary.");
  EXPECT_EQ(tool.calls().size(), 1u);
  // The second argument names the tool's command, which shows that the table route begins with the
  // inspection.
  EXPECT_EQ(tool.calls()[0][1], "inspect-csv");
  // A capitalised JSONL takes the recipe route and never calls the tool.
  const fs::path jsonl = w.put("chat.JSONL", "{\"nope\":1}\n");
  // The row fits no recipe, and that particular error proves which route was taken.
  auto recipe = compile(w.root, jsonl);
  EXPECT_TRUE(recipe.error().starts_with("This source does not match a deterministic training recipe yet. "))
      << recipe.error();
  EXPECT_EQ(tool.calls().size(), 1u);
}

// The mapping is settled between the two tool runs: a refused one never reaches preparation,
// and an accepted one reaches it exactly as the tool's log shows.
TEST(CustomCompile, PassesTheResolvedMappingToThePreparation) {
  Workload w;
  const fs::path csv = w.put("t.csv", "text,species,owner\n");
  // The script matches the entire argument text, so the paths are resolved beforehand; resolving
  // them again inside the compile then leaves them unchanged.
  const std::string root = fs::canonical(w.root).string();
  const std::string source = fs::canonical(csv).string();
  // Only the inspection is scripted. The preparation therefore gets an echo of its arguments,
  // which fails the manifest's boundary check, and that is the error expected from the accepted
  // mapping below.
  ScriptedTool tool(Value{{"capture-import inspect-csv --source " + source + " --artifact-root " + root + " --json",
                           Value{{"out", tq::json::write(inspection_with(columns(3), 50))}}}});
  auto compile = [&](CustomColumnMapping m) {
    return compile_custom_plan({root, source, std::move(m), "tarnquiver/auto", std::nullopt}, tq::shell::Channel());
  };
  const std::string shape = "Choose one label, one leakage group, and at least one bounded input column.";
  EXPECT_EQ(compile(mapping(std::vector<std::string>(128, "text"), "species", "owner")).error(), shape);
  EXPECT_EQ(compile(mapping({"text"}, "-species", "owner")).error(), shape);
  // One inspection for each refused mapping: the columns are judged after the table is inspected
  // and before anything is prepared.
  EXPECT_EQ(tool.calls().size(), 2u);  // two inspections, no preparation

  auto got = compile(mapping(std::vector<std::string>(127, "text"), " species ", "owner"));
  EXPECT_EQ(got.error(), "The prepared dataset did not preserve its explicit local-only boundary.");
  const auto prepare = tool.calls().back();
  // Ten fixed arguments, two for each of the 127 inputs and the closing option make 265.
  ASSERT_EQ(prepare.size(), 10u + 2 * 127 + 1);
  // The label was given with blanks around it and reaches the tool without them.
  EXPECT_EQ(std::vector<std::string>(prepare.begin(), prepare.begin() + 10),
            (std::vector<std::string>{"capture-import", "prepare-classification", "--source", source,
                                      "--artifact-root", root, "--label-column", "species", "--group-column",
                                      "owner"}));
  EXPECT_EQ(prepare[10], "--input-column");
  EXPECT_EQ(prepare.back(), "--json");
}

// Returns one two-message conversation per line. The number in question and answer keeps the rows
// distinct.
std::string chat_rows(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += R"({"messages":[{"role":"user","content":"question )" + std::to_string(i) +
           R"("},{"role":"assistant","content":"answer )" + std::to_string(i) + R"("}]})" + "\n";
  }
  return out;
}

// The whole road through the real command-line tool: tables are inspected and prepared by it,
// JSON lines go through the recipe builder; both end in a verified zero-spend plan and a card.
TEST(CustomCompile, CompilesThroughTheRealTool) {
  Workload w;
  tq::testing::CliOverride cli(tq::testing::real_cli());
  struct Case {
    std::string file;
    std::string content;
    std::string task_kind;
    std::vector<std::string> messages;
  };
  // The routes share their first and last messages and differ in the two middle ones, so the list
  // also shows which route ran. Both cases compile into the same workload, the second on top of
  // what the first left there.
  const std::vector<Case> cases = {
      {"tickets.csv", tq::testing::ticket_csv(3, 12), "text_classification",
       {"Inspecting the dropped source locally", "Preparing deterministic, group-isolated training splits",
        "Writing the immutable local training plan",
        "Compiling the deterministic Goal Card and environment proposal"}},
      {"chat.JSONL", chat_rows(25), "chat_sft",
       {"Inspecting the dropped source locally",
        "Normalizing rows into leakage-safe train, validation, and held-out splits",
        "Immutable local training plan written", "Compiling the deterministic Goal Card and environment proposal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto page = std::make_shared<tq::shell::RecordingPage>();
    const fs::path source = w.put(c.file, c.content);
    // The root is passed with leading blanks, which the compile has to remove before it uses the
    // path.
    auto got = compile_custom_plan(
        {"  " + w.root.string(), source.string(), std::nullopt, "tarnquiver/fast", std::string("My Model")},
        tq::shell::Channel(page, 3));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["task_kind"], c.task_kind);
    // The written form is compared because as numbers 0 and 0.0 would be equal, and the reply must
    // carry the decimal form.
    EXPECT_EQ(tq::json::write((*got)["spend_usd"]), "0.0");
    EXPECT_EQ((*got)["uploads"], false);
    EXPECT_EQ((*got)["provider_called"], false);
    EXPECT_EQ((*got)["goal_card"]["training_preview"].size(), 2u);
    EXPECT_TRUE(fs::is_regular_file((*got)["environment_proposal_path"].get<std::string>()));
    const auto records = records_of(*page);
    // The loop indexes four records, so a different count has to stop the test here.
    ASSERT_EQ(records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      // Steps are counted from 1, so the last record reads 4 of 4.
      EXPECT_EQ(records[i]["current"], i + 1);
      EXPECT_EQ(records[i]["total"], 4);
      EXPECT_EQ(records[i]["message"], c.messages[i]);
    }
    // The plan is read back from disk and verified there, beyond what the returned value says.
    EXPECT_TRUE(read_verified_plan((*got)["plan"]["plan_path"].get<std::string>()));
    // The chosen name is lower-cased, its blank becomes a hyphen, and a suffix follows, so only
    // the start is compared.
    EXPECT_TRUE((*got)["plan"]["output_model_name"].get<std::string>().starts_with("tarnquiver-my-model-"));
  }
}

// Two compiles of two tables into one workload at the same time never read each other's
// inspection: one may be refused at once as busy, holding no thread, and succeeds when asked again;
// each plan is its own table's.
TEST(CustomCompile, ConcurrentCompilesIntoOneWorkloadNeverMix) {
  Workload w;
  tq::testing::CliOverride cli(tq::testing::real_cli());
  // The tables have three and four labels, so the label count of a plan tells which table it was
  // made from.
  const fs::path first = w.put("first.csv", tq::testing::ticket_csv(3, 12));
  const fs::path second = w.put("second.csv", tq::testing::ticket_csv(4, 9));
  auto compile = [&](const fs::path& source) {
    return compile_custom_plan({w.root.string(), source.string(), std::nullopt, "tarnquiver/fast", std::nullopt},
                               tq::shell::Channel());
  };
  const std::string busy(tq::remote_training::kWorkloadBusy);
  // The second round runs in a workload that already holds the results of the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The launch policy is explicit because the default may postpone the call until get, and the
    // two compiles would then run one after the other.
    auto a = std::async(std::launch::async, compile, first);
    auto b = std::async(std::launch::async, compile, second);
    // Both results are collected before any retry, so a retry has no rival left and must succeed.
    auto got_a = a.get();
    auto got_b = b.get();
    // Two compiles that refuse each other would be a failure: at least one has to get through.
    EXPECT_TRUE(got_a || got_b) << "one of the two ran";
    if (!got_a) {
      // Being busy is the only accepted reason for a refusal; any other error fails the test even
      // if the retry works.
      EXPECT_EQ(got_a.error(), busy);
      got_a = compile(first);
    }
    if (!got_b) {
      EXPECT_EQ(got_b.error(), busy);
      got_b = compile(second);
    }
    ASSERT_TRUE(got_a) << got_a.error();
    ASSERT_TRUE(got_b) << got_b.error();
    EXPECT_EQ((*got_a)["plan"]["labels"].size(), 3u);
    EXPECT_EQ((*got_b)["plan"]["labels"].size(), 4u);
    EXPECT_TRUE(read_verified_plan((*got_a)["plan"]["plan_path"].get<std::string>()));
    EXPECT_TRUE(read_verified_plan((*got_b)["plan"]["plan_path"].get<std::string>()));
  }
}

// A card that breaks the contract after the plan was written leaves no plan behind.
TEST(CustomCompile, AFailedGoalCardRemovesThePlan) {
  Workload w;
  // JSON lines are used because they reach the tool only for the Goal Card, when the plan has
  // already been written. A table would fail earlier, at the inspection.
  const fs::path source = w.put("chat.jsonl", chat_rows(20));
  ScriptedTool tool(Value::object());  // echoes {"argv": [...]}: no card schema
  auto got = compile_custom_plan({w.root.string(), source.string(), std::nullopt, "tarnquiver/auto", std::nullopt},
                                 tq::shell::Channel());
  EXPECT_EQ(got.error(), "The Goal Card violated its TRAIN-only preview contract.");
  // Only the content has to go: the directory itself must remain, as is_empty throws for a path
  // that does not exist.
  EXPECT_TRUE(fs::is_empty(w.root / "remote-training"));
}

}  // namespace
