// The status and residency routes over a real Residency whose model servers are a small
// loopback stand-in started as the model-server program.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "models/models.h"
#include "models/residency.h"
#include "models/residency_commands.h"
#include "server/api_server.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace tq::server {
namespace {

using namespace std::chrono_literals;
using tq::testing::ApiServer;

// Serves GET /v1/models on the --port it is given, like a model server that is ready at once.
constexpr const char* kModelServer = R"(
const port = Number(process.argv[process.argv.indexOf('--port') + 1]);
require('node:http').createServer((req, res) => {
  res.setHeader('content-type', 'application/json');
  res.end(JSON.stringify({ data: [] }));
}).listen(port, '127.0.0.1');
)";

// Runs the routes against a Residency that launches real processes, with the machine's memory, the
// runtime check and the model server replaced. Slots are driven through HTTP and their state is
// read back the same way.
class ResidencyRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto models = dir_.path() / "models";
    // Two models are needed so that a running slot can be given a different one. The `config.json`
    // is what makes each directory count as downloaded.
    for (const char* id : {"alpha", "beta"}) {
      std::filesystem::create_directories(models / id);
      std::ofstream(models / id / "config.json") << "{}";
    }
    const auto program = dir_.path() / "model-server";
    // The first line names the Node binary, so the script can be launched like any program once it
    // is made executable. The temporary stream closes at the end of the statement, so the file is
    // complete before anything starts it.
    std::ofstream(program) << "#!" << TQ_NODE << "\n" << kModelServer;
    ::chmod(program.c_str(), 0755);
    env_.set("HOME", (dir_.path() / "home").string())
        .set("TARNQUIVER_MODEL_HOME", models.string())
        .set("TARNQUIVER_MLX_VLM_SERVER", program.string());

    server_.emplace();
    residency::Options options;
    // The first port is found at run time, so the model servers do not collide with something
    // already listening on a fixed one.
    options.first_port = testing::free_port_run(10);
    // Fixed answers for memory and runtime keep the outcome from depending on the machine that
    // runs the tests.
    options.available_memory_gb = [] { return 1000.0f; };
    options.runtime_status = [] { return models::MlxRuntimeStatus{.available = true}; };
    options.ready = residency::ReadyOptions{.deadline = 20s, .interval = 50ms, .probe_timeout = 1s};
    slots_ = std::make_shared<residency::Residency>(100.0f, options);
    // The Residency is attached to the app before it is handed over, so the routes do not find one
    // that lacks its host.
    slots_->attach(residency::app_host(server_->app()));
    server_->app()->manage<residency::Residency>(slots_);
  }
  void TearDown() override {
    // The Residency is shut down while the app it is attached to still exists; the server is
    // destroyed only afterwards.
    slots_->shutdown();
    server_.reset();
  }

  json::Value residency() { return server_->json_of(server_->get("/api/residency")); }
  json::Value slot(std::uint32_t id) {
    // Each call fetches the view anew, so two calls can see different states. The view is kept in
    // a local because the loop refers into it. An unknown id gives JSON null, which the tests use
    // to recognise a removed slot.
    const json::Value view = residency();
    for (const auto& s : view["slots"]) {
      if (s["id"] == id) return s;
    }
    return nullptr;
  }
  // Asks every 20 ms until the slot has the wanted state. On timeout it returns the last slot seen
  // and does not fail by itself, so the caller must check the state.
  json::Value until_state(std::uint32_t id, const std::string& state) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    json::Value s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = slot(id);
      if (s.is_object() && s["state"] == state) break;
      std::this_thread::sleep_for(20ms);
    }
    return s;
  }
  // Counts over everything recorded since the server started, which is why the tests ask for at
  // least a number and not an exact one.
  std::size_t events_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& [event, payload] : server_->events()) n += event == name;
    return n;
  }

  tq::testing::TempDir dir_;
  tq::testing::EnvVars env_;
  std::optional<ApiServer> server_;
  std::shared_ptr<residency::Residency> slots_;
};

