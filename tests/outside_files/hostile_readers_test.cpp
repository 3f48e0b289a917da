// Every reader of a path that comes from outside the process, handed the same hostile set: each
// gives its own documented answer, none waits on a FIFO or a device, none reads past its limit,
// and the confined ones follow no link out of their folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/safe_open.h"
#include "evals/gepa.h"
#include "support/helper_env.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"
#include "traces/explore.h"
#include "training/plan.h"
#include "training/recipe_inspection.h"
#include "training/recipe_plans.h"
#include "training_runs/existing_runs.h"
#include "training_runs/run_receipt.h"
#include "training_runs/spend_approval.h"
#include "training_runs/training_chat_tools.h"
#include "training_runs/training_outcome.h"

namespace {

namespace fs = std::filesystem;
using tq::testing::Hostile;

// 1,048,576. Being 64 bits wide, it keeps products such as 64 * kMiB in 64-bit arithmetic.
constexpr std::uint64_t kMiB = 1 << 20;

// Reduces any reader's result to one text, so readers with different result types fit in one
// table. The value itself is dropped: "ok" says that the file was accepted, not what was read.
template <class T>
std::string answer_of(const tq::Result<T>& result) {
  return result ? std::string("ok") : result.error();
}

// Where a reader's file lives: `root` is the folder it is confined to (or just the folder it is
// put in), `home` a HOME for readers that find their folder there.
struct Place {
  fs::path home;
  // For a linked_root case this folder is part of the attack surface too, so confined readers have
  // to check the way to the file and not just its last step.
  fs::path root;
  fs::path at;
};

// One row of the table: where the file lies, how to call the reader, and what it must answer. A
// new reader needs a new row and no change to the test body.
struct Reader {
  const char* name;
  fs::path root;      // below the temporary HOME
  fs::path relative;  // of the file below the root
  // The size the over_limit file has to exceed. It must match the reader's own limit, or that case
  // would test nothing. The database row gives 0 and has no such case.
  std::uint64_t limit;
  // Also what a link leads to, so it decides the answer of readers that follow links: "{}" makes
  // them say malformed, sound content makes them say ok.
  std::string good;  // what a sound file there holds
  // Receives the paths but may ignore them: the explore readers are given names and find their
  // folder through HOME.
  std::function<std::string(const Place&)> call;
  // The answer for each hostile thing, "{at}" and "{root}" standing for the paths; a text ending
  // in "..." is matched as a prefix; a missing entry is not applicable to this reader.
  std::map<Hostile, std::string> want;
  // Runs after the hostile file is in place and before the call.
  std::function<void(const Place&)> prepare = nullptr;  // more files the reader needs
};

// Puts the case's real paths into the expected text, so "open {at}: {root}: is a symbolic link"
// can name both. The search goes on behind the inserted path, so a path that itself held a
// placeholder could not send the loop round for ever.
std::string expand(std::string text, const Place& p) {
  for (auto [key, value] : {std::pair{std::string("{at}"), p.at.string()}, {std::string("{root}"), p.root.string()}}) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// Many rows give one shared answer for a directory, a FIFO and a device. What the table pins down
// is that each of these is refused promptly, with the wording that reader's users see.
std::vector<Reader> readers() {
  const std::string zero_hash(64, '0');
  const std::string runs_index =
      tq::json::write(tq::json::Value{{"schema_version", tq::training_outcome::kRunsIndexSchema},
                                      {"runs", tq::json::Value::array()}});
  std::vector<Reader> out;
  // An empty object can be read but is not a receipt. "Malformed" therefore proves that the link
  // was followed and the content parsed, where "could not be read" means it never got that far.
  out.push_back({"remote run receipt", "w", "remote-training/p1/run.json", kMiB, "{}",
                 [](const Place& p) { return answer_of(tq::remote_training::read_run(p.at.string())); },
                 {{Hostile::directory, "The remote training run could not be read."},
                  {Hostile::fifo, "The remote training run could not be read."},
                  {Hostile::dev_zero, "The remote training run could not be read."},
                  // A receipt reached through a link is the same receipt.
                  {Hostile::link_out, "The remote training run is malformed."},
                  {Hostile::linked_root, "The remote training run is malformed."},
                  {Hostile::mode_000, "The remote training run could not be read."},
                  {Hostile::over_limit, "The remote training run could not be read."}}});
  // Unlike the receipt, this reader tells a file that is too large apart from one it can't read.
  out.push_back({"dataset manifest of the existing-run search", "w", "dataset-manifest.json", kMiB, "{}",
                 [](const Place& p) { return answer_of(tq::remote_training::find_existing_run(p.at.string())); },
                 {{Hostile::directory, "The prepared dataset could not be read."},
                  {Hostile::fifo, "The prepared dataset could not be read."},
                  {Hostile::dev_zero, "The prepared dataset could not be read."},
                  {Hostile::link_out, "The prepared dataset manifest is malformed."},
                  {Hostile::linked_root, "The prepared dataset manifest is malformed."},
                  {Hostile::mode_000, "The prepared dataset could not be read."},
                  {Hostile::over_limit, "The prepared dataset manifest is unexpectedly large."}}});
  out.push_back({"training plan", "w", "remote-training/p1/plan.json", tq::files::kMaxRecordBytes, "{}",
                 [](const Place& p) { return answer_of(tq::remote_training::read_verified_plan(p.at.string())); },
                 {{Hostile::directory, "The remote training plan could not be read."},
                  {Hostile::fifo, "The remote training plan could not be read."},
                  {Hostile::dev_zero, "The remote training plan could not be read."},
                  {Hostile::link_out, "The remote training plan is malformed."},
                  {Hostile::linked_root, "The remote training plan is malformed."},
                  {Hostile::mode_000, "The remote training plan could not be read."},
                  {Hostile::over_limit, "The remote training plan could not be read."}}});
  // The limit is 32 * 1,048,576 bytes, the "32 MB" of the message. The content is a real two-label
  // table, so the linked cases end in "ok" and not in a complaint about the data.
  out.push_back({"recipe inspection", "w", "data.csv", 33'554'432, "text,label\nhello,a\nbye,b\n",
                 [](const Place& p) { return answer_of(tq::remote_training::inspect_training_recipe(p.at.string())); },
                 {{Hostile::directory, "Choose one structured dataset for task detection."},
                  {Hostile::fifo, "Choose one structured dataset for task detection."},
                  {Hostile::dev_zero, "Choose one structured dataset for task detection."},
                  {Hostile::link_out, "ok"},
                  {Hostile::linked_root, "ok"},
                  {Hostile::mode_000, "The dropped training dataset could not be read locally."},
                  {Hostile::over_limit, "Dataset detection supports files between 1 byte and 32 MB."}}});
  // The limit is 150 * 1,048,576 bytes. This reader also wants a workload card beside the data,
  // which the prepare step at the end writes; without it the answer could be about the card and
  // not the hostile file.
  out.push_back({"chat recipe source", "w", "data.jsonl", 157'286'400, "{}\n",
                 [zero_hash](const Place& p) {
                   return answer_of(tq::remote_training::prepare_training_recipe(
                       p.at.string(), p.root.string(), zero_hash, "gsm8k_chat_sft_v1", 0, "tarnquiver/auto",
                       std::nullopt));
                 },
                 {{Hostile::directory, "The detected GSM8K dataset could not be read locally."},
                  {Hostile::fifo, "The detected GSM8K dataset could not be read locally."},
                  {Hostile::dev_zero, "The detected GSM8K dataset could not be read locally."},
                  // Read, and found to differ from what was detected.
                  {Hostile::link_out, "The dropped dataset changed after recipe detection."},
                  {Hostile::linked_root, "The dropped dataset changed after recipe detection."},
                  {Hostile::mode_000, "The detected GSM8K dataset could not be read locally."},
                  {Hostile::over_limit, "The detected GSM8K dataset has an unsupported size."}},
                 [](const Place& p) { std::ofstream(p.root / "workload-card.json") << "{}"; }});
  // The two link cases have no entry, so they are skipped for this reader. The directory answer
  // ends in "..." and is compared by its beginning.
  out.push_back({"prompt-optimisation run", "w", "gepa-result.json", 64 * kMiB, "[]",
                 [](const Place& p) { return answer_of(tq::gepa::gepa_load_run(p.at.string())); },
                 {{Hostile::directory, "{at} is a directory without a gepa-result.json..."},
                  {Hostile::fifo, "could not read {at}: not a regular file"},
                  {Hostile::dev_zero, "could not read {at}: not a regular file"},
                  {Hostile::mode_000, "could not read {at}: Permission denied"},
                  {Hostile::over_limit, "could not read {at}: is larger than 64 MiB"}}});
  // A confined reader: it refuses links outright, so even a link to a sound file is not opened.
  // The device case answers "symbolic link" as well, so for this reader it is the link that is
  // refused, before the device behind it matters. The names "evals" and "run" lead to
  // evals/run.json.
  out.push_back({"explore artifact", ".tarnquiver/explore", "evals/run.json", 64 * kMiB, "{}",
                 [](const Place&) { return answer_of(tq::explore::read_artifact_json("evals", "run")); },
                 {{Hostile::directory, "read {at}: Is a directory"},
                  {Hostile::fifo, "read {at}: not a regular file"},
                  {Hostile::dev_zero, "read {at}: is a symbolic link"},
                  {Hostile::link_out, "read {at}: is a symbolic link"},
                  {Hostile::linked_root, "read {at}: is a symbolic link"},
                  {Hostile::mode_000, "read {at}: Permission denied"},
                  {Hostile::over_limit, "read {at}: file is larger than 64 MiB"}}});
  // A database has no size limit of its own; what it may answer is capped by the query.
  out.push_back({"explore database", ".tarnquiver/explore", "scan.sqlite", 0, "",
                 [](const Place&) { return answer_of(tq::explore::query_sqlite("scan", "SELECT 1", {})); },
                 {{Hostile::directory, "open {at}: Is a directory"},
                  {Hostile::fifo, "open {at}: not a regular file"},
                  {Hostile::dev_zero, "open {at}: is a symbolic link"},
                  {Hostile::link_out, "open {at}: is a symbolic link"},
                  {Hostile::linked_root, "open {at}: {root}: is a symbolic link"},
                  {Hostile::mode_000, "open {at}: Permission denied"}}});
  // A directory, a FIFO and a device count as no index at all, while a link to a sound file is
  // found and then refused on opening. The limit is the shared record limit, which the last
  // message gives as 16 MiB.
  out.push_back({"training runs index", "w", "runs-index.json", tq::files::kMaxRecordBytes, runs_index,
                 [](const Place& p) {
                   return answer_of(tq::training_chat_tools::training_runs(
                       tq::json::Value{{"artifact_root", p.root.string()}}));
                 },
                 {{Hostile::directory, "No runs-index.json under {root}. Run and summarize a training run first."},
                  {Hostile::fifo, "No runs-index.json under {root}. Run and summarize a training run first."},
                  {Hostile::dev_zero, "No runs-index.json under {root}. Run and summarize a training run first."},
                  {Hostile::link_out, "Could not read {at}: is a symbolic link"},
                  {Hostile::linked_root, "Could not read {at}: is a symbolic link"},
                  {Hostile::mode_000, "Could not read {at}: Permission denied"},
                  {Hostile::over_limit, "Could not read {at}: is larger than 16 MiB"}}});
  // A record that does grant the approval for exp-1, so "ok" can be reached and the refusals in
  // this row come from the state of the file.
  const std::string approved = tq::json::write(tq::json::Value{
      {"schema_version", "tarnquiver.experiment.v1"},
      {"experiment_id", "exp-1"},
      {"training", {{"approvals", {{{"gate", "provider_training_spend"}, {"approved_by", "me"}, {"at", "today"}}}}}}});
  // One answer for whatever can't be read, the same as for a missing record. A failure to read
  // must end as "not approved", never as consent to spend.
  const std::string no_record = "This dataset is not approved for provider upload: no experiment record exists yet.";
  // This reader follows links, and the approval found behind one counts. The newline ends the
  // record, as the file holds one JSON value per line.
  out.push_back({"experiment records of a spend approval", "lineage", "experiments.jsonl", 64 * kMiB, approved + "\n",
                 [](const Place& p) {
                   return answer_of(tq::experiment_lineage::verify_provider_training_spend_approval(p.root.string(),
                                                                                                    "exp-1"));
                 },
                 {{Hostile::directory, no_record},
                  {Hostile::fifo, no_record},
                  {Hostile::dev_zero, no_record},
                  {Hostile::link_out, "ok"},
                  {Hostile::linked_root, "ok"},
                  {Hostile::mode_000, no_record},
                  {Hostile::over_limit, no_record}}});
  return out;
}

// Runs each reader against each kind of hostile file it has an answer for, comparing exact texts,
// so a changed message has to be changed in the table too.
TEST(OutsideFiles, EveryReaderGivesItsOwnAnswerToEveryHostileFile) {
  for (const Reader& reader : readers()) {
    for (Hostile hostile : tq::testing::all_hostile()) {
      SCOPED_TRACE(fmt::format("{}: {}", reader.name, tq::testing::name_of(hostile)));
      auto want = reader.want.find(hostile);
      // No entry means the case does not apply. This also hides an entry left out by mistake, so a
      // new kind of hostile file must be added to the rows by hand.
      if (want == reader.want.end()) continue;
      // Root reads a mode-000 file like any other: that case shows nothing when run as root.
      if (hostile == Hostile::mode_000 && tq::testing::mode_000_is_readable()) continue;
      // A new folder and environment for each pair, so no file or HOME setting carries over into
      // the next case.
      tq::testing::TempDir tmp;
      tq::testing::ScopedEnv env;
      // The temporary folder may itself be reached through a link. Unresolved, that link would
      // make confined readers refuse for the wrong reason, and the paths in the messages might not
      // match.
      const fs::path base = fs::canonical(tmp.path());
      Place place{base / "home", base / "home" / reader.root, {}};
      place.at = place.root / reader.relative;
      // Set before the call, as the readers that find their folder through HOME depend on it.
      env.set("HOME", place.home.string());
      fs::create_directories(place.root);
      // The "outside" folder lies beside HOME and not below it, so a link into it really leaves
      // the reader's root.
      tq::testing::place_hostile(hostile, place.root, reader.relative, base / "outside", reader.good, reader.limit);
      if (reader.prepare) reader.prepare(place);
      // Opening a FIFO to read normally blocks until a writer comes. The deadline turns such a
      // hang into a failure of this case, so the run does not stall.
      const std::string got =
          tq::testing::within_deadline<std::string>([&] { return reader.call(place); }, place.at);
      const std::string expected = expand(want->second, place);
      if (expected.ends_with("...")) {
        // Drops the three dots, which are a marker in the table and not part of the message, and
        // compares the rest as a prefix.
        EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 3))) << got;
      } else {
        EXPECT_EQ(got, expected);
      }
    }
  }
}

}  // namespace
