#pragma once
// A running local server whose warm slot is served by the stand-in model server in its recording
// form: every chat completion request it gets is kept, and its answer and usage are made from
// that request alone, so a stored row shows what its request held. The real conversation runtime
// runs the turns.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/benchmark_slot.h"
#include "server/runtime_slot_fixture.h"
#include "support/checked.h"

namespace tq::testing {

class StandaloneTurnsFixture : public RuntimeSlotFixture {
 protected:
  // Starts the runtime and warms one slot whose stand-in records and echoes; `config` adds keys
  // of the stand-in's fake-server.json ("answer", "stall_on").
  std::uint32_t warm_recording_slot(const std::string& model_id, json::Value config = json::Value::object(),
                                    float size_gb = 4.0f) {
    use_bundled_runtime();
    server_.app()->manage<agent_ops::BenchRuns>(std::make_shared<agent_ops::BenchRuns>());
    record_ = tmp_.path() / (model_id + ".requests.jsonl");
    config["echo"] = true;
    config["record"] = record_.string();
    add_model(model_id, size_gb, json::write(config));
    return warm_slot(model_id);
  }

  // The chat completion requests the slot's model server got, in order.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::parse(line)) out.push_back(std::move(*v));
    }
    return out;
  }

  // Each request as its roles and its user messages' texts.
  struct Sent {
    std::vector<std::string> roles;
    std::vector<std::string> user_texts;
  };
  std::vector<Sent> sent() const {
    std::vector<Sent> out;
    for (const auto& r : requests()) {
      Sent s;
      for (const auto& m : member(r, "messages")) {
        s.roles.push_back(m.is_object() ? m.value("role", std::string()) : m.dump());
        if (s.roles.back() != "user") continue;
        const json::Value& content = member(m, "content");
        s.user_texts.push_back(content.is_string() ? content.get<std::string>() : content.dump());
      }
      out.push_back(std::move(s));
    }
    return out;
  }

  // Every request was one system message and one user message with exactly the prompt given for
  // it, in order.
  void expect_standalone_turns(const std::vector<std::string>& prompts) const {
    const auto got = sent();
    ASSERT_EQ(got.size(), prompts.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_EQ(got[i].roles, (std::vector<std::string>{"system", "user"}));
      EXPECT_EQ(got[i].user_texts, std::vector<std::string>{prompts[i]});
    }
  }

  // Waits, generously, until the model server has been asked `count` times.
  bool wait_for_requests(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (requests().size() < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The benchmark-run slot's holder as the HTTP API shows it; null when free.
  json::Value active_run() { return server_.json_of(server_.get("/api/fusion/run-active"))["active"]; }

  std::filesystem::path record_;
};

}  // namespace tq::testing
