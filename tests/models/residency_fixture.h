#pragma once

// Residency over real model-server processes: the stand-in server under tests/fakes started
// through TARNQUIVER_MLX_VLM_SERVER, a store of its own, recorded events, and the machine's
// memory, runtime check and pauses replaced by the test's values.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "models/residency.h"
#include "store/db.h"
#include "support/free_port.h"
#include "support/helper_env.h"
#include "support/temp_dir.h"

namespace tq::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Broadcast events in arrival order.
class EventLog {
 public:
  void add(std::string_view event, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& [e, p] : all()) {
      if (e == event) out.push_back(p);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Polls until `count` events of that name have arrived (events follow the state they report).
  bool wait_for(std::string_view event, std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (payloads(event).size() < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Polls until an event of that name carries `text` in its payload.
  bool wait_for_text(std::string_view event, std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const auto& p : payloads(event)) {
        if (p.find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Whether a process still exists and is not a zombie.
inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

class ResidencyFixture : public ::testing::Test {
 protected:
  // A readiness watch still running when a test ends would write into the temporary home and
  // report to the event log after both are gone: each runs on a thread of its own, joined here,
  // before the members go (a derived fixture's residency has gone already).
  ~ResidencyFixture() override {
    // A watch may start another (a slot that moves to a new port), so until none is left.
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard lock(background_mutex_);
        running.swap(background_);
      }
      if (running.empty()) break;
      for (auto& t : running) t.join();
    }
  }

  void SetUp() override {
    auto opened = Db::open(tmp_.path() / "app");
    ASSERT_TRUE(opened) << opened.error();
    db_ = *opened;
    // The stand-in runs under this build's node, whatever PATH holds.
    const std::string source = read_file(fake("model_server.mjs"));
    launcher_ = write_file(tmp_.path() / "bin" / "model_server.mjs",
                           std::string("#!") + TQ_NODE + "\n" + source.substr(source.find('\n') + 1), 0755);
    argv_log_ = tmp_.path() / "argv.jsonl";
    env_.set("TARNQUIVER_MLX_VLM_SERVER", launcher_.string()).set("FAKE_MODEL_SERVER_ARGV", argv_log_.string());
    first_port_ = free_port_run(8);
    ASSERT_NE(first_port_, 0);
  }

  // A downloaded model directory; `fake` is written as its fake-server.json when given.
  models::ModelInfo add_model(const std::string& id, float size_gb, const std::string& fake = "") {
    const fs::path dir = tmp_.path() / "models" / id;
    write_file(dir / "config.json", "{}");
    if (!fake.empty()) write_file(dir / "fake-server.json", fake);
    models::ModelInfo m{id, dir.string(), size_gb};
    std::lock_guard lock(mutex_);
    models_.push_back(m);
    return m;
  }

  residency::Options options() {
    residency::Options o = residency::system_options();
    o.first_port = first_port_;
    o.list_models = [this] {
      std::lock_guard lock(mutex_);
      return models_;
    };
    o.runtime_status = [this] {
      models::MlxRuntimeStatus s;
      std::lock_guard lock(mutex_);
      s.available = runtime_ok_;
      s.detail = runtime_detail_;
      ++runtime_checks_;
      return s;
    };
    o.available_memory_gb = [this] {
      std::lock_guard lock(mutex_);
      return available_gb_;
    };
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
    };
    o.ready = residency::ReadyOptions{.deadline = 20s, .interval = 20ms, .probe_timeout = 1s};
    o.background = [this](std::function<void()> job) {
      std::lock_guard lock(background_mutex_);
      background_.emplace_back(std::move(job));
    };
    o.server_records = tmp_.path() / "app" / "model-servers.json";
    return o;
  }

  std::shared_ptr<residency::Residency> make(float budget, std::optional<residency::Options> opts = std::nullopt) {
    auto r = std::make_shared<residency::Residency>(budget, opts ? std::move(*opts) : options());
    residency::Host host;
    host.emit = [this](std::string_view e, std::string p) { events_.add(e, std::move(p)); };
    host.db = [db = db_] { return db; };
    host.record_warm_models = [this](const std::vector<residency::WarmModelEntry>& warm) {
      std::lock_guard lock(mutex_);
      warm_records_.push_back(warm);
    };
    r->attach(std::move(host));
    return r;
  }

  static std::optional<residency::SlotView> slot(const residency::Residency& r, std::uint32_t id) {
    for (const auto& s : r.snapshot().slots) {
      if (s.id == id) return s;
    }
    return std::nullopt;
  }

  // Polls until the slot shows the state; false after `limit`.
  static bool wait_state(const residency::Residency& r, std::uint32_t id, residency::SlotState want,
                         std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto s = slot(r, id);
      if (s && s->state == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // {pid, argv} of every server start so far, in order.
  std::vector<std::pair<pid_t, std::vector<std::string>>> starts() const {
    std::vector<std::pair<pid_t, std::vector<std::string>>> out;
    std::string text = read_file(argv_log_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      auto line = json::parse(text.substr(pos, end - pos));
      if (line) out.emplace_back((*line)["pid"].get<pid_t>(), (*line)["argv"].get<std::vector<std::string>>());
      pos = end + 1;
    }
    return out;
  }

  // Waits until the n-th start has been written by the server itself.
  pid_t wait_start(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto s = starts();
      if (s.size() >= n) return s[n - 1].first;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  TempDir tmp_;
  ScopedEnv env_;
  std::shared_ptr<Db> db_;
  fs::path launcher_, argv_log_;
  std::uint16_t first_port_ = 0;
  EventLog events_;

  std::mutex mutex_;  // guards the members below
  std::vector<models::ModelInfo> models_;
  bool runtime_ok_ = true;
  std::string runtime_detail_ = "mlx-vlm runtime is not installed";
  int runtime_checks_ = 0;
  float available_gb_ = 1000;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::vector<std::vector<residency::WarmModelEntry>> warm_records_;

  std::mutex background_mutex_;  // guards background_
  std::vector<std::thread> background_;
};

}  // namespace tq::testing