TEST_F(ResidencyRoutes, AddAssignWarmCoolRemove) {
  auto first = server_->json_of(server_->post("/api/residency/slots", json::Value::object()));
  auto second = server_->json_of(server_->post("/v1/residency/slots", json::Value::object()));
  // The expected value takes its id from the answer itself, so this checks the shape: `ok` and
  // `slot_id` and no other key. That the id is a number is checked next.
  EXPECT_EQ(first, (json::Value{{"ok", true}, {"slot_id", first["slot_id"]}}));
  ASSERT_TRUE(first["slot_id"].is_number_unsigned());
  EXPECT_GT(second["slot_id"].get<std::uint32_t>(), first["slot_id"].get<std::uint32_t>());
  const std::uint32_t id = first["slot_id"];
  EXPECT_EQ(slot(id)["state"], "stopped");
  EXPECT_TRUE(slot(id)["model_id"].is_null());
  EXPECT_GE(events_named("residency-changed"), 2u);
  // A status change goes out once the status it carries is known, which may come after the answer.
  EXPECT_TRUE(tq::testing::wait_until([&] { return events_named("status-changed") >= 2u; }, std::chrono::seconds(10)))
      << events_named("status-changed");

  auto body = server_->get("/v1/residency").body;
  EXPECT_EQ(body, server_->get("/api/residency").body);
  // The raw text is searched because key order is part of the check: `id` opens a slot and
  // `thinking` closes one.
  EXPECT_TRUE(body.starts_with(R"({"slots":[{"id":)")) << body;
  EXPECT_NE(body.find(R"("thinking":false})"), std::string::npos) << body;

  EXPECT_EQ(server_->post("/api/residency/assign", json::Value{{"slot_id", id}, {"model_id", "alpha"}}).body,
            R"({"ok":true,"slot_id":)" + std::to_string(id) + "}");
  // Warming answers before the model server is ready, so the state in the answer is `loading` and
  // the test has to poll for `running`.
  auto warm = server_->post("/v1/residency/warm", json::Value{{"slot_id", id}});
  EXPECT_EQ(warm.body, R"({"ok":true,"slot_id":)" + std::to_string(id) + R"(,"state":"loading"})");
  json::Value running = until_state(id, "running");
  ASSERT_EQ(running["state"], "running") << running;
  // Kept to compare after the second warm: an unchanged port shows that the slot still has the
  // same server.
  const auto port = running["port"];

  // Already running: the same answer and no second server.
  auto again = server_->post("/api/residency/warm", json::Value{{"slot_id", id}});
  // The repeated answer is identical, so it says `loading` although the slot is already running.
  // The true state comes from the view.
  EXPECT_EQ(again.body, warm.body);
  EXPECT_EQ(slot(id)["port"], port);
  EXPECT_EQ(slot(id)["state"], "running");

  // The status carries the same residency view and counts the running slot.
  json::Value status = server_->json_of(server_->get("/v1/status"));
  // The two views come from separate requests. They can be compared because the slot has settled
  // and nothing changes between them.
  EXPECT_EQ(status["residency"], residency());
  EXPECT_EQ(status["connected"], true);
  std::vector<std::string> keys;
  const auto ordered = json::Ordered::parse(server_->get("/api/status").body);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connected", "local_base_url", "machine", "metrics", "residency", "services"}));

  // Reassigning a running slot stops it; it must be warmed again.
  EXPECT_EQ(server_->post("/api/residency/assign", json::Value{{"slot_id", id}, {"model_id", "beta"}}).status, 200);
  EXPECT_EQ(slot(id)["state"], "stopped");
  EXPECT_EQ(slot(id)["model_id"], "beta");

  EXPECT_EQ(server_->post("/api/residency/warm", json::Value{{"slot_id", id}}).status, 200);
  EXPECT_EQ(until_state(id, "running")["state"], "running");
  EXPECT_EQ(server_->post("/api/residency/cool", json::Value{{"slot_id", id}}).body,
            R"({"ok":true,"slot_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(slot(id)["state"], "stopped");
  EXPECT_EQ(server_->post("/v1/residency/remove", json::Value{{"slot_id", id}}).status, 200);
  EXPECT_TRUE(slot(id).is_null());
}

TEST_F(ResidencyRoutes, RefusalsAndBadBodies) {
  // The one real slot never gets a model in this test. The refused assign of `not-downloaded` must
  // leave it empty, or the later warm would not answer that no model is assigned.
  const std::uint32_t id = server_->json_of(server_->post("/api/residency/slots", json::Value::object()))["slot_id"];
  // Two kinds of refusal are told apart: 400 when the body reads well but the request cannot be
  // met, and 422 when a field is missing or does not fit. 4294967296 is one more than a 32-bit
  // unsigned id can hold, so it fails in the reader, whereas 999 reads well and is simply unknown.
  struct Case {
    std::string path;
    json::Value body;
    int status;
    std::string want;  // a trailing "*" matches the rest
  } cases[] = {
      {"/api/residency/assign", {{"slot_id", 999}, {"model_id", "alpha"}}, 400, "slot not found: 999"},
      {"/api/residency/assign", {{"slot_id", id}, {"model_id", "not-downloaded"}}, 400, "model not found: not-downloaded"},
      {"/api/residency/assign", {{"slot_id", id}}, 422,
       "Failed to deserialize the JSON body into the target type: missing field `model_id`"},
      {"/api/residency/warm", {{"slot_id", id}}, 400, "slot has no model assigned"},
      {"/api/residency/warm", {{"slot_id", 999}}, 400, "slot not found: 999"},
      {"/api/residency/warm", {{"slot_id", -1}}, 422, "Failed to deserialize the JSON body into the target type: *"},
      {"/api/residency/warm", {{"slot_id", "1"}}, 422, "Failed to deserialize the JSON body into the target type: *"},
      {"/api/residency/warm", {{"slot_id", 4294967296}}, 422, "Failed to deserialize the JSON body into the target type: *"},
      // Unknown slots are ignored by cool and remove; an extra key is ignored by the reader.
      {"/api/residency/cool", {{"slot_id", 999}, {"extra", true}}, 200, R"({"ok":true,"slot_id":999})"},
      {"/v1/residency/remove", {{"slot_id", 999}}, 200, R"({"ok":true,"slot_id":999})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    auto response = server_->post(c.path, c.body);
    EXPECT_EQ(response.status, c.status);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(response.body.starts_with(c.want.substr(0, c.want.size() - 1))) << response.body;
    } else {
      EXPECT_EQ(response.body, c.want);
    }
  }
  // After all the refusals the slot must be as it was created, so none of them was applied in
  // part.
  EXPECT_EQ(slot(id)["state"], "stopped");
  EXPECT_TRUE(slot(id)["model_id"].is_null());
}

// No Residency is handed to the app here. The view must still be present with an empty list of
// slots, so a client can read it without a special case.
TEST(StatusRoute, WithoutResidencyOrServicesIsNotConnected) {
  tq::testing::TempDir dir;
  tq::testing::EnvVars env;
  env.set("HOME", (dir.path() / "home").string());
  ApiServer server;
  json::Value status = server.json_of(server.get("/api/status"));
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["residency"]["slots"], json::Value::array());
}

}  // namespace
}  // namespace tq::server
