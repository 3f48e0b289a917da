// Turns on a slot whose model accepts and never answers, over the three roads an agent has (the
// /v1 turn stream, the chat completion route and the MCP tool), with the real command-line tool
// and conversation runtime: the flood holds no thread, the turns beyond the slot's places wait in
// order (none is turned away), listings, the run list, cancels and a burst on a working slot all
// answer meanwhile, and callers that leave take their turns with them.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/plugs.h"
#include "chat/local_slots.h"
#include "chat/turn_places.h"
#include "core/tasks.h"
#include "server/runtime_slot_fixture.h"
#include "support/wait_until.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request on a socket of its own, read later: hundreds of callers need no thread each.
class Caller {
 public:
  Caller(std::uint16_t port, const std::string& request) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  Caller(Caller&& other) noexcept : fd_(std::exchange(other.fd_, -1)), got_(std::move(other.got_)) {}
  ~Caller() { leave(); }
  // Hangs up, as a caller that gives up does.
  void leave() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // What has arrived so far, after waiting up to `wait` for more.
  const std::string& read(std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd_, POLLIN, 0};
    while (fd_ >= 0 && ::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
      wait = 0ms;
    }
    return got_;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

std::string request(const std::string& path, const json::Value& body) {
  const std::string text = json::write(body);
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     path, testing::kApiToken, text.size(), text);
}

// The process as the issue counts it: its threads, its open descriptors, and how many blocking
// workers run a job.
struct Figures {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  std::size_t busy_workers = 0;
};
Figures figures() {
  Figures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) f.threads = std::stoul(line.substr(8));
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(dir)) f.descriptors += e->d_name[0] != '.';
    ::closedir(dir);
  }
  f.busy_workers = tasks::Runtime::global().blocking_busy();
  return f;
}

class TurnFlood : public testing::RuntimeSlotFixture {
 protected:
  // Warms one slot for each model over the residency routes; their ids, in order.
  std::vector<std::uint32_t> warm_slots(const std::vector<std::string>& models) {
    residency_ = std::make_shared<residency::Residency>(16.0f, options());
    residency_->attach(residency::app_host(server_.app()));
    server_.app()->manage<residency::Residency>(residency_);
    server_.app()->manage<chat::LocalSlots>(setup::residency_slots(residency_));
    std::vector<std::uint32_t> ids;
    for (const auto& model : models) {
      const std::uint32_t id = server_.json_of(server_.post("/api/residency/slots", json::Value::object()))["slot_id"];
      server_.json_of(server_.post("/api/residency/assign", {{"slot_id", id}, {"model_id", model}}));
      server_.json_of(server_.post("/api/residency/warm", {{"slot_id", id}}));
      ids.push_back(id);
    }
    for (auto id : ids) EXPECT_TRUE(wait_state(*residency_, id, residency::SlotState::Running)) << id;
    return ids;
  }

  // One call, timed, with its status line and the start of its body.
  template <class Call>
  std::string timed(const char* what, Call call) {
    const auto asked = Clock::now();
    const http_client::Response r = call();
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    std::cout << fmt::format("  {}: {} in {:.3f} s: {}\n", what, r.status, took, r.body.substr(0, 120));
    return std::to_string(r.status) + " " + r.body;
  }
};

