// Lists a catalogue of installed task models, which validates and hashes every package in full,
// against `sha256sum` reading the same files.
//
//   build/debug/bench/bench_task_models_bench [packages=20] [mib_each=50] [runs=3]
//
// Needs sha256sum on PATH. Target: ours within 1.5x of sha256sum.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classifiers/task_models.h"
#include "core/crypto.h"
#include "core/json/json.h"
#include "core/process/process.h"

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

// Declared as not returning, so callers may use a result right after the check that ends here on
// failure.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "task models bench: %s\n", why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sorts its own copy, since main still prints the latest sample with back(). The list must not be
// empty, and an even count answers the upper middle value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes the file and answers its manifest entry.
json::Value write_member(const fs::path& root, const std::string& path, const std::string& content) {
  // Member paths may contain a folder, as "adapter/adapters.safetensors" does, and opening a
  // stream does not create it.
  fs::create_directories((root / path).parent_path());
  std::ofstream(root / path, std::ios::binary) << content;
  // The digest and size come from the string in memory, so the file must hold exactly those bytes.
  // That is why it is opened in binary mode.
  return {{"path", path}, {"sha256", crypto::sha256_hex(content)}, {"bytes", content.size()}};
}

// One installed package whose adapter weights are `mib` MiB of varied bytes; its files' paths.
std::vector<fs::path> install_package(const fs::path& catalogue, int n, std::size_t mib) {
  // Pads to two digits, so 3 becomes bench-03. From 100 on the id just grows longer and stays
  // unique.
  const std::string id = fmt::format("bench-{:02}", n);
  // The folder and file name repeat the id and version that the manifest states; change them
  // together.
  const fs::path root = catalogue / id / "1.0.0.tarnquiver-model";
  // Shifting by 20 turns MiB into bytes: 50 becomes 52,428,800. The whole block is held in memory
  // while it is written and hashed.
  auto block = crypto::random_bytes(mib << 20);
  if (!block) die(block.error());
  // The other three members are a few bytes each, so the weights make up nearly all of the hashing
  // work on both sides.
  json::Value files = json::Value::array({
      write_member(root, "adapter/adapters.safetensors", *block),
      write_member(root, "adapter/adapter_config.json", R"({"rank":8})"),
      write_member(root, "head.npz", "head"),
      write_member(root, "taxonomy.json", R"({"a":{}})"),
  });
  // The paths under runtime and scorer refer to members written above, so renaming a member means
  // changing it in both places.
  json::Value manifest = {
      {"schema_version", "tarnquiver.task_model.v1"},
      {"id", id},
      {"version", "1.0.0"},
      {"name", id},
      {"publisher", "bench"},
      {"runtime",
       {{"kind", "mlx_vlm_classifier_v1"},
        {"base_model", {{"id", "base"}, {"loader", "mlx_vlm"}}},
        {"adapter_path", "adapter"},
        {"adapter_config_path", "adapter/adapter_config.json"},
        {"classifier_head_path", "head.npz"}}},
      {"input", {{"text_columns", {"text"}}, {"max_length", 256}}},
      {"scorer", {{"kind", "hierarchical_taxonomy_v1"}, {"taxonomy_path", "taxonomy.json"}}},
      {"files", files},
  };
  // Written after the members because it carries their digests. It has no entry in files itself,
  // so sha256sum is not given it either.
  std::ofstream(root / "manifest.json") << json::write(manifest);
  std::vector<fs::path> paths;
  for (const auto& f : files) paths.push_back(root / f["path"].get<std::string>());
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const int packages = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 50;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  // With SIGPIPE ignored, writing to a pipe whose reader has gone gives an error instead of ending
  // this process.
  process::ignore_sigpipe();

  std::string tmpl = (fs::temp_directory_path() / "tq-task-models-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  ::setenv("TARNQUIVER_MODEL_HOME", (work / "models").c_str(), 1);
  std::printf("installing %d packages of %zu MiB in %s\n", packages, mib, work.c_str());
  // One sha256sum process reads all the files, so its start is paid once per run. The default 20
  // packages add 80 paths, four from each.
  std::vector<std::string> sha256sum_argv = {"sha256sum"};
  for (int n = 0; n < packages; ++n) {
    for (const auto& p : install_package(work / "models" / "task-models", n, mib)) sha256sum_argv.push_back(p.string());
  }

  std::vector<double> ours, theirs;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    auto listed = task_models::list_task_models();
    ours.push_back(seconds_since(start));
    // A listing that left out a package would have hashed less than sha256sum did, and its time
    // could not be compared.
    if (!listed || listed->size() != static_cast<std::size_t>(packages)) die("the listing lost packages");

    process::RunOptions opts;
    opts.timeout = std::chrono::minutes(10);
    start = Clock::now();
    auto summed = process::run(sha256sum_argv, opts);
    theirs.push_back(seconds_since(start));
    if (!summed || !summed->status.success()) die("sha256sum failed");
    std::printf("run %d: list_task_models %.3f s, sha256sum %.3f s\n", run + 1, ours.back(), theirs.back());
  }
  const double a = median(ours), b = median(theirs);
  // Counts the weights alone and ignores the tiny members. The defaults give 1,000 MiB, so a
  // median of 2 s prints as 500 MiB/s.
  const double total_mib = static_cast<double>(packages) * static_cast<double>(mib);
  std::printf("median: ours %.3f s (%.0f MiB/s), sha256sum %.3f s (%.0f MiB/s), ratio %.2f (target <= 1.50)\n", a,
              total_mib / a, b, total_mib / b, a / b);
  fs::remove_all(work);
  // The target is only printed: a finished run returns 0 whatever the ratio.
  return 0;
}
