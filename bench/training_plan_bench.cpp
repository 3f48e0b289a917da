// Plan building against parsing the same file alone: a classification plan from a 100,000-row
// CSV and a chat plan from 100,000 JSON lines, in one run. Each side is timed as the best of
// three, in processor time (user and system), since wall-clock time on a shared machine mostly
// measures the neighbours.
//
// Target: each plan within 2x of its parse.

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/files.h"
#include "training/dataset_parse.h"
#include "training/recipe_plans.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 100'000;

// RUSAGE_SELF sums the threads of this process and leaves child processes out, so work done in a
// child would not show in either figure. User and system time are added: 1 s + 2 s and 300,000 +
// 200,000 microseconds give 3.5.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double best_of_three(const std::function<void()>& fn) {
  // Starts above any time a run can take, so the first round always replaces it.
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const double start = cpu_seconds();
    fn();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

std::string classification_csv() {
  std::string out = "text,label\n";
  for (int i = 0; i < kRows; ++i) {
    // The text holds no comma or quote, so the row needs no CSV quoting. Row 3 names order 21 and
    // topic3; i % 20 gives 20 labels of 5,000 rows each.
    out += fmt::format("customer message number {} about order {} and delivery,topic{}\n", i, i * 7 % 1000, i % 20);
  }
  return out;
}

std::string chat_jsonl() {
  std::string out;
  for (int i = 0; i < kRows; ++i) {
    // The doubled braces are fmt's escape for literal ones. For i = 3 the question is "what is 3
    // plus 4?" and the answer 2 * 3 + 1 = 7.
    out += fmt::format(R"({{"messages":[{{"role":"system","content":"Be brief."}},{{"role":"user","content":"Question {}: what is {} plus {}?"}},{{"role":"assistant","content":"{}"}}]}})",
                       i, i, i + 1, 2 * i + 1);
    out += '\n';
  }
  return out;
}

bool report(const char* name, const fs::path& root, const fs::path& file, const std::string& recipe) {
  std::string bytes;
  {
    // Read and hashed before either timer starts, so neither cost is counted in the parse time.
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string hash = tq::files::sha256_bytes(bytes);
  bool ok = true;
  const double parse = best_of_three([&] {
    // After a failed parse the short circuit skips the later rounds. The time then means nothing,
    // but ok is already false and the report fails.
    ok = ok && tq::remote_training::parse_structured_dataset(file.string(), bytes).has_value();
  });
  const double plan = best_of_three([&] {
    auto got = tq::remote_training::prepare_training_recipe(file.string(), root.string(), hash, recipe, 0,
                                                             "tarnquiver/auto", std::nullopt);
    if (!got) std::fprintf(stderr, "%s: %s\n", name, got.error().c_str());
    ok = ok && got.has_value();
  });
  // A plan of 0.9 s over a parse of 0.5 s prints 1.80x; exactly 2.0 still passes.
  const double ratio = plan / parse;
  std::printf("%-15s parse %.3f s  plan %.3f s  ratio %.2fx  %s\n", name, parse, plan, ratio,
              ratio <= 2.0 ? "within target" : "ABOVE TARGET");
  return ok && ratio <= 2.0;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tq-plan-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  // Each stream is a temporary, closed at the end of its statement, so the files are complete on
  // disk before report reads them.
  std::ofstream(root / "workload-card.json") << "{}";
  std::ofstream(dir / "topics.csv", std::ios::binary) << classification_csv();
  std::ofstream(dir / "chat.jsonl", std::ios::binary) << chat_jsonl();
  bool ok = report("classification", root, dir / "topics.csv", "text_classification_exact_label_v1");
  // The call stands before "&& ok" so that the chat case runs even when the first one failed.
  ok = report("chat", root, dir / "chat.jsonl", "chat_sft_exact_response_v1") && ok;
  // With an error code remove_all reports a failure instead of throwing, and the exit status stays
  // that of the measurements.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