TEST_F(TurnFlood, AModelThatNeverAnswersHoldsNoThreadAndLeavesTheServerFree) {
  use_bundled_runtime();
  const fs::path record = tmp_.path() / "hung.requests.jsonl";
  add_model("hung-4bit", 4.0f, json::write(json::Value{{"stall_on", "hold on"}, {"record", record.string()}}));
  add_model("live-4bit", 4.0f);
  const auto slots = warm_slots({"hung-4bit", "live-4bit"});
  ASSERT_EQ(slots.size(), 2u);
  const std::uint32_t hung = slots[0], live = slots[1];
  // The runtime starts once, as a first turn would.
  ASSERT_EQ(server_.post("/api/chat/completion", {{"slot_id", live}, {"prompt", "hello"}}).status, 200u);
  auto held_by_model = [&] {
    std::ifstream in(record);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };

  const Figures before = figures();
  constexpr int kTurns = 300;
  std::vector<Caller> callers;
  std::vector<std::string> run_ids;
  for (int i = 0; i < kTurns; ++i) {
    const std::string run_id = fmt::format("flood-{}", i), session = fmt::format("flood-session-{}", i);
    const std::string prompt = fmt::format("hold on {} ", i);
    std::string sent;
    switch (i % 3) {
      case 0:
        sent = request("/v1/conversations/" + session + "/turns",
                       {{"slotId", hung}, {"text", prompt}, {"runId", run_id}});
        break;
      case 1:
        sent = request("/api/chat/completion",
                       {{"slot_id", hung}, {"prompt", prompt}, {"session_id", session}, {"capture_run_id", run_id}});
        break;
      default: {
        const json::Value arguments = {
            {"slot_id", hung}, {"prompt", prompt}, {"session_id", session}, {"capture_run_id", run_id}};
        const json::Value params = {{"name", "chat_completion"}, {"arguments", arguments}};
        sent = request("/mcp", {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"}, {"params", params}});
      }
    }
    callers.emplace_back(server_.port(), sent);
    run_ids.push_back(run_id);
  }
  // Which turns the model holds, by their prompts' numbers.
  auto held_turns = [&] {
    std::vector<int> held;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("hold on ");
      if (at != std::string::npos) held.push_back(std::atoi(line.c_str() + at + 8));
    }
    return held;
  };
  // The slot's places fill, every one of those turns reaches the model, and the rest wait their
  // turn: nobody is answered, let alone refused.
  ASSERT_TRUE(testing::wait_until([&] { return held_by_model() == chat::kTurnsPerSlot; }, 60s)) << held_by_model();
  ASSERT_TRUE(testing::wait_until([&] { return chat::turns_waiting(hung) == kTurns - chat::kTurnsPerSlot; }, 30s))
      << chat::turns_waiting(hung);
  EXPECT_EQ(chat::turns_running(hung), chat::kTurnsPerSlot);
  // Only the running /v1 turns have begun their streams; nobody has been turned away.
  int answered = 0, turned_away = 0;
  for (auto& caller : callers) {
    answered += !caller.read().empty();
    turned_away += caller.read().find(" is busy") != std::string::npos || caller.read().find("HTTP/1.1 5") == 0;
  }
  EXPECT_LE(answered, static_cast<int>(chat::kTurnsPerSlot));
  EXPECT_EQ(turned_away, 0);

  // While every place is held and the rest wait, the turns hold no blocking worker.
  const Figures during = figures();
  EXPECT_LT(during.busy_workers, 8u);
  std::cout << fmt::format("  before: {} threads, {} descriptors; during: {} threads, {} descriptors, {} busy "
                           "blocking workers ({} waiting; the test's own {} sockets included)\n",
                           before.threads, before.descriptors, during.threads, during.descriptors,
                           during.busy_workers, chat::turns_waiting(hung), kTurns);

  // Unrelated calls answer meanwhile: listings, the run list, a turn on the working slot.
  EXPECT_TRUE(timed("GET /v1/classifiers", [&] { return server_.get("/v1/classifiers"); }).starts_with("200 "));
  EXPECT_TRUE(timed("GET /api/chat/runs", [&] { return server_.get("/api/chat/runs"); }).starts_with("200 "));
  EXPECT_TRUE(timed("a turn on the working slot", [&] {
                return server_.post("/api/chat/completion", {{"slot_id", live}, {"prompt", "hello"}});
              }).starts_with("200 "));
  // The hung slot's places are its own: an honest burst past the working slot's places is served
  // whole, the turns past its places waiting their turn.
  {
    constexpr int kBurst = 200;
    std::vector<Caller> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.emplace_back(server_.port(), request("/api/chat/completion",
                                                 {{"slot_id", live},
                                                  {"prompt", fmt::format("hello {}", i)},
                                                  {"session_id", fmt::format("burst-session-{}", i)}}));
    }
    const auto asked = Clock::now();
    int served = 0;
    std::string refused_example;
    for (auto& caller : burst) {
      for (const auto until = Clock::now() + 180s; caller.read(100ms).find("\r\n\r\n") == std::string::npos &&
                                                   Clock::now() < until;) {
      }
      const bool ok = caller.read().starts_with("HTTP/1.1 200");
      served += ok;
      if (!ok && refused_example.empty()) refused_example = caller.read(500ms);
    }
    std::cout << fmt::format("  {} of {} turns on the working slot served in {:.2f} s while {} hang on slot {}\n",
                             served, kBurst, std::chrono::duration<double>(Clock::now() - asked).count(),
                             chat::turns_running(hung), hung);
    EXPECT_EQ(served, kBurst) << refused_example;
    EXPECT_EQ(chat::turns_running(hung), chat::kTurnsPerSlot);
  }

  // Waiting callers that hang up leave the line at once.
  const std::vector<int> first_held = held_turns();
  auto is_held = [](const std::vector<int>& held, int i) { return std::find(held.begin(), held.end(), i) != held.end(); };
  int left = 0;
  for (int i = kTurns - 1; i >= 0 && left < 100; --i) {
    if (is_held(first_held, i)) continue;
    callers[static_cast<std::size_t>(i)].leave();
    ++left;
  }
  EXPECT_TRUE(testing::wait_until(
      [&] { return chat::turns_waiting(hung) == kTurns - chat::kTurnsPerSlot - static_cast<std::size_t>(left); }, 10s))
      << chat::turns_waiting(hung);
  // A running completion (over HTTP or MCP) whose caller hangs up has its run cancelled and gives
  // its place to the next in line, which reaches the model.
  int gone_running = 0;
  for (int i : first_held) {
    if (i % 3 == 0) continue;
    callers[static_cast<std::size_t>(i)].leave();
    ++gone_running;
  }
  EXPECT_TRUE(testing::wait_until([&] { return held_by_model() == chat::kTurnsPerSlot + gone_running; }, 30s))
      << held_by_model() << " after " << gone_running << " running callers left";
  EXPECT_EQ(chat::turns_running(hung), chat::kTurnsPerSlot);

  // A cancel of a /v1 turn answers at once, however many turns wait.
  for (int i : first_held) {
    if (i % 3 != 0) continue;
    EXPECT_EQ(timed("POST /v1/runs/{id}/cancel", [&] { return server_.post("/v1/runs/" + run_ids[i] + "/cancel", {}); }),
              R"(200 {"ok":true,"run_id":")" + run_ids[i] + R"(","status":"cancelling"})");
  }

  // Every caller gone, and the /v1 turns still running cancelled: every place and entry is back.
  for (auto& caller : callers) caller.leave();
  for (int round = 0; round < 60 && (chat::turns_running(hung) > 0 || chat::turns_waiting(hung) > 0); ++round) {
    for (int i : held_turns()) {
      if (i % 3 == 0) server_.post("/v1/runs/" + run_ids[i] + "/cancel", {});
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(chat::turns_running(hung), 0u);
  EXPECT_EQ(chat::turns_waiting(hung), 0u);
  const Figures after = figures();
  std::cout << fmt::format("  after: {} threads, {} descriptors, {} busy blocking workers; the model saw {} turns\n",
                           after.threads, after.descriptors, after.busy_workers, held_by_model());
  EXPECT_LE(after.descriptors, before.descriptors + 16);
}

}  // namespace
}  // namespace tq
