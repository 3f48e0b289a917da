#pragma once

// Drives calls through the shell the way a page does, without a window.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "shell/dispatcher.h"
#include "platform/shell_headless.h"

namespace tq::testing {

struct Harness {
  std::shared_ptr<shell::RecordingPage> page = std::make_shared<shell::RecordingPage>();
  std::shared_ptr<shell::App> app;
  std::atomic<std::uint64_t> next_id{1};

  explicit Harness(const dispatcher::Registry* registry, shell::AppOptions options = {}) {
    if (!options.commands) {
      options.commands = [registry](shell::Call&& call) { return registry->dispatch(std::move(call)); };
    }
    app = shell::App::create(std::make_unique<shell::HeadlessBackend>(
                                 shell::HeadlessBackend::Options{.handle_signals = false}),
                             std::move(options));
  }

  // Sends a call as the page would and returns its id.
  std::uint64_t call(std::string name, std::variant<json::Value, std::string> payload,
                     std::shared_ptr<shell::RecordingPage> from = nullptr) {
    if (!from) from = page;
    std::uint64_t id = next_id++;
    shell::Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.page = from;
    c.app = app;
    c.reply = shell::Reply(from, id);
    app->invoke(std::move(c));
    return id;
  }

  // The reply to a call: {ok, json}; a failed wait reads as an error naming the call.
  std::pair<bool, std::string> reply(std::uint64_t id, std::shared_ptr<shell::RecordingPage> from = nullptr) {
    auto r = (from ? from : page)->wait_reply(id);
    if (!r) return {false, "no reply to call " + std::to_string(id)};
    return {r->ok, r->json};
  }
};

inline std::string json_string(std::string_view message) { return json::write(json::Value(std::string(message))); }

}  // namespace tq::testing
