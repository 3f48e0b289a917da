// Starts a remote training run whose train split is large against the loopback training
// service stand-in (plan verification, re-verification and the hashed streaming upload
// included), against `curl --upload-file` sending the same file to a presigned address.
//
//   build/debug/bench/bench_training_upload_bench [size_mib=150] [runs=3]
//
// Needs node and curl on PATH. Targets: ours within 1.2x of curl; resident memory growth
// during the start below 0.25x of the file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/http/http_client.h"
#include "core/json/json.h"
#include "core/process/process.h"
#include "training/plan.h"
#include "training/recipes.h"
#include "training_runs/run_start.h"

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

// std::exit does not unwind main, so the pipe to the service closes when the process itself ends.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "training upload bench: %s\n", why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Resident memory of this process now, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  // The first two fields are total and resident size, counted in pages; the total is read only to
  // get past it. 25,600 pages of 4,096 bytes make 100 MiB.
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Sorts its own copy, so the caller keeps the order of the runs. Needs at least one value; with an
// even count it takes the upper of the middle two, so {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

remote_training::RemoteTrainingPlan make_plan(const fs::path& root, std::size_t mib) {
  namespace rt = remote_training;
  rt::PlanDraft draft;
  auto& plan = draft.plan;
  const rt::PortableRecipe* recipe = rt::portable_recipe("text_classification_exact_label_v1");
  plan.schema_version = std::string(rt::kPlanSchema);
  plan.recipe_id = std::string(recipe->recipe_id);
  plan.task_kind = std::string(recipe->task_kind);
  plan.evaluator = std::string(recipe->evaluator);
  plan.model_profile = "tarnquiver/auto";
  plan.labels = {"pos", "neg"};
  plan.workload_name = "bench";
  plan.group_field = "group_id";
  plan.maximum_spend_usd = 10;
  const std::string row = fmt::format(R"({{"input":"{}","target":"pos"}})", std::string(100, 'x'));
  // The row is 127 bytes and one more is counted for its line end, so 150 MiB (157,286,400 bytes)
  // gives 1,228,800 rows.
  const std::size_t rows = (mib << 20) / (row.size() + 1);
  // Nearly all the size goes into the first list, which main measures as artifacts[0]; the other
  // two hold a single row each.
  draft.rows[0].assign(rows, row);
  draft.rows[1] = {row};
  draft.rows[2] = {row};
  draft.dataset_segment = "bench";
  draft.started = Clock::now();
  // The draft is moved away here and must not be read afterwards.
  auto written = rt::write_plan(root, std::move(draft));
  if (!written) die(written.error());
  return *written;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Comes before the service is started with a piped input: by default, writing to a pipe whose
  // reader has gone ends the process.
  process::ignore_sigpipe();

  std::string tmpl = (fs::temp_directory_path() / "tq-training-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own writable
  // buffer.
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;

  process::Command service("node");
  service.arg(std::string(TQ_SOURCE_DIR) + "/tests/fakes/training_service.mjs");
  service.stdin_mode = process::Stdio::pipe();
  service.stdout_mode = process::Stdio::pipe();
  service.stderr_mode = process::Stdio::inherit();
  auto child = process::Child::spawn(service);
  if (!child) die(child.error());
  process::Fd service_stdin = child->take_stdin();  // the service ends when this closes
  process::LineReader lines(child->take_stdout());
  // The service announces itself with one line of JSON on its standard output, and the port is
  // taken from there. The wait is bounded, so a service that never speaks ends the bench after 30
  // s.
  auto first = lines.next({}, std::chrono::seconds(30));
  if (!first || !*first) die("the training service did not start");
  const int port = json::parse(**first).value_or(json::Value::object()).value("port", 0);
  // Address and key travel through the environment, since the start call below has no argument for
  // them. They must be set before the first run.
  const std::string base = fmt::format("http://127.0.0.1:{}/api/train/v1", port);
  ::setenv("TARNQUIVER_TRAIN_API_BASE", base.c_str(), 1);
  ::setenv("TARNQUIVER_API_KEY", "test-key", 1);
  ::setenv("HOME", work.c_str(), 1);

  std::vector<double> ours, theirs;
  double worst_growth = 0;
  for (int run = 0; run < runs; ++run) {
    // Every run gets a root of its own, removed at the end of the round, so only one run's plan
    // takes up disk space at a time.
    const auto plan = make_plan(work / fmt::format("root-{}", run), mib);
    const auto& train = plan.artifacts[0];

    // Taken after the plan is written, so growth counts from there and not from the building of
    // the rows.
    const std::uint64_t before = resident_bytes();
    std::atomic<bool> done{false};
    // Only the sampler writes this while it runs, and main reads it after the join, so it needs no
    // atomic. A rise shorter than the 5 ms between samples can be missed.
    std::uint64_t peak = before;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    auto start = Clock::now();
    remote_training::StartRequest request{plan.plan_path, true, true, true};
    auto started = remote_training::start_remote_classification_training(request, {}, nullptr);
    // Recorded before the join, or the sampler's last sleep would count as upload time.
    ours.push_back(seconds_since(start));
    done = true;
    sampler.join();
    if (!started) die(started.error());
    // The peak starts at the baseline and never falls, so the unsigned difference cannot wrap.
    // Growth of 15 MiB on a 150 MiB file is 0.1.
    const double growth = static_cast<double>(peak - before) / static_cast<double>(train.size_bytes);
    worst_growth = std::max(worst_growth, growth);

    // curl sends the same file to a presigned address of its own.
    auto intent = http_client::Client().send(
        http_client::Request::post_json(base + "/upload-intents",
                                        json::Value{{"file_name", "curl.jsonl"}, {"sha256", train.sha256},
                                                    {"size_bytes", train.size_bytes}})
            .bearer("test-key"));
    if (!intent || !intent->ok()) die("no upload intent for curl");
    const json::Value reply = intent->json().value();
    // The clock restarts after the intent is granted: curl's time covers its process and the
    // transfer, while ours covers the whole start.
    start = Clock::now();
    // -f turns an HTTP error status into a failing exit, so a refused upload is not timed as a
    // good one.
    auto sent = process::run({"curl", "-sS", "-f", "-o", "/dev/null", "--upload-file", train.path, "-H",
                              "x-upload-token: " + reply["required_headers"]["x-upload-token"].get<std::string>(),
                              reply["presigned_url"].get<std::string>()},
                             {});
    theirs.push_back(seconds_since(start));
    if (!sent || !sent->status.success()) die("curl failed");
    std::printf("run %d: ours %.3f s (whole start), curl %.3f s, resident growth %.3fx of the file\n", run + 1,
                ours.back(), theirs.back(), growth);
    fs::remove_all(work / fmt::format("root-{}", run));
  }
  // 0.55 s against 0.50 s prints a ratio of 1.10. The targets are printed for the reader only;
  // missing one does not change the exit status.
  const double a = median(ours), b = median(theirs);
  std::printf("median: ours %.3f s, curl %.3f s, ratio %.2f (target <= 1.20); worst resident growth %.3fx (target < 0.25)\n",
              a, b, a / b, worst_growth);
  fs::remove_all(work);
  return 0;
}
