#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "server/api_server.h"
#include "store/db.h"
#include "training_fixture.h"
#include "training_runs/run_start.h"
#include "training_runs/spend_approval.h"
#include "training_runs/training_api.h"
#include "training_runs/training_outcome.h"
#include "training_runs/training_roots.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tq::remote_training;
using tq::json::Value;
using tq::testing::write_file;

// A workload or receipt path contains slashes, so it is encoded whole to travel as a single URL
// segment.
std::string b64(const std::string& text) { return tq::crypto::base64url_encode(text); }

TEST(PathSegments, DecodeOnlyUrlSafeBase64OfAPath) {
  struct Case {
    const char* name;
    std::string segment;
    std::string want;  // the path, or the error
  };
  // Plus and slash belong to the standard base64 alphabet but not to the url-safe one, so they
  // fail before any decoding. Padding and surrounding blanks are accepted, yet a segment of blanks
  // alone is an invalid path. The nul case passes a length of 4 because the string constructor
  // would otherwise stop at the NUL and test plain "/w".
  const Case cases[] = {
      {"plain", b64("/w/run.json"), "/w/run.json"},
      {"padding tolerated", b64("/w/a") + "==", "/w/a"},
      {"trimmed", b64("  /w/a \n"), "/w/a"},
      {"plus", "L3c+", "path parameter must be base64url-encoded"},
      {"slash", "L3c/", "path parameter must be base64url-encoded"},
      {"not utf-8", b64("/w/\xff"), "path parameter must decode to UTF-8"},
      {"blank", b64("   "), "path parameter decodes to an invalid path"},
      {"nul", b64(std::string("/w\0x", 4)), "path parameter decodes to an invalid path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tq::training_api::decode_path_param(c.segment);
    // Path and error share one string column, so a case that fails where it should succeed shows
    // its error text in the mismatch.
    EXPECT_EQ(got ? got->string() : got.error(), c.want);
  }
}

class Roots : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first because registered_roots answers with links resolved; a temp folder that
    // itself sits behind a link would otherwise never equal the expected paths.
    base_ = fs::canonical(dir_.path());
    home_ = base_ / "home";
    env_.set("HOME", home_.string()).set("XDG_DATA_HOME", (base_ / "data").string());
    // Two workloads differ only in having a card: carded is expected among the roots without any
    // thread naming it, while bare must stay out.
    fs::create_directories(home_ / ".tarnquiver/workloads/carded");
    fs::create_directories(home_ / ".tarnquiver/workloads/bare/sub");
    // The card names a source file that lies outside every root, which is what confine_source is
    // later asked to allow for this workload alone.
    write_file(home_ / ".tarnquiver/workloads/carded/workload-card.json",
               tq::json::write(Value{{"source_path", (base_ / "elsewhere/data.csv").string()}}));
    write_file(home_ / ".tarnquiver/desktop-api.json", "{}");
    write_file(base_ / "elsewhere/data.csv", "a,b\n");
    write_file(base_ / "W/remote-training/p1/run.json", "{}");
    write_file(base_ / "outside/run.json", "{}");
    fs::create_symlink(base_ / "outside", base_ / "W/link");
    // A root the user chose may be a link they made; a workload found by listing may not.
    fs::create_directories(base_ / "chosen-real");
    fs::create_directory_symlink(base_ / "chosen-real", base_ / "chosen");
    fs::create_directories(base_ / "linked-workload");
    write_file(base_ / "linked-workload/workload-card.json", "{}");
    fs::create_directory_symlink(base_ / "linked-workload", home_ / ".tarnquiver/workloads/linked");
    db_ = tq::Db::open(base_ / "app").value();
    // Of these five thread roots only W and chosen survive. HOME, the .tarnquiver folder and the
    // relative path are saved just the same, so their absence later shows that a saved thread is
    // not enough to make a root.
    for (const fs::path& root :
         {base_ / "W", home_, home_ / ".tarnquiver", fs::path("relative/root"), base_ / "chosen"}) {
      ASSERT_TRUE(db_->save_training_thread(root.string(), "t", root.string(), "{}", "{}", "active"));
    }
  }

  tq::testing::TempDir dir_;
  tq::testing::ScopedEnv env_;
  fs::path base_, home_;
  // Members are destroyed in reverse order, so the database handle is released before dir_, which
  // holds its files.
  std::shared_ptr<tq::Db> db_;
};

