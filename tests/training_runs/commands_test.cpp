#include <gtest/gtest.h>

#include <functional>

#include "core/http/url.h"
#include "support/free_port.h"
#include "support/lan_listener.h"
#include "support/shell_test_support.h"
#include "training_fixture.h"

namespace {

using tq::json::Value;

class WindowCommands : public tq::testing::TrainingService {
 protected:
  // For calls that should succeed. A failure is noted with the reply but does not stop the test,
  // and a reply that is not JSON becomes null.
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
  // The whole object is compared, so looking a run up by its plan must return the same fields as
  // the start did, token included.
  EXPECT_EQ(ok("existing_remote_training", Value{{"planPath", plan.plan_path}}), run);

  const Value poll_args{{"runManifestPath", run["run_manifest_path"]}};
  Value status;
  // The service needs several polls to finish. Five is the limit, and the check after the loop
  // fails if the run is still going.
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
  // root_ exists but holds no experiments.jsonl, which is why the refusal speaks of a missing
  // record and not of an unavailable directory.
  gated["approvalLineageDir"] = root_.string();
  gated["approvalExperimentId"] = "exp-1";
  auto [fine, refused] = h_.reply(h_.call("start_remote_training", gated));
  EXPECT_FALSE(fine);
  EXPECT_EQ(refused, tq::testing::json_string(
                         "This dataset is not approved for provider upload: no experiment record exists yet."));

