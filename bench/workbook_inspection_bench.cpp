// The window's inspection of one dropped dataset, as the application runs it (the file read once,
// a workbook handed to its reader worker, the profile built from the answer), for
// bench/workbook_memory_bench.py: prints one JSON line with the answer, the time, this process's
// peak resident set and the worker's, so that the caller counts both.
//
//   bench_workbook_inspection_bench <path>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/json.h"
#include "training/recipe_inspection.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path>\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auto inspected = tq::remote_training::inspect_training_recipe(argv[1]);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  tq::json::Value line = {{"rc", inspected ? 0 : 1},
                          {"seconds", seconds},
                          {"self_kib", self.ru_maxrss},
                          {"worker_kib", children.ru_maxrss},
                          {"stderr", inspected ? std::string() : inspected.error()}};
  if (inspected) {
    line["rows"] = (*inspected)["evidence"]["total_rows"];
    line["fields"] = (*inspected)["field_names"].size();
  }
  std::printf("%s\n", tq::json::write(line).c_str());
  return inspected ? 0 : 1;
}
