#include <gtest/gtest.h>

#include "support/shell_test_support.h"
#include "training_fixture.h"

namespace {

using tq::json::Value;

class WindowCommands : public tq::testing::TrainingService {
 protected:
  Value ok(const std::string& name, const Value& args) {
    auto [fine, reply] = h_.reply(h_.call(name, args));
    EXPECT_TRUE(fine) << name << ": " << reply;
    return tq::json::parse(reply).value_or(Value());
  }
  tq::testing::Harness h_{&tq::dispatcher::global()};
};

// As the window drives it: start, find again, poll to the end, and cancel another run.
TEST_F(WindowCommands, StartFindPollAndCancel) {
  auto plan = write_plan();
  Value capabilities = ok("remote_training_capabilities", Value::object());
  EXPECT_EQ(capabilities["enabled"], true);

  const Value start_args{{"planPath", plan.plan_path},
                         {"confirmUpload", true},
                         {"confirmSpend", true},
                         {"confirmTemporaryDeployment", true},
                         {"onEvent", {{"__tq_channel", 1}}}};
  Value run = ok("start_remote_classification_training", start_args);
  EXPECT_EQ(run["run_id"], "run-1");
  EXPECT_EQ(run.size(), 8u);  // the window keeps the token to poll with
  EXPECT_EQ(ok("existing_remote_training", Value{{"planPath", plan.plan_path}}), run);

  const Value poll_args{{"runManifestPath", run["run_manifest_path"]}};
  Value status;
  for (int i = 0; i < 5 && status["status"]["workflow_status"] != "completed"; ++i) {
    status = ok("remote_training_poll", poll_args);
  }
  EXPECT_EQ(status["status"]["workflow_status"], "completed");
  const Value summary = ok("summarize_training_outcome", poll_args);
  EXPECT_EQ(summary["outcome"]["promoted"], true);
  EXPECT_EQ(summary["lineage"]["appended"], false) << "the poll recorded the run first";

  // The gated start refuses without a cleared provider-spend approval.
  auto second = write_plan();
  Value gated = start_args;
  gated["planPath"] = second.plan_path;
  gated["approvalLineageDir"] = root_.string();
  gated["approvalExperimentId"] = "exp-1";
  auto [fine, refused] = h_.reply(h_.call("start_remote_training", gated));
  EXPECT_FALSE(fine);
  EXPECT_EQ(refused, tq::testing::json_string(
                         "This dataset is not approved for provider upload: no experiment record exists yet."));

  Value other = start_args;
  other["planPath"] = second.plan_path;
  Value second_run = ok("start_remote_classification_training", other);
  Value cancelled = ok("cancel_remote_training", Value{{"runManifestPath", second_run["run_manifest_path"]}});
  EXPECT_EQ(cancelled["workflow_status"], "cancelled");
}

// A classification plan can run only on the managed service; the report says so and is written
// beside the plan, replacing any earlier one.
TEST_F(WindowCommands, TheBackendReportJudgesThePlanLocally) {
  auto plan = write_plan();
  const Value report = ok("compile_remote_training_backends", Value{{"planPath", " " + plan.plan_path + " "}});
  EXPECT_EQ(tq::json::parse(tq::testing::read_file(report["artifact_path"].get<std::string>())).value(), report);
  struct Want {
    const char* id;
    bool compatible;
    bool ready;
  };
  const Want wants[] = {{"mlx-local", false, false}, {"fireworks", true, false}, {"tinker", false, false}};
  ASSERT_EQ(report["backends"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(wants[i].id);
    const Value& b = report["backends"][i];
    EXPECT_EQ(b["id"], wants[i].id);
    EXPECT_EQ(b["compatible"], wants[i].compatible);
    EXPECT_EQ(b["adapter_implemented"], wants[i].compatible);
    EXPECT_EQ(b["execution_ready"], wants[i].ready);
    EXPECT_EQ(b.contains("checkpoint_ttl_seconds"), i == 2);
  }
  EXPECT_EQ(tq::json::write(report["spend_usd"]), "0.0");
  EXPECT_EQ(report["provider_called"], false);
  EXPECT_EQ(report["plan_sha256"], tq::files::sha256_bytes(tq::testing::read_file(plan.plan_path)));
}

}  // namespace
