// The one-shot steps of the drop road against the scripted tool: path checks before it runs,
// the arguments it gets, and how its exit, diagnostics and output become the step's answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classifiers/workload_drop.h"
#include "classifiers/local_classifier_fixture.h"
#include "core/crypto.h"

namespace tq::workload_drop {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::write_file;

// Carries both flags the step insists on, local_only true and payload_read false, so one copy on
// stdout is a valid answer. The failure table prints it twice to show that two good objects in a
// row are not one good answer.
const std::string kCompileOk =
    R"({"local_only":true,"payload_read":false,"source_name":"a.csv","source_type":"file","workload_card_path":"/w"})";

// The unit may be longer than one byte: repeat("é", 800) is 800 characters but 1600 bytes in
// UTF-8. With n = 0 the result is empty.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The source goes in as a link with blanks around it, and the tool must be handed the file behind
// the link.
TEST(CompileStep, PassesTheCanonicalTargetOfALinkAndReportsBothPhases) {
  testing::CaptureImportTool tool;
  const auto target = write_file(tool.dir() / "data" / "a.csv", "t,l\n");
  fs::create_symlink(target, tool.dir() / "link.csv");
  // The blanks around the JSON must not make the answer malformed.
  tool.script({"out:  " + kCompileOk + "  "});
  std::vector<std::string> events;
  // Without trimming, the leading blank would turn this absolute path into a relative one that
  // does not exist.
  auto got = compile(" " + (tool.dir() / "link.csv").string() + " ",
                     [&](const json::Ordered& e) { events.push_back(json::write(e)); });
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["source_name"], "a.csv");
  EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"validating"})", R"({"type":"compiling"})"}));
  // The expected source is also put through fs::canonical, because the temporary directory may
  // itself lie behind a link.
  EXPECT_EQ(tool.last_args(),
            json::Value({"capture-import", "compile", "--source", fs::canonical(target).string(), "--json"}));
}

