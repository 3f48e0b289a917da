// The window's inspection of one dropped dataset, as the application runs it (the file read once,
// a workbook handed to its reader worker, the profile built from the answer), for
// bench/workbook_memory_bench.py: prints one JSON line with the answer, the time and this process's
// peak resident set (its own memory's high-water mark: what getrusage gives a started program
// counts what its parent held when it was started), which the caller adds to the worker's.
//
//   bench_workbook_inspection_bench <path>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/json/json.h"
#include "training/recipe_inspection.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path>\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto inspected = tq::remote_training::inspect_training_recipe(argv[1]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak_kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) peak_kib = std::stol(line.substr(6));
  }
  tq::json::Value line = {{"rc", inspected ? 0 : 1},
                          {"seconds", seconds},
                          {"self_kib", peak_kib},
                          {"stderr", inspected ? std::string() : inspected.error()}};
  if (inspected) {
    line["rows"] = (*inspected)["evidence"]["total_rows"];
    line["fields"] = (*inspected)["field_names"].size();
  }
  std::printf("%s\n", tq::json::write(line).c_str());
  return inspected ? 0 : 1;
}
