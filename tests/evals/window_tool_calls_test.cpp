// Window commands that call the command-line tool for minutes (tool proofs, tiebreakers, lineage)
// wait for a place in the lane of their kind, where waiting holds no thread; a call past the
// lane's queue is refused at once as busy.
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/tasks.h"
#include "shell/dispatcher.h"
#include "shell/tool_calls.h"
#include "support/helper_env.h"
#include "support/shell_test_support.h"
#include "support/wait_until.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowToolCalls, WaitInTheLaneOfTheirKindAndArePastItRefusedAsBusy) {
  testing::ToolHome home;
  const fs::path hold = home.root() / "hold";
  // The tool answers once the hold file is gone.
  const fs::path tool = testing::write_file(home.root() / "tool" / "tarnquiver-held",
                                            "#!/bin/sh\nwhile [ -e \"$HOLD\" ]; do sleep 0.05; done\n"
                                            "printf '{\"ok\":true}'\n",
                                            0755);
  home.env().set("TARNQUIVER_BIN", tool.string()).set("HOLD", hold.string());
  testing::Harness h(&dispatcher::global());
  struct Case {
    const char* command;
    json::Value payload;
    bin::ToolKind kind;
  };
  const Case cases[] = {
      {"desktop_tool_proof_list", json::Value::object(), bin::ToolKind::tool_proof},
      {"record_tiebreaker_feedback",
       {{"feedback", {{"evidenceSha256", "ab"}, {"model", "glm-5.2"}, {"helpful", true}}}},
       bin::ToolKind::tiebreaker},
      {"benchmark_run_requests", {{"benchmarkDir", home.root().string()}}, bin::ToolKind::lineage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testing::write_file(hold, "");
    const auto& lane = bin::tool_lane(c.kind);
    const std::size_t places = lane.max_running() + lane.max_waiting();
    const std::size_t threads_before = tasks::Runtime::global().blocking_threads();
    std::vector<std::uint64_t> held;
    for (std::size_t i = 0; i < places; ++i) held.push_back(h.call(c.command, c.payload));
    ASSERT_TRUE(testing::wait_until(
        [&] { return lane.admitted() == places && lane.running() == lane.max_running(); }, 30s))
        << lane.admitted() << " " << lane.running();
    // Only the running calls hold a thread.
    EXPECT_LE(tasks::Runtime::global().blocking_threads(), threads_before + lane.max_running() + 2);

    const auto refused = h.reply(h.call(c.command, c.payload));
    EXPECT_FALSE(refused.first);
    EXPECT_NE(refused.second.find(fmt::format(" is busy: {} calls are running and {} are waiting", lane.max_running(),
                                              lane.max_waiting())),
              std::string::npos)
        << refused.second;

    fs::remove(hold);
    for (auto id : held) {
      const auto answer = h.reply(id);
      EXPECT_EQ(answer.second.find(" is busy: "), std::string::npos) << answer.second;
    }
    EXPECT_TRUE(testing::wait_until([&] { return lane.admitted() == 0; }, 10s));
  }
}

}  // namespace
}  // namespace tq
