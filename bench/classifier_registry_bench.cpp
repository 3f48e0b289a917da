// GET /v1/classifiers over a registry of 1,000 completed runs (the tool's listing, every summary
// validated, the paths stripped, the answer written) against the tool's own listing run alone,
// in one run. Target: the route within 1.2x of the tool.
//
//   bench_classifier_registry_bench [runs=7] [entries=1000]
//
// Needs node on PATH; uses the command-line tool of this checkout.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "core/json/json.h"
#include "core/process/process.h"
#include "platform/shell_headless.h"
#include "server/routes.h"
#include "shell/bin.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken(64, 'c');

// Ends the process through std::exit, which does not unwind main, so it can be called while the
// worker threads are still running. The noreturn mark lets callers go on using a checked value
// without an else branch.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "classifier registry bench: %s\n", why.c_str());
  std::exit(1);
}

// Sorts its own copy, so the caller's samples keep their order. Seven samples give index 3, the
// true middle; four give index 2, the upper of the two middle ones. The vector must hold at least
// one sample.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Creates the parent directories first, so make_registry can write into a run's directory without
// preparing it. An existing file is replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) die("cannot write " + p.string());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A registry of `n` completed runs, each with its own run record and model file.
void make_registry(const fs::path& home, int n) {
  json::Value runs = json::Value::array();
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("bench-{:04}", i);
    const fs::path dir = home / "work" / id;
    // The two bytes written here are what size_bytes states in the record below, so the two have
    // to change together.
    write(dir / "model.json", "{}");
    json::Value record = {{"schema_version", "tarnquiver.capture_import.classification_run.v1"},
                          {"run_id", id},
                          {"status", "completed"},
                          {"generated_at", fmt::format("2026-12-01T00:{:02}:{:02}.000Z", i / 60 % 60, i % 60)},
                          {"model",
                           {{"requested_id", "cpu-text"},
                            {"resolved_id", "tarnquiver-cpu-ngram-logreg-v1"},
                            {"path", (dir / "model.json").string()},
                            {"size_bytes", 2},
                            {"label_count", 3}}},
                          {"heldout", {{"accuracy", 0.91}, {"macro_f1", 0.88}, {"latency_ms_p50", 0.21}, {"examples", 120}}},
                          {"verdict", {{"status", "promising"}}}};
    write(dir / "run-manifest.json", json::write(record));
    // The index entry copies the id and time from the run's own record, so the two agree, and it
    // leads to that record through manifest_path.
    runs.push_back({{"run_id", id},
                    {"run_status", "completed"},
                    {"generated_at", record["generated_at"]},
                    {"manifest_path", (dir / "run-manifest.json").string()}});
  }
  write(home / ".tarnquiver" / "classifiers" / "runs.json",
        json::write(json::Value{{"schema_version", "tarnquiver.local_classifier.runs.v1"}, {"runs", runs}}));
}

// Times the whole child process, from spawn to exit, in seconds. The limit stays at 1000 whatever
// number of entries main was given.
double tool_alone() {
  process::Command cmd = bin::command("tarnquiver");
  for (const char* arg : {"capture-import", "list-classification-runs", "--limit", "1000", "--json"}) cmd.arg(arg);
  process::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  // 16 shifted left by 20 is 16,777,216 bytes, the capture limit set for the listing's output.
  opts.capture_limit = std::size_t{16} << 20;
  const auto t = Clock::now();
  auto out = process::run(std::move(cmd), opts);
  const double s = std::chrono::duration<double>(Clock::now() - t).count();
  // A run that failed early would count as a fast sample and pull the median down, so it ends the
  // benchmark instead.
  if (!out || !out->status.success()) die("the tool's listing failed");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  const int entries = argc > 2 ? std::atoi(argv[2]) : 1000;
  char home_template[] = "/tmp/tq-classifier-bench-XXXXXX";
  const char* home = ::mkdtemp(home_template);
  if (!home) die("no temporary directory");
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  // TQ_SOURCE_DIR is fixed when the benchmark is built, so the path leads to that checkout's
  // bundle whatever the working directory is.
  const fs::path tool = fs::path(TQ_SOURCE_DIR) / "resources" / "tarnquiver-cli" / "bundle" / "tarnquiver.js";
  ::setenv("TARNQUIVER_BIN", tool.c_str(), 1);
  make_registry(home, entries);

  auto app = shell::App::create(
      std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false}),
      shell::AppOptions{});
  asio::io_context io;
  // Keeps both workers inside run() until the server gives them work, and between requests.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
  auto server = http_server::Server::start(io.get_executor(), 0, server::router(server::Ctx{app, kToken}));
  if (!server) die("bind failed");
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/classifiers", server->port());
  http_client::Client client(http_client::Settings{.total_timeout = std::chrono::seconds(60)});

  // One sample of the route in seconds. The request is built before the clock starts, and the time
  // covers the full exchange. Without a response the error text is reported; with a status other
  // than 200 the body is.
  auto route = [&] {
    auto request = http_client::Request::get(url);
    request.bearer(kToken);
    const auto t = Clock::now();
    auto response = client.send(request);
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (!response || response->status != 200) die(response ? response->body : response.error());
    return s;
  };

  tool_alone();  // warm the file cache and node
  route();
  std::vector<double> alone;
  std::vector<double> served;
  for (int i = 0; i < runs; ++i) {  // interleaved, so drift in the machine's load hits both alike
    alone.push_back(tool_alone());
    served.push_back(route());
  }
  const double a = median(alone);
  const double s = median(served);
  std::printf("%d entries, median of %d runs\n", entries, runs);
  std::printf("%-34s %8.1f ms\n", "tool's listing alone", a * 1e3);
  std::printf("%-34s %8.1f ms\n", "GET /v1/classifiers", s * 1e3);
  // Medians of 200 ms and 230 ms give 1.15x, which is met. The verdict uses the unrounded ratio,
  // so 1.204 prints as 1.20x and still counts as missed. It is only printed: the exit status stays
  // 0 either way.
  std::printf("route / tool = %.2fx (target within 1.2x): %s\n", s / a, s / a <= 1.2 ? "met" : "missed");

  // Stopping io makes run() return in both workers even if handlers are still queued. They are
  // joined before the directory goes, and a thread object must be joined before it is destroyed.
  server->stop();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  fs::remove_all(home);
  return 0;
}
