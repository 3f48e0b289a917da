/*
 * Turns a small prepared classification dataset into a remote training plan on disk, then checks
 * what was written and what is refused when the plan is read back. The fixture puts three split
 * files and a manifest into a temporary artifact root; tests change one thing and compare the
 * exact error text. Order matters: write_split records path, row count and digest in the in-memory
 * manifest, and write_manifest must follow before prepare can see them. The table-driven tests
 * reuse one directory for their cases, so they restore its files between cases.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/files.h"
#include "support/temp_dir.h"
#include "training/manifest_plan.h"
#include "training/plan.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tq::remote_training;
using tq::json::Value;

// Reads in binary mode so that line feeds and carriage returns come back byte for byte, which the
// exact comparisons below rely on. A file that cannot be opened yields an empty string, not an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
// Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
// are written out before the next call reads or hashes them. A failed open goes unreported.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Builds one row as a single JSON object with no line ending. Callers add the ending themselves,
// which lets the splits below mix line feeds, blank lines and a carriage return.
std::string example(const std::string& id, const std::string& group, const std::string& text, const std::string& label) {
  return tq::json::write(Value{{"schema_version", "tarnquiver.classification_example.v2"},
                               {"example_id", id},
                               {"group_id", group},
                               {"text", text},
                               {"label", label}});
}

// A prepared dataset in a temporary artifact root, as the command-line tool leaves it.
class PreparedDataset : public ::testing::Test {
 protected:
  // The root is made canonical first, so that the paths stored in the manifest compare equal to
  // resolved ones even if the temporary directory is reached through a link.
  void SetUp() override {
    root_ = fs::canonical(dir_.path()) / "workload";
    fs::create_directories(root_ / "classification");
    // The blank line between the two rows is deliberate: the file has three lines but two rows,
    // and the plan is expected to report 2.
    splits_["train"] = example("e1", "g1", "great film", "pos") + "\n\n" + example("e2", "g2", "dull", "neg") + "\n";
    // Ends in a carriage return and line feed, so an ordinary successful preparation also covers
    // that line ending.
    splits_["dev"] = example("e3", "g3", "fine", "pos") + "\r\n";
    splits_["holdout"] = example("e4", "g4", "awful", "neg") + "\n";
    // The splits member is absent here because write_split fills it in, one entry per file.
    manifest_ = Value{{"schema_version", "tarnquiver.capture_import.classification_dataset.v2"},
                      {"dataset_id", "Support Tickets"},
                      {"source_sha256", std::string(64, 'a')},
                      {"mapping_sha256", std::string(64, 'b')},
                      {"local_only", true},
                      {"network_required", false},
                      {"mapping_confirmation", "caller-provided"},
                      {"labels", {"pos", "neg"}},
                      {"mapping", {{"group_column", "thread"}}},
                      {"split_policy",
                       {{"name", "deterministic-stratified-group-aware-v2"},
                        {"group_normalization", "casefold-reference-stripping-v1"},
                        {"no_group_overlap", true}}},
                      {"artifact_root", root_.string()},
                      {"manifest_path", manifest_path().string()}};
    // Splits go first: the manifest written afterwards has to hold their digests and row counts.
    for (const char* name : {"train", "dev", "holdout"}) write_split(name, splits_[name]);
    write_manifest();
  }

  fs::path manifest_path() const { return root_ / "classification" / "dataset-manifest.json"; }
  // Writes the file and updates its entry in manifest_, but leaves the manifest on disk as it was.
  // A negative row count means one row per opening brace, which works because the example rows are
  // flat objects without braces in their text. Passing a count lets a test record a wrong one, or
  // count a malformed row.
  void write_split(const std::string& name, const std::string& content, int rows = -1) {
    fs::path p = root_ / "classification" / (name + ".jsonl");
    spit(p, content);
    if (rows < 0) rows = static_cast<int>(std::count(content.begin(), content.end(), '{'));
    manifest_["splits"][name] = {{"path", p.string()}, {"row_count", rows}, {"sha256", tq::files::sha256_bytes(content)}};
  }
  // Pads with trailing spaces, which JSON permits, to reach an exact file size without changing
  // the content. A pad_to at or below the natural length has no effect.
  void write_manifest(std::size_t pad_to = 0) {
    std::string text = tq::json::write(manifest_);
    if (pad_to > text.size()) text += std::string(pad_to - text.size(), ' ');
    spit(manifest_path(), text);
  }
  // Uses a budget of 0, the lowest accepted value, which the first test then looks for in the
  // written plan.
  tq::Result<Value> prepare(std::optional<std::string> name = std::nullopt) {
    return rt::prepare_remote_plan(manifest_path().string(), "tarnquiver/auto", name, 0);
  }
  // Counts entries under remote-training. A directory that does not exist sets ec and gives 0, so
  // a refusal before its creation and one that leaves it empty look the same.
  std::size_t plan_dirs() const {
    std::error_code ec;
    auto it = fs::directory_iterator(root_ / "remote-training", ec);
    return ec ? 0 : std::distance(it, fs::directory_iterator());
  }

  tq::testing::TempDir dir_;
  fs::path root_;
  // Holds the original split contents. write_split does not change this map, so the cases can
  // rebuild their files from it.
  std::map<std::string, std::string> splits_;
  Value manifest_;
};

// Follows the successful path through: prepare, inspect the files written, then verify the plan
// from its path on disk.
TEST_F(PreparedDataset, WritesAPlanThatVerifiesAgain) {
  auto plan = prepare();
  ASSERT_TRUE(plan) << plan.error();
  const fs::path plan_path = (*plan)["plan_path"].get<std::string>();
  // The plan file lies two levels below remote-training's parent entry, as remote-training, then a
  // directory of its own, then the file.
  EXPECT_EQ(plan_path.parent_path().parent_path(), root_ / "remote-training");
  EXPECT_EQ((*plan)["workload_name"], "classification-support-tickets");
  const std::string id = (*plan)["plan_id"];
  // The name ends in the first eight characters of the plan id, so its expected value has to be
  // built from the id just returned.
  EXPECT_EQ((*plan)["output_model_name"], "tarnquiver-support-tickets-" + id.substr(0, 8));
  EXPECT_FALSE(plan->contains("frontier_model"));
  EXPECT_EQ((*plan)["artifacts"][0]["row_count"], 2);

  // The labels appear in the manifest's order, pos before neg, joined by a comma and a space.
  const std::string prompt = "Classify the user's text. Reply with exactly one label from this list: pos, neg.";
  // The blank line of the source is gone, keys are in alphabetical order, and both rows end in a
  // line feed. The comparison is on bytes because the plan records a digest of this file.
  EXPECT_EQ(slurp(plan_path.parent_path() / "train.jsonl"),
            R"({"messages":[{"content":")" + prompt + R"(","role":"system"},{"content":"great film","role":"user"},{"content":"pos","role":"assistant"}]})" "\n"
            R"({"messages":[{"content":")" + prompt + R"(","role":"system"},{"content":"dull","role":"user"},{"content":"neg","role":"assistant"}]})" "\n");
  // The holdout split is written as heldout.jsonl and carries just the input and its target,
  // without the system prompt or chat roles.
  EXPECT_EQ(slurp(plan_path.parent_path() / "heldout.jsonl"), "{\"input\":\"awful\",\"target\":\"neg\"}\n");
  std::string text = slurp(plan_path);
  EXPECT_FALSE(text.ends_with("\n"));
  // A budget of 0 must be written as 0.0, keeping it a floating-point number in the text.
  EXPECT_NE(text.find("\"maximum_spend_usd\": 0.0,"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(plan_path.parent_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Spaces around the path are trimmed before it is opened.
  auto verified = rt::read_verified_plan("  " + plan_path.string() + " ");
  ASSERT_TRUE(verified) << verified.error();
  // A link resolves to the real plan file and so passes, unlike the copy in the next test, which
  // is a separate file in another place.
  fs::create_symlink(plan_path, dir_.path() / "link.json");
  EXPECT_TRUE(rt::read_verified_plan((dir_.path() / "link.json").string()));
}

// Starts from one good plan and damages it in a different way per case. Where several checks could
// fire, the case repairs the other evidence so that the expected message identifies a single
// check.
TEST_F(PreparedDataset, VerificationRefusesAChangedPlan) {
  auto made = prepare();
  ASSERT_TRUE(made) << made.error();
  const fs::path plan_path = (*made)["plan_path"].get<std::string>();
  const fs::path dir = plan_path.parent_path();
  const std::string original = slurp(plan_path);
  const std::string train = slurp(dir / "train.jsonl");
  // Parses the original text anew on each call, so edits from earlier cases do not pile up. The
  // chmod gives the owner write access first: spit does not report a failed open, and an
  // unwritable plan would silently keep its old text.
  auto edit = [&](const std::function<void(Value&)>& change) {
    Value v = tq::json::parse(original).value();
    change(v);
    ::chmod(plan_path.c_str(), 0600);
    spit(plan_path, tq::json::write_pretty(v));
  };
  struct Case {
    const char* name;
    // Runs inside the loop, not when the table is built, so each case acts on restored files.
    std::function<std::string()> mutate;  // returns the path to verify
    std::string error;
  };
  const Case cases[] = {
      {"copied plan",
       [&] {
         // The bytes are those of the good plan and only the location differs, so the refusal
         // comes from where the file lies.
         spit(dir_.path() / "plan.json", original);
         return (dir_.path() / "plan.json").string();
       },
       "The remote training plan failed its immutable boundary checks."},
      {"appended byte",
       [&] {
         spit(dir / "train.jsonl", train + "x");
         return plan_path.string();
       },
       "The train artifact changed after approval."},
      {"missing final line feed, recorded that way",
       [&] {
         // Size and digest are recorded to match the shortened file, which leaves the row count as
         // the check that fails: two rows are recorded, but one line feed remains.
         std::string cut = train.substr(0, train.size() - 1);
         spit(dir / "train.jsonl", cut);
         edit([&](Value& v) {
           v["artifacts"][0]["size_bytes"] = cut.size();
           v["artifacts"][0]["sha256"] = tq::files::sha256_bytes(cut);
         });
         return plan_path.string();
       },
       "The train artifact row count changed after approval."},
      {"split outside the plan directory",
       [&] {
         // The copy has the same bytes, so size, digest and row count still hold and the location
         // alone is wrong. The file stays in place for the link check after the loop.
         spit(dir_.path() / "elsewhere.jsonl", train);
         edit([&](Value& v) { v["artifacts"][0]["path"] = (dir_.path() / "elsewhere.jsonl").string(); });
         return plan_path.string();
       },
       "A remote training artifact escaped its private plan root."},
      {"unregistered recipe before schema",
       [&] {
         // Two fields are wrong at once. The recipe message shows that the recipe is looked up
         // before the schema version is judged.
         edit([](Value& v) {
           v["recipe_id"] = "nope";
           v["schema_version"] = "v0";
         });
         return plan_path.string();
       },
       "The remote training plan names an unregistered recipe."},
      {"budget over 1000", [&] { edit([](Value& v) { v["maximum_spend_usd"] = 1000.5; }); return plan_path.string(); },
       "The remote training plan failed its immutable boundary checks."},
      {"evaluator null", [&] { edit([](Value& v) { v["evaluator"] = nullptr; }); return plan_path.string(); },
       "The remote training plan failed its immutable boundary checks."},
      {"two train roles",
       [&] { edit([](Value& v) { v["artifacts"][1]["artifact_role"] = "train"; }); return plan_path.string(); },
       "The remote training plan must contain three distinct split artifacts."},
      {"model profile edited", [&] { edit([](Value& v) { v["model_profile"] = "tarnquiver/max"; }); return plan_path.string(); },
       "The remote training plan failed its immutable boundary checks."},
      {"output name edited", [&] { edit([](Value& v) { v["output_model_name"] = "../../evil"; }); return plan_path.string(); },
       "The remote training plan failed its immutable boundary checks."},
      {"plan id not its folder",
       [&] { edit([](Value& v) { v["plan_id"] = "00000000-0000-4000-8000-000000000000"; }); return plan_path.string(); },
       "The remote training plan failed its immutable boundary checks."},
      {"row replaced, split hash stale",
       [&] {
         std::string other = train;
         // Swaps one letter for another, so size and row count stay true. The next edit refreshes
         // the artifact's own digest, leaving split_hash as the stale value.
         other[other.find("great film")] = 'G';
         spit(dir / "train.jsonl", other);
         edit([&](Value& v) { v["artifacts"][0]["sha256"] = tq::files::sha256_bytes(other); });
         return plan_path.string();
       },
       "The remote training plan's split hash does not match its verified artifacts."},
      {"trailing text", [&] {
         ::chmod(plan_path.c_str(), 0600);
         // The plan itself still parses up to its end; one character after the closing brace is
         // enough to call it malformed.
         spit(plan_path, original + "x");
         return plan_path.string();
       }, "The remote training plan is malformed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.mutate();
    auto got = rt::read_verified_plan(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // Both files are put back whichever one the case touched, so the next case again starts from
    // the good plan.
    spit(plan_path, original);
    spit(dir / "train.jsonl", train);
  }
  // The symlink case, through a real link this time: it resolves outside the plan directory.
  fs::create_symlink(dir_.path() / "elsewhere.jsonl", dir_.path() / "link.jsonl");
  // The link's target was written by the earlier case with the train bytes, so the artifact's
  // recorded size, digest and row count still fit it. Only the path is changed below.
  rt::RemoteArtifact artifact = tq::json::from_value<rt::RemoteTrainingPlan>(tq::json::parse(original).value())->artifacts[0];
  artifact.path = (dir_.path() / "link.jsonl").string();
  EXPECT_EQ(rt::verify_remote_artifact(artifact).error(), "A remote training artifact escaped its private plan root.");
}

// Covers the name and option rules directly, without a dataset on disk.
TEST(PlanNames, SafeSegmentsAndOptions) {
  // Letters are lowered, runs of other characters become one dash, and dashes at the ends are
  // dropped. In "Ünïcode--x" the leading Ü vanishes and ï becomes a dash, giving "n-code-x". The
  // result is cut at 48 characters.
  const std::pair<std::string, std::string> segments[] = {
      {"Support Tickets (v2)", "support-tickets-v2"}, {"___", ""}, {std::string(60, 'a'), std::string(48, 'a')},
      {"Ünïcode--x", "n-code-x"}, {"a.b_c", "a-b-c"}};
  for (const auto& [in, want] : segments) EXPECT_EQ(rt::safe_model_segment(in), want) << in;
  // A requested name that reduces to nothing is an error; it does not fall back to the usable
  // dataset name "x".
  EXPECT_EQ(rt::resolved_output_model_name(std::string("!!!"), "x", "12345678abc").error(),
            "The requested output model name has no safe characters. Use letters, digits, or dashes.");
  EXPECT_EQ(rt::resolved_output_model_name(std::nullopt, "", "12345678abc").error(),
            "The dataset name cannot form a safe remote model name.");
  // The dataset part is cut to 42 characters here, not 48, to leave room for the fixed prefix and
  // the id: 11 + 42 + 9 gives 62 characters.
  EXPECT_EQ(rt::resolved_output_model_name(std::nullopt, std::string(50, 'b'), "3f2a9c1e-0").value(),
            "tarnquiver-" + std::string(42, 'b') + "-3f2a9c1e");
  EXPECT_TRUE(rt::validate_remote_plan_options("tarnquiver/quality", 1000));
  EXPECT_EQ(rt::validate_remote_plan_options("tarnquiver/Auto", 0).error(), "Choose an available Tarnquiver training profile.");
  // NaN is neither below 0 nor above 1,000, so a check that looks just for values outside the
  // range would let it through.
  for (double budget : {-0.01, 1000.5, std::nan("")}) {
    EXPECT_EQ(rt::validate_remote_plan_options("tarnquiver/fast", budget).error(),
              "The remote training budget must be between $0 and $1,000.");
  }
}

// Walks through the refusals of prepare from manifest to rows, then takes the size limits at their
// exact edges to show that they are inclusive.
TEST_F(PreparedDataset, RefusesManifestsAndSplitsThatDoNotHold) {
  constexpr std::size_t kMaxSplit = 157'286'400;  // 150 MiB
  // One held-out row whose line is exactly `size` bytes (the plan's held-out rows are shorter).
  auto row_of_size = [](std::size_t size) {
    const std::size_t frame = example("e4", "g4", "", "neg").size() + 1;
    return example("e4", "g4", std::string(size - frame, 'x'), "neg") + "\n";
  };
  // The labels are made distinct, l0 to l512, so that their number and not a repetition is what
  // gets refused.
  std::vector<std::string> many(513, "l");
  for (std::size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i);
  struct Case {
    const char* name;
    std::function<void()> mutate;
    std::string error;
  };
  const Case cases[] = {
      {"one byte over 1 MiB", [&] { write_manifest(1048577); }, "The prepared dataset manifest is unexpectedly large."},
      {"manifest copied from elsewhere", [&] {
         // The named file exists, so its path can be resolved and the refusal comes from the
         // mismatch with the selected file.
         spit(root_ / "elsewhere.json", "{}");
         manifest_["manifest_path"] = (root_ / "elsewhere.json").string();
         write_manifest();
       }, "The dataset manifest path does not match the selected file."},
      {"one label", [&] { manifest_["labels"] = {"pos"}; write_manifest(); }, "The dataset manifest has invalid immutable metadata or labels."},
      {"513 labels", [&] { manifest_["labels"] = many; write_manifest(); }, "The dataset manifest has invalid immutable metadata or labels."},
      {"blank label", [&] { manifest_["labels"] = {"pos", "  "}; write_manifest(); }, "The dataset manifest has invalid immutable metadata or labels."},
      {"161-character label", [&] { manifest_["labels"] = {"pos", std::string(161, 'n')}; write_manifest(); },
       "The dataset manifest has invalid immutable metadata or labels."},
      {"upper-case digest", [&] { manifest_["source_sha256"] = std::string(64, 'A'); write_manifest(); },
       "The dataset manifest has invalid immutable metadata or labels."},
      {"network required", [&] { manifest_["network_required"] = true; write_manifest(); },
       "Prepare a fresh local-only classification dataset before remote training."},
      {"split policy", [&] { manifest_["split_policy"]["no_group_overlap"] = false; write_manifest(); },
       "Remote training requires the verified group-aware split policy."},
      {"malformed", [&] { spit(manifest_path(), "{"); }, "The prepared dataset manifest is malformed."},
      {"manifest outside its root", [&] {
         // The other root is a real directory, which leaves the manifest's position outside it as
         // the fault.
         fs::create_directories(dir_.path() / "other");
         manifest_["artifact_root"] = (dir_.path() / "other").string();
         write_manifest();
       }, "The prepared dataset manifest lies outside its artifact root."},
      {"split linked outside the root", [&] {
         // The linked file has the dev bytes, so digest and row count still match. The regular
         // file must be removed first, because a link cannot be created over an existing name.
         spit(dir_.path() / "outside.jsonl", splits_["dev"]);
         fs::remove(root_ / "classification" / "dev.jsonl");
         fs::create_symlink(dir_.path() / "outside.jsonl", root_ / "classification" / "dev.jsonl");
         write_manifest();
       }, "A prepared dataset split escaped its private artifact root."},
      {"upper-case split digest", [&] {
         std::string d = manifest_["splits"]["dev"]["sha256"];
         // Same digest, other letter case: the value is refused for its form before the bytes are
         // compared.
         for (char& ch : d) ch = static_cast<char>(std::toupper(ch));
         manifest_["splits"]["dev"]["sha256"] = d;
         write_manifest();
       }, "A prepared dataset split has invalid immutable evidence."},
      {"empty split", [&] { write_split("dev", "", 1); write_manifest(); },
       "A prepared dataset split has an unsupported size."},
      {"split one byte over 150 MiB", [&] { write_split("holdout", row_of_size(kMaxSplit + 1)); write_manifest(); },
       "A prepared dataset split has an unsupported size."},
      {"changed split", [&] { spit(root_ / "classification" / "dev.jsonl", splits_["dev"] + " "); },
       "A prepared dataset split changed after local preparation."},
      {"label differs in case", [&] { write_split("dev", example("e3", "g3", "fine", "POS") + "\n"); write_manifest(); },
       "Prepared split row 1 does not match the verified classification schema."},
      {"malformed second row", [&] { write_split("train", splits_["train"] + "\n{\n", 3); write_manifest(); },
       "Prepared split row 3 is malformed."},
      {"row count", [&] { write_split("holdout", splits_["holdout"], 2); write_manifest(); },
       "A prepared dataset split row count changed after preparation."},
      {"shared group", [&] { write_split("holdout", example("e4", "g3", "awful", "neg") + "\n"); write_manifest(); },
       "The prepared dataset has leakage-group overlap between validation and heldout."},
      {"no safe dataset name", [&] { manifest_["dataset_id"] = "___"; write_manifest(); },
       "The dataset name cannot form a safe remote model name."},
  };
  // Cases edit manifest_ in place, so this copy is what the loop restores from.
  const Value pristine = manifest_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest_ = pristine;
    for (const char* name : {"train", "dev", "holdout"}) {
      // Removing the file first matters after the link case: writing through a remaining link
      // would change the file outside the root and leave the link in place.
      fs::remove(root_ / "classification" / (std::string(name) + ".jsonl"));
      write_split(name, splits_[name]);
    }
    write_manifest();
    // Runs after the restore, so the case's change is the last thing done before prepare.
    c.mutate();
    auto got = prepare();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // Even a refusal found late, such as overlapping groups or an unusable dataset name, must
    // leave no plan directory behind.
    EXPECT_EQ(plan_dirs(), 0u);
  }
  manifest_ = pristine;
  // Exactly 1 MiB is accepted, one byte less than the refused size in the table.
  write_manifest(1048576);
  auto exact = prepare();
  EXPECT_TRUE(exact) << exact.error();
  // Exactly 150 MiB is accepted as well. The manifest is written again without padding, since the
  // digest and size of holdout have changed.
  write_split("holdout", row_of_size(kMaxSplit));
  write_manifest();
  auto largest = prepare();
  EXPECT_TRUE(largest) << largest.error();
  // A group id in another case is another group.
  write_split("holdout", example("e4", "G3", "awful", "neg") + "\n");
  write_manifest();
  EXPECT_TRUE(prepare(std::string("My Model")));
}

}  // namespace
