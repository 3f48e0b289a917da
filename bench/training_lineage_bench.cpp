// Recording a new run's lineage into a runs index of 10,000 entries, against python3 loading,
// appending to and rewriting the same index (a temporary file, then a rename), in one run. Both
// sides start from the same index file and are timed as the best of three in wall-clock time,
// since python3's side includes starting its interpreter as any caller would.
//
// Target: record_run_lineage no slower than python3.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json/json.h"
#include "core/process/process.h"
#include "training_runs/training_outcome.h"

namespace {

namespace fs = std::filesystem;
namespace to = tq::training_outcome;
constexpr int kEntries = 10'000;

// Run with -c, so sys.argv[1] is the index path and sys.argv[2] the new run id. The temporary file
// sits beside the index, which keeps the rename within one file system, where it replaces the old
// index in a single step.
const char* kPython = R"(import json, os, sys
path = sys.argv[1]
with open(path) as f:
    index = json.load(f)
index["runs"].append({"accuracy": 0.9, "created_at": "2026-01-01T00:00:00.000Z", "plan_id": "p", "recipe_id": "r",
                      "run_id": sys.argv[2], "split_hash": "h", "status": "completed"})
tmp = path + ".tmp"
with open(tmp, "w") as f:
    json.dump(index, f, indent=2, sort_keys=True)
os.replace(tmp, path)
)";

std::string index_text() {
  tq::json::Value runs = tq::json::Value::array();
  for (int i = 0; i < kEntries; ++i) {
    // % and / bind equally and group from the left, so entry 73 gets 0.5 + 23 / 100.0 = 0.73.
    // Values run from 0.50 to 0.99.
    runs.push_back(tq::json::Value{{"accuracy", 0.5 + i % 50 / 100.0},
                                   {"created_at", "2026-01-01T00:00:00.000Z"},
                                   {"plan_id", fmt::format("plan-{}", i)},
                                   {"recipe_id", "text_classification_exact_label_v1"},
                                   {"run_id", fmt::format("run-{}", i)},
                                   {"split_hash", std::string(64, 'a')},
                                   {"status", "completed"}});
  }
  return tq::json::write_pretty(
      tq::json::Value{{"runs", std::move(runs)}, {"schema_version", "tarnquiver.training.runs_index.v1"}});
}

// Calls prepare before the clock starts, so restoring the files is not part of the time. Both
// callbacks receive the round number, which lets each round use its own run id. The starting value
// is larger than any real duration, so the first round replaces it.
double best_of_three(const std::function<void(int)>& prepare, const std::function<void(int)>& fn) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    prepare(i);
    const auto start = std::chrono::steady_clock::now();
    fn(i);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tq-lineage-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  // record_run_lineage receives this folder and no index path, so the layout matters: the index
  // lies two levels above, directly in root.
  const fs::path run_dir = root / "remote-training" / "new-plan";
  fs::create_directories(run_dir);
  const fs::path index = root / "runs-index.json";
  // Built once and restored before every round, so each append meets 10,000 entries and not those
  // left by earlier rounds.
  const std::string text = index_text();
  const auto reset = [&](int) {
    tq::files::replace_private_json(index, tq::json::parse(text).value()).value();
    // Clears what an earlier round may have left here, so results do not pile up. If the file does
    // not exist, remove just answers false.
    fs::remove(root / "eval-results.v1.jsonl");
  };

  // The plan id is also the name of the last folder of run_dir; keep the two equal.
  const tq::json::Value plan{{"plan_id", "new-plan"}, {"recipe_id", "r"}, {"split_hash", "h"}};
  const tq::json::Value result{{"outcome", "promoted"},
                               {"metrics", tq::json::Value::array({tq::json::Value{{"id", "correct_answers"}, {"value", 0.9}}})}};
  // The ids new-run-0 to new-run-2 differ from the run-0 to run-9999 already in the index, so each
  // round records a run the index does not hold yet.
  const double ours = best_of_three(reset, [&](int i) {
    auto done = to::record_run_lineage(plan, result, fmt::format("new-run-{}", i), "completed", run_dir);
    if (!done) std::fprintf(stderr, "record_run_lineage: %s\n", done.error().c_str());
  });
  // The same reset puts the index back after the rounds above. Each timed call covers the
  // interpreter's start as well as the load, append and rewrite.
  const double python = best_of_three(reset, [&](int i) {
    auto ran = tq::process::run({"python3", "-c", kPython, index.string(), fmt::format("py-run-{}", i)},
                                tq::process::RunOptions{.timeout = std::chrono::seconds(120)});
    if (!ran || !ran->status.success()) std::fprintf(stderr, "python3 failed\n");
  });
  std::printf("record_run_lineage into %d entries: %.4f s\npython3 load, append, rewrite:     %.4f s\n", kEntries,
              ours, python);
  // A tie counts as met. The outcome is only printed, and the exit status is 0 either way.
  std::printf("%s\n", ours <= python ? "target met: no slower than python3" : "target missed: slower than python3");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
