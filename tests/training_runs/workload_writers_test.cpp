// Writers into one workload root take turns: the window's CSV inspection and preparation write
// into the folder a training compile writes and reads back. A writer that finds the turn taken
// is refused at once, holding no thread while the other one runs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "classifiers/workload_drop.h"
#include "training/custom_compile.h"
#include "training/training_fixtures.h"

namespace {

namespace fs = std::filesystem;
using tq::json::Value;

int overlaps(const fs::path& log) {
  std::ifstream in(log);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find("\"overlap\"") != std::string::npos;
  return count;
}

// The scripted tool marks each of its runs while it lasts and logs a run that finds another's
// mark: the compile's inspection runs long, and the window's inspection and preparation of the
// same root, and a second compile, asked for meanwhile, are refused as busy without running.
TEST(WorkloadWriters, OtherWritersAreRefusedWhileACompileOfTheSameWorkloadRuns) {
  tq::testing::Workload w;
  const fs::path compiled = fs::canonical(w.put("compiled.csv", "a,b\n"));
  const fs::path inspected = fs::canonical(w.put("inspected.csv", "a,b\n"));
  const std::string root = fs::canonical(w.root).string();
  tq::testing::write_file(w.root / "csv-inspection.json", "{}");
  const std::string marker = (w.dir.path() / "writing").string();
  const std::string tail = " --artifact-root " + root;
  const std::string inspect = "capture-import inspect-csv --source " + inspected.string() + tail + " --json";
  const std::string prepare = "capture-import prepare-classification --source " + inspected.string() + tail +
                              " --label-column b --group-column g --input-column a --json";
  tq::testing::ScriptedTool tool(Value{
      {"capture-import inspect-csv --source " + compiled.string() + tail + " --json",
       {{"sleep_ms", 1500}, {"exclusive_marker", marker}, {"out", "{}"}}},
      {inspect, {{"exclusive_marker", marker}, {"out", "{}"}}},
      {prepare, {{"exclusive_marker", marker}, {"out", "{}"}}}});

  auto compile_once = [&] {
    return tq::remote_training::compile_custom_plan(
        {root, compiled.string(), std::nullopt, "tarnquiver/auto", std::nullopt}, tq::shell::Channel());
  };
  const std::string busy(tq::remote_training::kWorkloadBusy);
  for (const char* step : {"inspect", "prepare", "compile"}) {
    SCOPED_TRACE(step);
    auto compile = std::async(std::launch::async, compile_once);
    for (int i = 0; i < 1500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker)) << "the compile's inspection is running";
    const std::string name = step;
    auto got = name == "inspect"   ? tq::workload_drop::inspect_csv(inspected.string(), root)
               : name == "prepare" ? tq::workload_drop::prepare_classification(inspected.string(), root, {"a"}, "b", "g")
                                   : compile_once();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), busy);
    EXPECT_TRUE(fs::exists(marker)) << "refused while the compile still ran";
    EXPECT_FALSE(compile.get());
    EXPECT_EQ(overlaps(tool.dir() / "log.jsonl"), 0);
  }
  // Only the compiles' inspections ran the tool; once the turn is free the window's steps run.
  EXPECT_EQ(tool.calls().size(), 3u);
  tq::workload_drop::inspect_csv(inspected.string(), root);
  const auto calls = tool.calls();
  ASSERT_EQ(calls.size(), 4u);
  std::string last;
  for (const auto& a : calls.back()) last += (last.empty() ? "" : " ") + a;
  EXPECT_EQ(last, inspect);
}

}  // namespace
