#pragma once
// A running local server whose warm slot is served by the stand-in model server, with the real
// conversation runtime of resources/tarnquiver-cli started by the real command-line tool.
#include <signal.h>

#include <gtest/gtest.h>

#include "app/plugs.h"
#include "chat/local_slots.h"
#include "models/residency_commands.h"
#include "models/residency_fixture.h"
#include "server/api_server.h"
#include "support/helper_env.h"

namespace tq::testing {

class RuntimeSlotFixture : public ResidencyFixture {
 protected:
  void TearDown() override {
    if (residency_) residency_->shutdown();
    // The runtime outlives its start command; stop the one this test started.
    auto state = json::parse(read_file(home_.home() / ".tarnquiver/runtime/conversation/runtime.json"));
    if (state && state->contains("pid")) ::kill((*state)["pid"].get<pid_t>(), SIGTERM);
  }

  // The runtime is handed this server's address and token for its tool calls.
  void use_bundled_runtime() {
    home_.env()
        .set("TARNQUIVER_BIN", std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js")
        .set("TARNQUIVER_SERVER_PORT", std::to_string(server_.port()))
        .unset("TARNQUIVER_API_KEY");
    ASSERT_TRUE(server_.db()->setting_set("server_token", kApiToken));
  }

  // Adds, assigns and warms a slot for `model_id` over the residency routes; 0 when it never ran.
  std::uint32_t warm_slot(const std::string& model_id) {
    residency_ = std::make_shared<residency::Residency>(8.0f, options());
    residency_->attach(residency::app_host(server_.app()));
    server_.app()->manage<residency::Residency>(residency_);
    server_.app()->manage<chat::LocalSlots>(setup::residency_slots(residency_));
    const std::uint32_t slot_id = server_.json_of(server_.post("/api/residency/slots", json::Value::object()))["slot_id"];
    server_.json_of(server_.post("/api/residency/assign", {{"slot_id", slot_id}, {"model_id", model_id}}));
    server_.json_of(server_.post("/api/residency/warm", {{"slot_id", slot_id}}));
    return wait_state(*residency_, slot_id, residency::SlotState::Running) ? slot_id : 0;
  }

  ToolHome home_;
  ApiServer server_;
  std::shared_ptr<residency::Residency> residency_;
};

}  // namespace tq::testing
