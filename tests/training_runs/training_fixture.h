// A signed-in user in a private HOME, the training service stand-in on loopback, and verified
// plans written into a temporary artifact root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "support/fake_service.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"
#include "training/plan.h"
#include "training/recipes.h"
#include "training_runs/spend_approval.h"
#include "store/db.h"

namespace tq::testing {

inline constexpr const char* kApiKey = "test-key";

// Each test gets its own directory, environment and service process handle, so no state passes
// between tests through the fixture. The helpers build on one another: a plan from write_plan goes
// into approve_agent_start, while control and state talk to the running service through its "/__"
// paths and calls condenses what state returns.
class TrainingService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symlinks are resolved up front because a temp directory can sit behind one, as on macOS, and
    // paths built from root_ would then differ from canonical ones in string comparisons.
    root_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directories(root_ / "home");
    // The gateway variable is removed so that a value in the developer's own shell can't reach the
    // code under test.
    env_.set("HOME", (root_ / "home").string()).set("TARNQUIVER_API_KEY", kApiKey).unset("TARNQUIVER_GATEWAY_URL");
    auto started = FakeService::start("training_service.mjs");
    // A fatal failure here leaves SetUp with fake_ still empty, and GoogleTest then skips the test
    // body, so no helper dereferences it.
    ASSERT_TRUE(started) << started.error();
    fake_.emplace(std::move(*started));
    // This has to follow the emplace, since api_base() reads the base URL out of fake_.
    env_.set("TARNQUIVER_TRAIN_API_BASE", api_base());
  }

  std::string api_base() const { return fake_->base_url() + "/api/train/v1"; }

  // A verified classification plan with three small splits; `tweak` edits the draft first.
  template <class F = void (*)(remote_training::RemoteTrainingPlan&)>
  remote_training::RemoteTrainingPlan write_plan(
      F tweak = [](remote_training::RemoteTrainingPlan&) {}) {
    namespace rt = remote_training;
    rt::PlanDraft draft;
    // An alias into the draft: everything set through it, by tweak as well, travels with the draft
    // when that is moved below.
    rt::RemoteTrainingPlan& plan = draft.plan;
    const rt::PortableRecipe* recipe = rt::portable_recipe("text_classification_exact_label_v1");
    plan.schema_version = std::string(rt::kPlanSchema);
    plan.source_manifest_path = (root_ / "manifest.json").string();
    plan.source_dataset_id = "tickets";
    plan.workload_name = "Support tickets";
    plan.recipe_id = std::string(recipe->recipe_id);
    plan.task_kind = std::string(recipe->task_kind);
    plan.evaluator = std::string(recipe->evaluator);
    plan.model_profile = "tarnquiver/auto";
    plan.labels = {"pos", "neg"};
    plan.group_field = "group_id";
    plan.epochs = 3;
    plan.lora_rank = 16;
    plan.max_context_length = 2048;
    plan.maximum_spend_usd = 25;
    plan.maximum_runtime_seconds = 3600;
    plan.maximum_eval_examples = 200;
    plan.minimum_accuracy = 0.8;
    plan.minimum_improvement_over_base = 0.05;
    // Running after the defaults lets a tweak override any of them, but nothing is derived again:
    // changing recipe_id keeps the task_kind and evaluator copied from the recipe above, and
    // changing labels leaves the pos/neg rows below as they are.
    tweak(plan);
    // Splits of two, one and one rows, each row a complete JSON object in a string whose target is
    // one of the default labels.
    draft.rows = {std::vector<std::string>{R"({"input":"great","target":"pos"})", R"({"input":"dull","target":"neg"})"},
                  std::vector<std::string>{R"({"input":"fine","target":"pos"})"},
                  std::vector<std::string>{R"({"input":"awful","target":"neg"})"}};
    draft.dataset_segment = "tickets";
    draft.started = std::chrono::steady_clock::now();
    auto written = rt::write_plan(root_ / "workload", std::move(draft));
    // EXPECT rather than ASSERT, because ASSERT expands to a bare return and can't be used in a
    // function that returns a value.
    EXPECT_TRUE(written) << written.error();
    return *written;
  }

  // What the window stores when the user approves an agent's start of `plan`: a cleared spend
  // gate for experiment "exp-1" in `lineage_dir` and the single-use approval itself.
  void approve_agent_start(Db& db, const remote_training::RemoteTrainingPlan& plan,
                           const std::filesystem::path& lineage_dir) const {
    // The plan must already be on disk: plan_sha256 covers the bytes at plan_path at this moment,
    // so editing that file afterwards makes the recorded hash stale. The trailing newline ends the
    // single JSONL record.
    write_file(lineage_dir / "experiments.jsonl",
               json::write(json::Value{{"schema_version", "tarnquiver.experiment.v1"},
                                       {"experiment_id", "exp-1"},
                                       {"data_selection",
                                        {{"selection_hash", plan.split_hash},
                                         {"plan_sha256", files::sha256_bytes(read_file(plan.plan_path))}}},
                                       {"training",
                                        {{"approvals", json::Value::array({json::Value{{"gate", "provider_training_spend"},
                                                                                       {"approved_by", "me"},
                                                                                       {"at", "now"}}})}}}}) +
                   "\n");
    // The approval is keyed by plan id and points back to the record above through lineage_dir and
    // "exp-1", so these must agree in both places. Split hash and spend limit are copied from the
    // plan passed in, so a caller can create a mismatch by changing its copy first.
    ASSERT_TRUE(db.setting_set(db::agent_start_approval_key(plan.plan_id),
                               json::write(json::Value{{"plan_id", plan.plan_id},
                                                       {"split_hash", plan.split_hash},
                                                       {"maximum_spend_usd", plan.maximum_spend_usd},
                                                       {"lineage_dir", lineage_dir.string()},
                                                       {"experiment_id", "exp-1"},
                                                       {"approved_by", "desktop-app:key:abcd"},
                                                       {"approved_at", files::timestamp()},
                                                       {"nonce", "n-1"}})));
  }

  json::Value state() const {
    auto reply = http_client::Client().send(http_client::Request::get(fake_->base_url() + "/__state"));
    EXPECT_TRUE(reply) << reply.error();
    return json::parse(reply->body).value();
  }
  // Only the service's API calls, in order, as "METHOD rest-of-path".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // A named copy keeps the JSON alive for the whole loop; iterating over state()["requests"]
    // directly could leave the range referring to a destroyed temporary.
    json::Value s = state();
    for (const auto& request : s["requests"]) {
      std::string path = request["path"].get<std::string>();
      const std::string prefix = "/api/train/v1/";
      // A GET of /api/train/v1/jobs becomes "GET jobs", while a path without the prefix is kept
      // whole.
      if (path.starts_with(prefix)) path = path.substr(prefix.size());
      out.push_back(request["method"].get<std::string>() + " " + path);
    }
    return out;
  }
  // `what` completes the path, so "x" sends a PUT to "/__x". Both a transport error and an
  // unsuccessful status fail the test, but the fatal failure returns only from this helper and the
  // caller carries on.
  void control(const std::string& what, const json::Value& body) const {
    auto reply = http_client::Client().send(
        http_client::Request::get(fake_->base_url() + "/__" + what).with_method("PUT").json_body(body));
    ASSERT_TRUE(reply && reply->ok());
  }

  TempDir dir_;
  std::filesystem::path root_;
  ScopedEnv env_;
  // Optional because the service exists only once SetUp has started it. As the last member it is
  // destroyed first, before the environment and the temp directory.
  std::optional<FakeService> fake_;
};

}  // namespace tq::testing
