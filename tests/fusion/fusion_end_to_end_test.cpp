// One live benchmark row from end to end: a slot warmed over the residency routes with the
// stand-in model server, the real conversation runtime started by the real command-line tool,
// and the run asked for over POST /api/fusion/run.
#include <signal.h>

#include <gtest/gtest.h>

#include "app/plugs.h"
#include "chat/benchmark_slot.h"
#include "chat/local_slots.h"
#include "models/residency_commands.h"
#include "models/residency_fixture.h"
#include "server/api_server.h"

namespace tq {
namespace {

class FusionEndToEnd : public testing::ResidencyFixture {
 protected:
  void TearDown() override {
    if (residency_) residency_->shutdown();
    auto state = json::parse(testing::read_file(home_.home() / ".tarnquiver/runtime/conversation/runtime.json"));
    if (state && state->contains("pid")) ::kill((*state)["pid"].get<pid_t>(), SIGTERM);
  }

  testing::ToolHome home_;
  testing::ApiServer server_;
  std::shared_ptr<residency::Residency> residency_;
};

TEST_F(FusionEndToEnd, ALiveRowRunsThroughTheRuntimeOnAWarmSlot) {
  home_.env()
      .set("TARNQUIVER_BIN", std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js")
      .set("TARNQUIVER_SERVER_PORT", std::to_string(server_.port()))
      .unset("TARNQUIVER_API_KEY");
  ASSERT_TRUE(server_.db()->setting_set("server_token", testing::kApiToken));
  server_.app()->manage<agent_ops::BenchRuns>(std::make_shared<agent_ops::BenchRuns>());

  add_model("bench-model-4bit", 4.0f);
  residency_ = std::make_shared<residency::Residency>(8.0f, options());
  residency_->attach(residency::app_host(server_.app()));
  server_.app()->manage<residency::Residency>(residency_);
  server_.app()->manage<chat::LocalSlots>(setup::residency_slots(residency_));

  const std::uint32_t slot_id = server_.json_of(server_.post("/api/residency/slots", json::Value::object()))["slot_id"];
  server_.json_of(server_.post("/api/residency/assign", {{"slot_id", slot_id}, {"model_id", "bench-model-4bit"}}));
  server_.json_of(server_.post("/api/residency/warm", {{"slot_id", slot_id}}));
  ASSERT_TRUE(wait_state(*residency_, slot_id, residency::SlotState::Running));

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