// Each refusal comes after "validating" and before "compiling", so the event list shows how far
// the step got as well as what it answered.
TEST(CompileStep, RefusesBadPathsBeforeTheToolRuns) {
  testing::CaptureImportTool tool;
  const auto socket_path = tool.dir() / "s.sock";
  // A bound Unix socket gives a path that exists but is neither a regular file nor a directory,
  // which is what the third case needs.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts at the size of sun_path and still ends the string with a zero. A longer path
  // would be bound under a shortened name, so the temporary directory has to stay short.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  // Binding creates the socket's entry in the file system. Nothing has to listen, since only the
  // kind of file matters here.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string want;
    std::vector<std::string> events;
  };
  // The blank path is answered with its own sentence and not with a system error, while the
  // missing path carries the system's text after the colon.
  const std::vector<Case> cases{
      {"   ", "Drop one local file or folder.", {R"({"type":"validating"})"}},
      {(tool.dir() / "missing").string(), "The dropped path is unavailable: No such file or directory",
       {R"({"type":"validating"})"}},
      {socket_path.string(), "The dropped item must be a file or folder.", {R"({"type":"validating"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> events;
    auto got = compile(c.path, [&](const json::Ordered& e) { events.push_back(json::write(e)); });
    EXPECT_EQ(error_of(got), c.want);
    EXPECT_EQ(events, c.events);
  }
  ::close(fd);
  // No script was set and no case may reach the tool, so its record of arguments must still be the
  // empty array.
  EXPECT_EQ(tool.last_args(), json::Value::array());
}

// The source is the same good folder in each case, so only the tool's behaviour decides the
// answer.
TEST(CompileStep, TurnsTheToolsFailuresIntoItsSentences) {
  testing::CaptureImportTool tool;
  const auto dir = tool.dir() / "folder";
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> steps;
    std::string want;
  };
  // The cases run from the exit status to the output: a non-zero exit is reported with its
  // diagnostic, then the text must be one JSON value, then an object, then keep the boundary
  // flags. Blank stderr falls back to a fixed sentence. The long one is cut to 800 whole
  // characters, here 1600 bytes, so no é is split. An empty script prints nothing, which counts as
  // malformed, while [] parses and fails only on its shape.
  const std::vector<Case> cases{
      {{"err:   ", "exit:2"}, "The Tarnquiver CLI could not compile this item. No diagnostic was returned."},
      {{"errfill:2000:é", "exit:1"}, "The Tarnquiver CLI could not compile this item. " + repeat("é", 800)},
      {{"out:" + kCompileOk, "out:" + kCompileOk}, "The Tarnquiver CLI returned malformed workload JSON."},
      {{"out:not json"}, "The Tarnquiver CLI returned malformed workload JSON."},
      {{}, "The Tarnquiver CLI returned malformed workload JSON."},
      {{"out:[]"}, "The Tarnquiver CLI returned an invalid workload result."},
      {{R"(out:{"local_only":true,"payload_read":true})"},
       "The workload compiler did not preserve the local metadata-only boundary."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    tool.script(c.steps);
    // The empty callback is deliberate: the step has to work when no one listens to its events.
    EXPECT_EQ(error_of(compile(dir.string(), {})), c.want);
  }
}

struct Table {
  fs::path root, csv;
};

// The CSV has the same path whatever the name, so two tables made from one tool share it and
// differ only in their artifact root. The card is written for both kinds; csv-inspection.json is
// what sets an inspected table apart. Bodies of "{}" are enough for the checks made here.
Table inspected_table(const testing::CaptureImportTool& tool, bool inspected, const std::string& name = "workload") {
  Table t{tool.dir() / name, write_file(tool.dir() / "t.csv", "text,label,group\n")};
  write_file(t.root / "workload-card.json", "{}");
  if (inspected) write_file(t.root / "csv-inspection.json", "{}");
  return t;
}

// The first four calls each spoil one argument and must fail before the tool is started. The last
// one is good and shows what the tool is given.
TEST(InspectStep, NeedsTheWorkloadCardAndPassesCanonicalPaths) {
  testing::CaptureImportTool tool;
  Table t = inspected_table(tool, false);
  const auto no_card = tool.dir() / "empty";
  fs::create_directories(no_card);
  // The folder exists but holds no workload-card.json, so the answer is about the card and not
  // about an unavailable path.
  EXPECT_EQ(error_of(inspect_csv(t.csv.string(), no_card.string())), "Inspect the CSV from its current Workload Card.");
  EXPECT_EQ(error_of(inspect_csv("", t.root.string())), "The CSV is unavailable: No such file or directory");
  // A directory exists and resolves, so it gets past the availability check and is refused for not
  // being a file.
  EXPECT_EQ(error_of(inspect_csv(t.root.string(), t.root.string())),
            "Local training inspection requires one delimited text file.");
  EXPECT_EQ(error_of(inspect_csv(t.csv.string(), (tool.dir() / "nope").string())),
            "The workload artifact root is unavailable: No such file or directory");
  EXPECT_EQ(tool.last_args(), json::Value::array());

  tool.script({"err:bad header", "exit:3"});
  // The root is given with a "." part and a trailing slash, yet the arguments below hold its plain
  // canonical form. The tool's stderr follows the step's own sentence.
  EXPECT_EQ(error_of(inspect_csv(t.csv.string(), (t.root / "." / "").string())),
            "The Tarnquiver CLI could not inspect this CSV. bad header");
  EXPECT_EQ(tool.last_args(), json::Value({"capture-import", "inspect-csv", "--source", fs::canonical(t.csv).string(),
                                           "--artifact-root", fs::canonical(t.root).string(), "--json"}));
}

// The refused choices come first, while the tool's argument record is still empty. One accepted
// choice then shows the exact command line.
TEST(PrepareStep, ChecksTheChoiceThenPassesColumnsInOrder) {
  testing::CaptureImportTool tool;
  Table t = inspected_table(tool, true);
  const std::string choose = "Choose one label, one leakage group, and at least one bounded input column.";
  struct Case {
    std::vector<std::string> inputs;
    std::string label, group, want;
  };
  // The number of inputs must be 1 to 127: none and 128 are refused here, and 127 passes below. A
  // name with a leading dash is refused because the tool could read it as an option. Label and
  // group are trimmed before they are compared, so " label " and "label" count as the same column.
  const std::vector<Case> cases{
      {{}, "label", "group", choose},
      {std::vector<std::string>(128, "text"), "label", "group", choose},
      {{"text"}, "  ", "group", choose},
      {{"text"}, "label", "", choose},
      {{"-text"}, "label", "group", choose},
      {{"text"}, "--label", "group", choose},
      {{"text"}, " label ", "label", "The label and leakage group must be different columns."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " " + c.label + "/" + c.group);
    EXPECT_EQ(error_of(prepare_classification(t.csv.string(), t.root.string(), c.inputs, c.label, c.group)), c.want);
  }
  // This root has its card but no inspection, and it shares the CSV with t, so the missing
  // inspection is the only reason left to refuse.
  Table bare = inspected_table(tool, false, "uninspected");
  EXPECT_EQ(error_of(prepare_classification(t.csv.string(), bare.root.string(), {"text"}, "label", "group")),
            "Prepare training data from the current inspected table.");
  EXPECT_EQ(tool.last_args(), json::Value::array());

  // Names that differ only in case are different columns; input names go unchanged.
  tool.script({"out:[]"});
  // The largest accepted number of inputs. Most of them are the same name, so repeated inputs are
  // not refused at this step.
  std::vector<std::string> inputs(127, "text");
  // A blank input name must reach the tool as it stands, although a blank label is refused and "
  // Label " is trimmed.
  inputs[0] = " ";
  inputs[1] = "Label";
  // The tool's [] makes the step fail after the tool has run, so the arguments can be checked
  // without a full dataset answer.
  EXPECT_EQ(error_of(prepare_classification(t.csv.string(), t.root.string(), inputs, " Label ", "label")),
            "The Tarnquiver CLI returned an invalid classification dataset.");
  const json::Value args = tool.last_args();
  // Ten fixed arguments (two command words and four option and value pairs), then 127 pairs for
  // the inputs, then --json: 10 + 254 + 1 = 265.
  ASSERT_EQ(args.size(), 10u + 2 * 127 + 1);
  // The first eleven arguments end with the first --input-column at index 10. Input k therefore
  // stands at 11 + 2k: inputs[0] at 11 and inputs[1] at 13.
  EXPECT_EQ(json::Value(std::vector<json::Value>(args.begin(), args.begin() + 11)),
            json::Value({"capture-import", "prepare-classification", "--source", fs::canonical(t.csv).string(),
                         "--artifact-root", fs::canonical(t.root).string(), "--label-column", "Label",
                         "--group-column", "label", "--input-column"}));
  EXPECT_EQ(args[11], " ");
  EXPECT_EQ(args[13], "Label");
  EXPECT_EQ(args.back(), "--json");
}

// A prepared dataset written the way the tool writes it, with `rows` training examples.
struct Dataset {
  fs::path root, manifest, train;
  // Kept in memory so that a test can change one field and call save(). The file does not follow
  // the record until then.
  json::Value record;

  // extra is appended after the generated rows and is covered by the hash, but it is not counted
  // in row_count. A test can so build a split whose hash is right and whose count is wrong.
  Dataset(const fs::path& root_, std::size_t rows, const std::string& extra = "") : root(root_) {
    manifest = root / "dataset-manifest.json";
    std::string data;
    // Counting starts at 1 to match the preview's row numbers: row 2 has the text "row 2", the
    // label "even" and an example_id of 23 zeros and a 2.
    for (std::size_t i = 1; i <= rows; ++i) {
      data += json::write(json::Value({{"schema_version", "tarnquiver.classification_example.v2"},
                                       {"example_id", fmt::format("{:024x}", i)},
                                       {"text", fmt::format("row {}", i)},
                                       {"label", i % 2 ? "odd" : "even"},
                                       {"group_id", "g"}})) +
              "\n";
    }
    data += extra;
    train = write_file(root / "train.jsonl", data);
    record = *json::parse(R"({"schema_version":"tarnquiver.capture_import.classification_dataset.v2",
      "dataset_id":"ds-1","source_sha256":"a","mapping_sha256":"b","local_only":true,"network_required":false,
      "mapping_confirmation":"caller-provided","source_rows_persisted_as_transformed_examples":true,
      "split_policy":{"name":"deterministic-stratified-group-aware-v2","group_key":"g",
        "group_normalization":"casefold-reference-stripping-v1","no_group_overlap":true}})");
    // The manifest names its own location, so a byte-for-byte copy in another folder contradicts
    // itself.
    record["manifest_path"] = manifest.string();
    record["artifact_root"] = root.string();
    record["splits"]["train"] = {{"path", train.string()}, {"row_count", rows}, {"sha256", crypto::sha256_hex(data)}};
    save();
  }
  // Writes the record only. Neither the split file nor its stored hash is refreshed, so a changed
  // split stays in conflict with the manifest.
  void save() const { write_file(manifest, json::write(record)); }
};

