// The residency layer's own cost per warm/cool cycle: warm-to-ready and cool-to-reaped through
// `Residency` against starting the same stand-in model server directly with core/process/,
// probing it with the same readiness probe, and killing and reaping it.
//
//   build/debug/bench/bench_residency_bench [cycles=10]
//
// Needs node on PATH (the stand-in is tests/fakes/model_server.mjs). Target: the residency
// figures within 10 ms of the direct ones per cycle. The MLX runtime check is stubbed (on a
// machine with the managed runtime it runs the command-line tool once per warm).
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/process/process.h"
#include "models/residency.h"
#include "store/db.h"

namespace fs = std::filesystem;
using namespace tq;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "residency bench: %s\n", why.c_str());
  std::exit(1);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Figures {
  double warm_ms = 0;
  double cool_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/tq-residency-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path root = tmpl;
  const fs::path launcher = fs::path(TQ_SOURCE_DIR) / "tests" / "fakes" / "model_server.mjs";
  const fs::path model = root / "models" / "bench-model";
  fs::create_directories(model);
  std::ofstream(model / "config.json") << "{}";
  ::setenv("TARNQUIVER_MLX_VLM_SERVER", launcher.c_str(), 1);

  residency::ReadyOptions ready{.deadline = 30s, .interval = 5ms, .probe_timeout = 1s};

  // Through residency: warm, poll the slot until "running", cool.
  auto db = Db::open(root / "app");
  if (!db) die("store: " + db.error());
  residency::Options options = residency::system_options();
  options.first_port = free_port();
  options.ready = ready;
  options.runtime_status = [] { return models::MlxRuntimeStatus{true, "", std::nullopt, true, ""}; };
  options.available_memory_gb = [] { return 1000.0f; };
  options.list_models = [&] { return std::vector<models::ModelInfo>{{"bench-model", model.string(), 1.0f}}; };
  options.server_records = root / "app" / "model-servers.json";
  auto slots = std::make_shared<residency::Residency>(100, options);
  residency::Host host;
  host.db = [d = *db] { return d; };
  slots->attach(host);
  const auto id = slots->add_slot();
  if (auto a = slots->assign(id, "bench-model"); !a) die(a.error());

  // The two ways alternate, so a machine that gets busier part-way weighs on both alike.
  Figures direct, ours;
  for (int i = 0; i < cycles; ++i) {
    // Direct: spawn, probe until ready, kill and reap.
    const std::uint16_t port = free_port();
    process::Command cmd(launcher.string());
    const std::vector<std::string> args = {"--model", model.string(), "--host", "127.0.0.1", "--port",
                                           std::to_string(port), "--vision-cache-size", "4"};
    for (const std::string& a : args) cmd.arg(a);
    auto start = Clock::now();
    auto child = process::Child::spawn(cmd);
    if (!child) die("spawn: " + child.error());
    if (residency::wait_ready(port, ready) != residency::ReadyOutcome::ready) die("direct server not ready");
    direct.warm_ms += ms_since(start);
    start = Clock::now();
    child->kill();
    child->wait();
    direct.cool_ms += ms_since(start);

    start = Clock::now();
    if (auto w = slots->warm(id); !w) die("warm: " + w.error());
    for (;;) {
      const auto state = slots->snapshot().slots.front().state;
      if (state == residency::SlotState::Running) break;
      if (state != residency::SlotState::Loading) die("slot did not become ready");
      std::this_thread::sleep_for(1ms);
    }
    ours.warm_ms += ms_since(start);
    start = Clock::now();
    slots->cool(id);
    ours.cool_ms += ms_since(start);
  }
  slots->shutdown();

  auto row = [&](const char* what, double direct_ms, double ours_ms) {
    std::printf("%-16s direct %8.2f ms  residency %8.2f ms  overhead %+7.2f ms per cycle  ratio %.2fx\n", what,
                direct_ms / cycles, ours_ms / cycles, (ours_ms - direct_ms) / cycles,
                direct_ms > 0 ? ours_ms / direct_ms : 0.0);
  };
  std::printf("%d cycles\n", cycles);
  row("warm-to-ready", direct.warm_ms, ours.warm_ms);
  row("cool-to-reaped", direct.cool_ms, ours.cool_ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