TEST_F(Roots, AgentPathsMustLieInARegisteredRoot) {
  const auto roots = tq::training_roots::registered_roots(db_.get());
  // The comparison covers order as well as content. The chosen link appears as its target
  // chosen-real, and the linked workload is missing although its target has a card.
  EXPECT_EQ(roots,
            (std::vector<fs::path>{base_ / "W", base_ / "chosen-real", home_ / ".tarnquiver/workloads/carded"}));
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  // Most refused files really exist, so absence is not what refuses them. W/link/run.json sits
  // under W by its text but resolves into outside, and W/../outside/run.json leaves W once the
  // dots are resolved, whereas a path that goes up and comes back inside is accepted.
  const Case cases[] = {
      {"in a thread root", (base_ / "W/remote-training/p1/run.json").string(), true},
      {"the root itself", (base_ / "W").string(), true},
      {"a carded workload", (home_ / ".tarnquiver/workloads/carded/workload-card.json").string(), true},
      {"a workload without its card", (home_ / ".tarnquiver/workloads/bare/sub").string(), false},
      {"unregistered", (base_ / "outside/run.json").string(), false},
      {"through a link", (base_ / "W/link/run.json").string(), false},
      {"up and back inside", (base_ / "W/remote-training/../remote-training/p1/run.json").string(), true},
      {"up and out", (base_ / "W/../outside/run.json").string(), false},
      {"relative", "W/remote-training/p1/run.json", false},
      {"leading dash", "-x", false},
      {"the tool's own folder", (home_ / ".tarnquiver/desktop-api.json").string(), false},
      {"under a HOME thread root", (base_ / "home").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tq::training_roots::confine(c.path, roots);
    EXPECT_EQ(got.has_value(), c.allowed);
    // One text serves each refusal here, whether the path is relative, linked away or simply
    // unregistered.
    if (!got) EXPECT_EQ(got.error(), "The path is not inside a registered training workload.");
  }
  const fs::path carded = home_ / ".tarnquiver/workloads/carded";
  // A source may lie outside the roots only if the card of the workload in question names it. The
  // same data file is refused for W, which has no card, and another outside file is refused even
  // for carded.
  EXPECT_TRUE(tq::training_roots::confine_source((base_ / "elsewhere/data.csv").string(), carded, roots));
  EXPECT_FALSE(tq::training_roots::confine_source((base_ / "outside/run.json").string(), carded, roots));
  EXPECT_FALSE(tq::training_roots::confine_source((base_ / "elsewhere/data.csv").string(), base_ / "W", roots));
}

// An agent with the token over HTTP and MCP, the training service stand-in on loopback.
class AgentTraining : public tq::testing::TrainingService {
 protected:
  void SetUp() override {
    TrainingService::SetUp();
    // Built here rather than with the fixture, so that the server starts after the base class has
    // finished its own setup.
    server_.emplace();
    // Registers the workload as a thread root. Without this row its routes would answer like those
    // of the stray folder further down.
    ASSERT_TRUE(server_->db()->save_training_thread("t1", "Tickets", (root_ / "workload").string(), "{}", "{}",
                                                    "active"));
  }
  std::string workload_segment() const { return b64((root_ / "workload").string()); }
  tq::http_client::Response post(const std::string& path, const Value& body) { return server_->post(path, body); }
  // Returns the whole JSON-RPC envelope, so a caller looks under result.structuredContent for an
  // answer and under error.message for a refusal.
  Value mcp(const std::string& tool, const Value& arguments) {
    auto reply = server_->post("/mcp", Value{{"jsonrpc", "2.0"},
                                              {"id", 1},
                                              {"method", "tools/call"},
                                              {"params", {{"name", tool}, {"arguments", arguments}}}});
    return tq::json::parse(reply.body).value();
  }
  void approve(const rt::RemoteTrainingPlan& plan) { approve_agent_start(*server_->db(), plan, root_ / "lineage"); }

  std::optional<tq::testing::ApiServer> server_;
};

TEST_F(AgentTraining, StartPollAndReadTheOutcomeOnceApproved) {
  const auto plan = write_plan();
  const Value start_body{{"plan_path", plan.plan_path}, {"confirm_upload", true}, {"confirm_spend", true}};
  auto refused = post("/v1/training/runs", start_body);
  // Both confirm flags are already true in the body, so this shows that the caller's own
  // confirmation does not replace an approval.
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Approve plan " + plan.plan_id), std::string::npos) << refused.body;

  approve(plan);
  auto started = post("/v1/training/runs", start_body);
  ASSERT_EQ(started.status, 200) << started.body;
  const Value run = tq::json::parse(started.body).value()["run"];
  // The reply leaves the token out while the receipt on disk keeps it; it is read from there to
  // search the poll replies for it.
  EXPECT_FALSE(run.contains("run_token"));
  const std::string receipt = run["run_manifest_path"];
  const std::string token = tq::json::parse(tq::testing::read_file(receipt)).value()["run_token"];

  // A second approval does not let a plan with a receipt start again.
  approve(plan);
  auto again = post("/v1/training/runs", start_body);
  EXPECT_EQ(again.status, 400);
  // The text is checked because a missing approval gives status 400 too; only the wording shows
  // that the receipt caused this refusal.
  EXPECT_NE(again.body.find("already has a remote run"), std::string::npos) << again.body;

  Value polled;
  // Polls until a reply carries the lineage object, at most five times. If the run has not been
  // recorded by then, the assertion after the loop stops the test.
  for (int i = 0; i < 5 && !(polled.is_object() && polled["lineage"].is_object()); ++i) {
    auto reply = post("/v1/training/runs/" + b64(receipt) + "/poll", Value::object());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.find(token), std::string::npos);
    polled = tq::json::parse(reply.body).value();
  }
  ASSERT_EQ(polled["lineage"]["appended"], true) << polled;

  const std::string workload = "/v1/training/workloads/" + workload_segment();
  // The poll has put the run in the index but written no outcome, so the route can name the run
  // and still has nothing to return.
  EXPECT_EQ(server_->get(workload + "/outcome").body,
            "Run " + run["run_id"].get<std::string>() + " has no outcome.json yet. Summarize the training outcome first.");
  ASSERT_TRUE(tq::training_outcome::summarize_outcome(receipt));
  // An empty run_id behaves like none at all and selects the latest run, which here is the only
  // one.
  for (const std::string& query : std::vector<std::string>{"", "?run_id=", "?run_id=" + run["run_id"].get<std::string>()}) {
    SCOPED_TRACE(query);
    const Value outcome = server_->json_of(server_->get(workload + "/outcome" + query));
    EXPECT_EQ(outcome["outcome"]["accuracy"], 0.91);
    EXPECT_EQ(outcome["outcome"]["promoted"], true);
  }
  const Value runs = server_->json_of(server_->get(workload + "/runs"));
  EXPECT_EQ(runs["runs_total"], 1);
  EXPECT_EQ(runs["runs"][0]["outcome_exists"], true);
  EXPECT_EQ(runs["runs"][0]["status"], "completed");

  const Value tool = mcp("training_outcome", {{"artifact_root", (root_ / "workload").string()}});
  EXPECT_EQ(tool["result"]["structuredContent"]["run_id"], run["run_id"]) << tool;
}

