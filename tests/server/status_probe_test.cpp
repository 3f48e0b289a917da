// Status requests while the trace tool's state is unknown and its `scarvane status` is slow: every
// asker joins the one probe under way, so a flood starts one child and holds no thread, and the
// server's other routes answer meanwhile.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/tasks.h"
#include "server/api_server.h"
#include "shell/sidecar.h"
#include "support/helper_env.h"
#include "support/wait_until.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t status_probes(const fs::path& log) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(R"("argv":["status"])") != std::string::npos;
  return n;
}

TEST(StatusProbe, AskersOfAnUnknownTraceToolStateJoinOneProbe) {
  testing::ToolHome tools({"scarvane"});
  const fs::path log = tools.root() / "scarvane.log", gate = tools.root() / "gate";
  tools.env().set("FAKE_SCARVANE_LOG", log.string()).set("FAKE_SCARVANE_STATUS_GATE", gate.string());
  testing::ApiServer server;
  sidecar::invalidate_state();
  const std::size_t busy_before = tasks::Runtime::global().blocking_busy();

  constexpr int kAskers = 200;
  std::vector<std::thread> askers;
  std::atomic<int> served{0};
  for (int i = 0; i < kAskers; ++i) {
    askers.emplace_back([&] { served += server.get("/v1/status").status == 200; });
  }
  ASSERT_TRUE(testing::wait_until([&] { return status_probes(log) >= 1; }, 30s));
  std::this_thread::sleep_for(1s);
  // One child for all of them, and no blocking worker held while they wait.
  EXPECT_EQ(status_probes(log), 1u);
  EXPECT_LE(tasks::Runtime::global().blocking_busy(), busy_before + 2);
  const auto asked = Clock::now();
  EXPECT_EQ(server.get("/api/chat/runs").status, 200);
  const double runs_took = std::chrono::duration<double>(Clock::now() - asked).count();
  EXPECT_LT(runs_took, 2.0);

  testing::write_file(gate, "");
  for (auto& t : askers) t.join();
  EXPECT_EQ(served, kAskers);
  EXPECT_EQ(status_probes(log), 1u);
  std::cout << fmt::format("  {} status requests on a slow trace tool: {} probe; /api/chat/runs meanwhile in {:.3f} s\n",
                           kAskers, status_probes(log), runs_took);
  sidecar::invalidate_state();
}

}  // namespace
}  // namespace tq