  Value other = start_args;
  other["planPath"] = second.plan_path;
  // This command is given no approval arguments and starts the very plan that the gated command
  // just refused, so that refusal did not tie the plan up.
  Value second_run = ok("start_remote_classification_training", other);
  Value cancelled = ok("cancel_remote_training", Value{{"runManifestPath", second_run["run_manifest_path"]}});
  EXPECT_EQ(cancelled["workflow_status"], "cancelled");
}

// The window's approval covers the plan as it stood: any edit of plan.json afterwards, or a split
// replaced with its hash updated, refuses the start until the plan is approved again.
TEST_F(WindowCommands, AnApprovalCoversThePlanAsApproved) {
  namespace fs = std::filesystem;
  auto plan = write_plan();
  const fs::path dir = fs::path(plan.plan_path).parent_path();
  // Taken before any edit, so the experiment record written next names the plan exactly as it
  // stands now.
  const Value context = ok("plan_lineage_context", Value{{"planPath", plan.plan_path}});
  const fs::path lineage = root_ / "lineage";
  tq::testing::write_file(
      lineage / "experiments.jsonl",
      tq::json::write(Value{{"schema_version", "tarnquiver.experiment.v1"},
                            {"experiment_id", "exp-1"},
                            {"data_selection", context["data_selection"]},
                            {"training",
                             {{"approvals", Value::array({Value{
                                                {"gate", "provider_training_spend"}, {"approved_by", "me"}, {"at", "now"}}})}}}}) +
          "\n");
  // The untouched texts of the plan and the training split, put back after each case.
  const std::string original = tq::testing::read_file(plan.plan_path);
  const std::string train = tq::testing::read_file(dir / "train.jsonl");
  // The newlines stand outside the raw literals, since inside one \n would be two plain characters
  // and the two rows would share a line.
  const std::string replaced = R"({"input":"great","target":"neg"})" "\n" R"({"input":"dull","target":"neg"})" "\n";
  const std::string not_approved =
      "This plan is not approved for provider upload: the approved experiment names another version of it. Record "
      "the plan's lineage again and approve that.";
  const std::string boundary = "The remote training plan failed its immutable boundary checks.";
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    bool replace_row;
    std::string want;
  };
  // The expected texts show the order of the checks. A disallowed profile or output name fails the
  // plan's own rules first, then a split hash that does not fit the artifacts is reported, and
  // only a plan that is consistent in itself gets as far as the comparison with the approval.
  const Case cases[] = {
      {"labels", [](Value& p) { p["labels"] = Value::array({"pos", "neg", "spam"}); }, false, not_approved},
      {"epochs", [](Value& p) { p["epochs"] = 999999; }, false, not_approved},
      {"model profile", [](Value& p) { p["model_profile"] = "tarnquiver/unlisted"; }, false, boundary},
      {"output model name", [](Value& p) { p["output_model_name"] = "../../evil"; }, false, boundary},
      {"replaced row, split hash left stale",
       [&](Value& p) {
         // Hash and size are updated to fit the replaced file, so the split hash is the only thing
         // left out of date.
         p["artifacts"][0]["sha256"] = tq::files::sha256_bytes(replaced);
         p["artifacts"][0]["size_bytes"] = replaced.size();
       },
       true, "The remote training plan's split hash does not match its verified artifacts."},
      {"replaced row, split hash updated too",
       [&](Value& p) {
         p["artifacts"][0]["sha256"] = tq::files::sha256_bytes(replaced);
         p["artifacts"][0]["size_bytes"] = replaced.size();
         // The split hash covers the three artifact hashes joined by NUL characters, with none at
         // the end: 64 + 1 + 64 + 1 + 64 = 194 bytes. '\0' has to be a char here, because adding
         // the literal "\0" would append nothing.
         p["split_hash"] = tq::files::sha256_bytes(p["artifacts"][0]["sha256"].get<std::string>() + '\0' +
                                                   p["artifacts"][1]["sha256"].get<std::string>() + '\0' +
                                                   p["artifacts"][2]["sha256"].get<std::string>());
       },
       true, not_approved},
  };
  Value args{{"planPath", plan.plan_path},
             {"confirmUpload", true},
             {"confirmSpend", true},
             {"confirmTemporaryDeployment", true},
             {"onEvent", {{"__tq_channel", 1}}},
             {"approvalLineageDir", lineage.string()},
             {"approvalExperimentId", "exp-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original text, so edits do not pile up.
    Value edited = tq::json::parse(original).value();
    c.edit(edited);
    tq::testing::write_file(plan.plan_path, tq::json::write_pretty(edited));
    if (c.replace_row) tq::testing::write_file(dir / "train.jsonl", replaced);
    auto [fine, reply] = h_.reply(h_.call("start_remote_training", args));
    EXPECT_FALSE(fine);
    EXPECT_EQ(reply, tq::testing::json_string(c.want));
    // Both files go back even when only the plan was changed; the final start below succeeds only
    // if they match the approved state again.
    tq::testing::write_file(plan.plan_path, original);
    tq::testing::write_file(dir / "train.jsonl", train);
  }
  EXPECT_EQ(ok("start_remote_training", args)["run_id"], "run-1");
}

// The training service is reached by the rule every road that sends a credential follows: any
// spelling of the loopback stand-in reaches it, a loopback host it does not listen on is tried
// (and found closed), and a plain-http address on another host (a stand-in on this machine's own
// LAN address) is refused in the rule's words, naming the variable to change, before anything is
// sent.
TEST_F(WindowCommands, TheServiceAddressFollowsTheOneCredentialRule) {
  tq::testing::LanListener lan;
  if (!lan.ok()) GTEST_SKIP() << "this machine has no non-loopback address";
  const std::string host = fake_->base_url().substr(std::string("http://").size());
  const std::string port = host.substr(host.find(':') + 1);
  // A port with no listener behind it, which makes an allowed loopback address fail at connecting
  // and not at the address rule.
  const std::string closed = std::to_string(tq::testing::free_port());
  enum Outcome { served, unreached, refused };
  const struct {
    std::string base;
    Outcome outcome;
  } spellings[] = {
      {"http:\\\\" + host + "\\api\\train\\v1", served},
      {"HTTP://LOCALHOST:" + port + "/api/train/v1//", served},
      {"http://2130706433:" + port + "/api/train/v1", served},
      {"http://127.1:" + port + "/api/train/v1", served},
      {"http://127.0.0.2:" + closed + "/api/train/v1", unreached},
      {"http://[::1]:" + closed + "/api/train/v1", unreached},
      {"http://" + lan.host_port() + "/api/train/v1", refused},
      {"HTTP://" + lan.host_port() + "//api/train/v1", refused},
      {"http:\\\\" + lan.host_port() + "\\api\\train\\v1", refused},
      {"http://" + lan.host_port() + "\\@127.0.0.1:" + port + "/api/train/v1", refused},
  };
  for (const auto& [base, outcome] : spellings) {
    SCOPED_TRACE(base);
    // Set before each call on the same harness, so the command has to read the variable every time
    // and not once at startup.
    env_.set("TARNQUIVER_TRAIN_API_BASE", base);
    const std::size_t before = calls().size();
    auto [fine, reply] = h_.reply(h_.call("remote_training_capabilities", Value::object()));
    switch (outcome) {
      case served:
        EXPECT_TRUE(fine) << reply;
        EXPECT_EQ(calls().size(), before + 1);
        break;
      case unreached:
        EXPECT_EQ(reply, tq::testing::json_string("The remote training service could not be reached."));
        break;
      case refused:
        EXPECT_FALSE(fine);
        EXPECT_NE(reply.find(tq::url::kPlainHttpWords), std::string::npos) << reply;
        EXPECT_NE(reply.find("change TARNQUIVER_TRAIN_API_BASE"), std::string::npos) << reply;
        EXPECT_EQ(calls().size(), before);
        break;
    }
  }
  EXPECT_EQ(lan.connections(), 0);
}

// A classification plan can run only on the managed service; the report says so and is written
// beside the plan, replacing any earlier one.
TEST_F(WindowCommands, TheBackendReportJudgesThePlanLocally) {
  auto plan = write_plan();
  // The blanks around the path are trimmed, as the command still finds the plan.
  const Value report = ok("compile_remote_training_backends", Value{{"planPath", " " + plan.plan_path + " "}});
  // The returned report and the file it names must be equal, so either can be read for the other.
  EXPECT_EQ(tq::json::parse(tq::testing::read_file(report["artifact_path"].get<std::string>())).value(), report);
  struct Want {
    const char* id;
    bool compatible;
    bool ready;
  };
  // Order matters, as entries are compared by position. Being compatible does not make a backend
  // ready: the second entry is the only compatible one and still cannot execute.
  const Want wants[] = {{"mlx-local", false, false}, {"fireworks", true, false}, {"tinker", false, false}};
  ASSERT_EQ(report["backends"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(wants[i].id);
    const Value& b = report["backends"][i];
    EXPECT_EQ(b["id"], wants[i].id);
    EXPECT_EQ(b["compatible"], wants[i].compatible);
    EXPECT_EQ(b["adapter_implemented"], wants[i].compatible);
    EXPECT_EQ(b["execution_ready"], wants[i].ready);
    // Only the last backend states how long a checkpoint is kept; for the others the key is
    // absent.
    EXPECT_EQ(b.contains("checkpoint_ttl_seconds"), i == 2);
  }
  // Compared as text because 0 and 0.0 are equal as numbers, and the report must write the decimal
  // form.
  EXPECT_EQ(tq::json::write(report["spend_usd"]), "0.0");
  EXPECT_EQ(report["provider_called"], false);
  // The hash is taken over the plan file's bytes as they are on disk, so it ties the report to
  // that exact version.
  EXPECT_EQ(report["plan_sha256"], tq::files::sha256_bytes(tq::testing::read_file(plan.plan_path)));
}

}  // namespace
