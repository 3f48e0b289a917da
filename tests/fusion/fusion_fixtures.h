// Pieces the Fusion run tests share: an application with a store and the benchmark-run slot,
// warm slots played by a fixed list, turns played by a script, and a recording channel.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/benchmark_slot.h"
#include "chat/local_slots.h"
#include "fusion/benchmark_turns.h"
#include "fusion/fusion_events.h"
#include "fusion/fusion_run.h"
#include "platform/shell_headless.h"
#include "runtime/runtime_fixtures.h"
#include "store/db.h"
#include "support/checked.h"
#include "support/gate.h"

namespace tq::testing {

inline chat::LocalSlot fusion_slot(std::uint32_t id, std::string model_id, double mem_gb = 4.0,
                                   std::string state = "running") {
  chat::LocalSlot s;
  s.id = id;
  s.model_id = model_id;
  s.model_path = "/models/" + model_id;
  s.state = std::move(state);
  s.port = static_cast<std::uint16_t>(9100 + id);
  s.mem_gb = mem_gb;
  return s;
}

// One scripted turn: which route, for which session and turn, and with which slot or model.
struct TurnCall {
  std::string route;
  std::string session_id;
  std::string turn_id;
  std::string prompt;
  std::string target;  // the slot id on the local route, the model on the gateway route
};

// Answers every turn with `answer` unless `script` says otherwise.
class ScriptedTurns final : public fusion::BenchmarkTurns {
 public:
  using Script = std::function<Result<chat::BenchmarkChatResult>(const TurnCall&, std::size_t index)>;
  Script script;

  static chat::BenchmarkChatResult answer(const TurnCall& call, std::string content = "Local slots are warm.") {
    chat::BenchmarkChatResult r;
    r.capture_run_id = call.turn_id;
    r.content = std::move(content);
    r.status = "ok";
    r.elapsed_ms = 42;
    r.tool_calls = 2;
    r.prompt_tokens = 120;
    r.completion_tokens = 30;
    r.reasoning_tokens = 7;
    r.context_tokens_before = 900;
    return r;
  }

  Result<chat::BenchmarkChatResult> local(std::string_view session_id, std::string_view turn_id,
                                          std::string_view prompt, std::uint32_t slot_id) override {
    return take({"local", std::string(session_id), std::string(turn_id), std::string(prompt), std::to_string(slot_id)});
  }
  Result<chat::BenchmarkChatResult> gateway(std::string_view session_id, std::string_view turn_id,
                                            std::string_view prompt, std::string_view model) override {
    return take({"gateway", std::string(session_id), std::string(turn_id), std::string(prompt), std::string(model)});
  }
  std::vector<TurnCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  Result<chat::BenchmarkChatResult> take(TurnCall call) {
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = calls_.size();
      calls_.push_back(call);
    }
    if (script) return script(call, index);
    return answer(call);
  }
  mutable std::mutex mutex_;  // guards calls_
  std::vector<TurnCall> calls_;
};

// A latch a scripted turn waits on, so a test can hold a run open, and that says when the turn
// has come to it.
class TurnGate {
 public:
  void open() { opened_.open(); }
  void wait() { opened_.wait(std::chrono::hours(1)); }
  void mark_entered() { entered_.open(); }
  bool wait_entered(std::chrono::seconds timeout = std::chrono::seconds(20)) { return entered_.wait(timeout); }

 private:
  Gate opened_, entered_;
};

struct FusionApp : AppWithStore {
  std::shared_ptr<agent_ops::BenchRuns> runs = std::make_shared<agent_ops::BenchRuns>();
  std::shared_ptr<ScriptedTurns> turns = std::make_shared<ScriptedTurns>();
  std::shared_ptr<shell::RecordingPage> page = std::make_shared<shell::RecordingPage>();
  std::vector<chat::LocalSlot> slots;
  bool signed_in = false;

  FusionApp() { app->manage<agent_ops::BenchRuns>(runs); }

  fusion::RunContext ctx() {
    auto c = fusion::run_context(app);
    c.slots = std::make_shared<chat::FixedSlots>(slots);
    c.turns = turns;
    c.signed_in = [this] { return signed_in; };
    c.now_ms = [] { return std::int64_t{1700000000123}; };
    return c;
  }
  shell::Channel channel() { return shell::Channel(page, 7); }
  std::vector<json::Value> events() const {
    std::vector<json::Value> out;
    for (const auto& r : page->channel_records()) out.push_back(json::parse(r.json).value());
    return out;
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.is_object() ? e.value("type", std::string("(no type)")) : json::write(e));
    return out;
  }
  std::vector<db::FusionBenchmarkRow> stored() {
    auto rows = db->list_fusion_benchmarks(500);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? std::vector<db::FusionBenchmarkRow>(rows->rbegin(), rows->rend()) : std::vector<db::FusionBenchmarkRow>{};
  }
  // Every later insert into the benchmark table fails with the store's own message.
  void refuse_writes() {
    auto [lock, conn] = db->conn();
    ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse_fusion BEFORE INSERT ON fusion_benchmarks "
                          "BEGIN SELECT RAISE(ABORT, 'store refuses writes'); END"));
  }
};

}  // namespace tq::testing
