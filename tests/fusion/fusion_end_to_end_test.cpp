// One live benchmark row from end to end: a slot warmed over the residency routes with the
// stand-in model server, the real conversation runtime started by the real command-line tool,
// and the run asked for over POST /api/fusion/run.
#include <signal.h>

#include <gtest/gtest.h>

#include "app/plugs.h"
#include "chat/benchmark_slot.h"
#include "chat/local_slots.h"
#include "models/residency_commands.h"
#include "server/runtime_slot_fixture.h"

namespace tq {
namespace {

using FusionEndToEnd = testing::RuntimeSlotFixture;

TEST_F(FusionEndToEnd, ALiveRowRunsThroughTheRuntimeOnAWarmSlot) {
  use_bundled_runtime();
  server_.app()->manage<agent_ops::BenchRuns>(std::make_shared<agent_ops::BenchRuns>());

  add_model("bench-model-4bit", 4.0f);
  ASSERT_NE(warm_slot("bench-model-4bit"), 0u);

  auto run = server_.json_of(server_.post(
      "/api/fusion/run", {{"run_id", "e2e"}, {"task_ids", {"runtime-status-check"}}, {"dry_run", false}}));
  ASSERT_EQ(run["rows"].size(), 1u) << run;
  EXPECT_EQ(run["rows"][0]["model"], "bench-model-4bit");
  EXPECT_EQ(run["rows"][0]["reason"], "live_ready; policy_reason=fixed_route");

  auto rows = server_.db()->list_fusion_benchmarks(10);
  ASSERT_TRUE(rows && rows->size() == 1);
  const auto& row = rows->front();
  EXPECT_EQ(row.status, "ok") << row.notes.value_or("");
  EXPECT_EQ(row.runtime_backend, "vesk");
  EXPECT_TRUE(row.capture_run_id && row.capture_run_id->starts_with("desktop-"));
  EXPECT_TRUE(row.elapsed_ms.has_value());
  EXPECT_TRUE(row.local_mem_gb.has_value());
  EXPECT_TRUE(row.notes->starts_with("executed:local; status=ok; policy_reason=fixed_route; main_tool_calls=0; "
                                     "output_chars="))
      << *row.notes;
}

}  // namespace
}  // namespace tq
