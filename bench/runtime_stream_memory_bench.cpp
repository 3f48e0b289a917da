// Peak memory of one conversation run against a runtime that floods its answer, on either road:
// a headless turn (as the chat completion runs it) or an agent turn (as /v1 turns run it, which
// also relays every envelope). The runtime is the scripted one of the tests.
//
//   bench_runtime_stream_memory_bench flood 800000 [agent]     800,000 small valid envelopes
//   bench_runtime_stream_memory_bench extension 629145600      one chunk extension of 600 MiB
//   bench_runtime_stream_memory_bench trailer 70000            one trailer field of 70,000 characters
//
// Prints the process's resident peak (VmHWM) before and after the run, the run's outcome and its
// time. Run each case in a process of its own: the peak is the process's.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/process/process.h"
#include "platform/shell_headless.h"
#include "runtime/conversation_sidecar.h"
#include "store/db.h"

namespace {

using namespace tq;

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s flood|extension|trailer SIZE [agent]\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  const unsigned long long size = std::stoull(argv[2]);
  const bool agent = argc > 3 && std::string(argv[3]) == "agent";
  const std::string token(64, '7');

  char dir_template[] = "/tmp/tq-stream-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  std::ofstream(dir / "token") << token << "\n";

  process::Command runtime("node");
  runtime.arg(std::string(TQ_SOURCE_DIR) + "/tests/fakes/conversation_runtime.mjs").arg("--token").arg(token);
  runtime.stdin_mode = process::Stdio::pipe();
  runtime.stdout_mode = process::Stdio::pipe();
  auto child = process::Child::spawn(runtime);
  if (!child) {
    std::fprintf(stderr, "start the scripted runtime: %s\n", child.error().c_str());
    return 1;
  }
  auto keep_stdin = child->take_stdin();
  process::LineReader reader(child->take_stdout());
  auto first = reader.next();
  if (!first || !*first) return 1;
  const auto port = json::parse(**first).value()["port"].get<int>();

  auto app = shell::App::create(
      std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false}),
      shell::AppOptions{});
  auto db = Db::open(dir / "data");
  if (!db) return 1;
  app->manage<Db>(*db);

  conversation_sidecar::CliRuntimeStatus ready;
  ready.installed = ready.running = ready.healthy = true;
  ready.base_url = fmt::format("http://127.0.0.1:{}", port);
  ready.token_path = (dir / "token").string();
  conversation_sidecar::ExecuteOptions options;
  options.ready = ready;

  json::Value request = {{"run_id", "run-bench"}, {"session_id", "session-bench"}, {"fake_scenario", scenario},
                         {"fake_envelopes", size}, {"fake_extension_bytes", size}, {"fake_trailer_bytes", size},
                         {"messages", json::Value::array()}};
  const long before = peak_kib();
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t relayed = 0;
  conversation_sidecar::RunOutcome outcome;
  if (agent) {
    auto guard = conversation_sidecar::ActiveRunGuard::register_run("session-bench", "run-bench");
    auto channel = tasks::unbounded_channel<RuntimeEventEnvelope>();
    // The relay's reader takes each envelope as it comes, as the HTTP stream does.
    std::thread drain([&relayed, receiver = std::move(channel.receiver)]() mutable {
      while (receiver.recv()) ++relayed;
    });
    outcome = conversation_sidecar::execute_agent_run(app, request, std::move(*guard), std::move(channel.sender), options);
    drain.join();
  } else {
    outcome = conversation_sidecar::execute_run(app, request, std::nullopt, std::nullopt, std::nullopt, options);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s %llu (%s): peak RSS %.1f MiB before, %.1f MiB after; %.2f s; %s\n", scenario.c_str(), size,
              agent ? "agent turn" : "headless turn", before / 1024.0, peak_kib() / 1024.0, seconds,
              outcome ? "ok" : outcome.error().message.substr(0, 160).c_str());
  if (agent) std::printf("relayed %llu envelopes\n", static_cast<unsigned long long>(relayed));
  keep_stdin = {};
  child->terminate();
  std::filesystem::remove_all(dir);
  return 0;
}