std::vector<std::uint64_t> row_numbers(const json::Value& preview) {
  std::vector<std::uint64_t> out;
  for (const auto& e : preview["examples"]) out.push_back(e["row_number"].get<std::uint64_t>());
  return out;
}

// A split with no more rows than the preview shows is returned whole; a longer one is sampled at
// even steps.
TEST(TrainingPreview, SamplesEvenlySpacedRowsOfAVerifiedSplit) {
  testing::TempDir dir;
  Dataset three(dir.path() / "three", 3);
  auto got = classification_training_examples(three.manifest.string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(row_numbers(*got), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ((*got)["examples"][1],
            json::Value({{"example_id", fmt::format("{:024x}", 2)}, {"label", "even"}, {"row_number", 2},
                         {"text", "row 2"}, {"truncated", false}}));
  EXPECT_EQ((*got)["dataset_id"], "ds-1");
  EXPECT_EQ((*got)["local_only"], true);
  EXPECT_EQ((*got)["split"], "train");

  Dataset twenty(dir.path() / "twenty", 20);
  auto hash = twenty.record["splits"]["train"]["sha256"].get<std::string>();
  // An upper-case hash in the manifest must still match. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  twenty.record["splits"]["train"]["sha256"] = hash;
  twenty.save();
  got = classification_training_examples(twenty.manifest.string());
  ASSERT_TRUE(got) << got.error();
  // Eight rows out of 20 means steps of 2.5, rounded down and counted from 1: 0, 2.5, 5, 7.5 and
  // so on give 1, 3, 6, 8, up to 17.5, which gives 18.
  EXPECT_EQ(row_numbers(*got), (std::vector<std::uint64_t>{1, 3, 6, 8, 11, 13, 16, 18}));
  EXPECT_EQ((*got)["row_count"], 20);
  EXPECT_EQ((*got)["verified_split_sha256"], crypto::sha256_hex(testing::read_file(twenty.train)));
}

// Each case starts from a valid dataset of three rows and spoils one thing, so the expected
// sentence also tells which check speaks first.
TEST(TrainingPreview, RefusesDatasetsThatDoNotProveThemselves) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::function<fs::path(Dataset&)> arrange;  // returns the manifest path to choose
    std::string want;
  };
  const std::vector<Case> cases{
      {"extra final line", [](Dataset& d) {
         // Written over the files of d in the same root. The hash covers the added empty line, so
         // only the count disagrees.
         Dataset blank(d.root, 3, "\n");
         return blank.manifest;
       }, "The training split row count does not match its immutable manifest."},
      {"copied manifest", [&](Dataset& d) {
         return write_file(dir.path() / "copy" / "dataset-manifest.json", testing::read_file(d.manifest));
       }, "The prepared dataset manifest path does not match the selected dataset."},
      {"backup name", [](Dataset& d) {
         return write_file(d.root / "dataset-manifest.json.bak", testing::read_file(d.manifest));
       }, "Choose the current prepared classification dataset."},
      {"changed byte", [](Dataset& d) {
         std::string data = testing::read_file(d.train);
         // The third byte from the end is the closing quote of the last string, before the brace
         // and the newline. The row is no longer valid JSON, yet the answer speaks of a changed
         // split: the hash is compared before rows are parsed.
         data[data.size() - 3] = 'X';
         write_file(d.train, data);
         return d.manifest;
       }, "The training split changed after preparation."},
      {"short hash", [](Dataset& d) {
         d.record["splits"]["train"]["sha256"] = "abc";
         d.save();
         return d.manifest;
       }, "The training split omitted its immutable hash."},
      {"row count as float", [](Dataset& d) {
         // 3.0 equals the real count of 3, but a count written as a float is refused all the same.
         d.record["splits"]["train"]["row_count"] = 3.0;
         d.save();
         return d.manifest;
       }, "The training split has an invalid bounded row count."},
      {"split elsewhere", [&](Dataset& d) {
         // The file exists, so the refusal is about where it lies and comes before its hash is
         // compared.
         d.record["splits"]["train"]["path"] = write_file(dir.path() / "train.jsonl", "x").string();
         d.save();
         return d.manifest;
       }, "The training split is outside the prepared dataset."},
      {"no boundary", [](Dataset& d) {
         d.record["local_only"] = false;
         d.save();
         return d.manifest;
       }, "The classification dataset did not preserve its explicit local-only boundary."},
      {"blank text", [](Dataset& d) {
         Dataset blank(d.root, 0, R"({"schema_version":"tarnquiver.classification_example.v2","example_id":"0123456789abcdef01234567","text":" \t ","label":"a"})" "\n");
         // The constructor recorded zero rows, because the only row came in through extra. Without
         // this the count check would answer first.
         blank.record["splits"]["train"]["row_count"] = 1;
         blank.save();
         return blank.manifest;
       }, "A sampled training row is empty after normalization."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered folder for each case keeps one case's spoiled files away from the next.
    Dataset d(dir.path() / std::to_string(n++), 3);
    const fs::path chosen = c.arrange(d);
    EXPECT_EQ(error_of(classification_training_examples(chosen.string())), c.want);
  }
}

}  // namespace
}  // namespace tq::workload_drop