TEST_F(AgentTraining, PathsOutsideTheRegisteredRootsAreRefused) {
  const auto plan = write_plan();
  // The folder is created so that it exists: a refusal then comes from its not being registered.
  const fs::path stray = root_ / "stray";
  fs::create_directories(stray);
  const std::string outside = "The path is not inside a registered training workload.";
  struct Case {
    const char* name;
    tq::http_client::Response reply;
    unsigned status;
    std::string body;
  };
  // The requests are sent while this array is being filled, in the order written, and the loop
  // below only compares stored replies. The stray receipt, plan and manifest are never created,
  // yet the answer is still the one about registered workloads.
  const Case cases[] = {
      {"runs of a stray folder", server_->get("/v1/training/workloads/" + b64(stray.string()) + "/runs"), 400, outside},
      {"standard base64", server_->get("/v1/training/workloads/L3c+/runs"), 400,
       "path parameter must be base64url-encoded"},
      {"runs before any recording", server_->get("/v1/training/workloads/" + workload_segment() + "/runs"), 400,
       "No runs-index.json under " + (root_ / "workload").string() + ". Run and summarize a training run first."},
      {"poll of a stray receipt", post("/v1/training/runs/" + b64((stray / "run.json").string()) + "/poll", Value::object()),
       400, outside},
      {"start of a stray plan",
       post("/v1/training/runs", {{"plan_path", (stray / "plan.json").string()}, {"confirm_upload", true}, {"confirm_spend", true}}),
       400, outside},
      {"compile outside", post("/v1/training/compile", {{"artifact_root", stray.string()}, {"source_path", "/etc/passwd"}}),
       400, outside},
      {"prepare a stray manifest",
       post("/v1/training/prepare-remote",
            {{"manifest_path", (stray / "m.json").string()}, {"model_profile", "tarnquiver/auto"}, {"maximum_spend_usd", 5}}),
       400, outside},
      {"duplicate run_id", server_->get("/v1/training/workloads/" + workload_segment() + "/outcome?run_id=a&run_id=b"), 400,
       "Failed to deserialize query string: duplicate field `run_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status);
    EXPECT_EQ(c.reply.body, c.body);
  }
  Value tool = mcp("training_runs", {{"artifact_root", stray.string()}});
  EXPECT_EQ(tool["error"]["message"], outside) << tool;
  EXPECT_EQ(mcp("training_chain", {{"artifact_root", stray.string()}})["error"]["message"], outside);
  EXPECT_EQ(server_->get("/v1/training/workloads/" + b64(stray.string()) + "/chain").body, outside);
  // An absent argument is reported by name, ahead of any check on where the folder lies.
  EXPECT_EQ(mcp("training_runs", Value::object())["error"]["message"], "artifact_root is required");
}

TEST_F(AgentTraining, AMissingRootReadsTheSameOverHttpAndMcp) {
  const std::string missing = (root_ / "missing").string();
  // The folder is not inside the registered workload either, but for these four tools its absence
  // is what gets reported, not the registration.
  for (const std::string tool : {"runs", "outcome", "target_backlog", "chain"}) {
    SCOPED_TRACE(tool);
    const std::string want = tool == "chain" ? "artifact_root is not an existing directory"
                                             : "artifact_root is not an existing directory: " + missing;
    // The tool and its route differ in name only for the backlog: training_target_backlog over MCP
    // is /backlog over HTTP.
    const std::string route = tool == "target_backlog" ? "backlog" : tool;
    auto reply = server_->get("/v1/training/workloads/" + b64(missing) + "/" + route);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, want);
    EXPECT_EQ(mcp("training_" + tool, {{"artifact_root", missing}})["error"]["message"], want);
  }
}

}  // namespace
