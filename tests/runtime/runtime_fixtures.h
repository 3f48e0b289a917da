// Builders for runtime traces and an application with a store, shared by the runtime tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell_headless.h"
#include "runtime/runtime_event.h"
#include "store/db.h"
#include "support/temp_dir.h"

namespace tq::testing {

// Envelopes of one run with gap-free sequences and matching event ids.
class TraceBuilder {
 public:
  explicit TraceBuilder(std::string run = "run-1", std::string session = "session-1")
      : run_(std::move(run)), session_(std::move(session)) {}

  // The size before the push is the next sequence, so the first event of run-1 gets sequence 0 and
  // id run-1:0. Runtime id and time are constants, which keeps the serialized text the same from
  // run to run.
  TraceBuilder& add(RuntimeEvent::Kind kind) {
    RuntimeEventEnvelope e;
    e.schema_version = std::string(kRuntimeEventSchema);
    e.sequence = trace_.size();
    e.event_id = fmt::format("{}:{}", run_, e.sequence);
    e.run_id = run_;
    e.session_id = session_;
    e.runtime_id = "runtime-a";
    e.emitted_at = "2026-01-01T00:00:00Z";
    e.event.kind = std::move(kind);
    trace_.push_back(std::move(e));
    return *this;
  }

  // Gives access to the stored events themselves, so a test can spoil one, for instance by
  // changing its session_id; build() hands out a copy instead.
  std::vector<RuntimeEventEnvelope>& trace() { return trace_; }
  std::vector<RuntimeEventEnvelope> build() const { return trace_; }

 private:
  std::string run_, session_;
  std::vector<RuntimeEventEnvelope> trace_;
};

inline RuntimeEvent::Delta delta(std::string text, RuntimeRole role = RuntimeRole::Primary) {
  return RuntimeEvent::Delta{role, std::move(text), std::string("m")};
}

// The total is taken as given and not added up from in and out, so a trace can carry a total that
// disagrees with its parts.
inline RuntimeEvent::Usage usage(std::uint64_t in, std::uint64_t out, std::uint64_t total,
                                 std::string source = "provider", bool complete = true) {
  RuntimeEvent::Usage u;
  u.role = RuntimeRole::Primary;
  u.model = "m";
  u.input_tokens = in;
  u.output_tokens = out;
  u.total_tokens = total;
  u.source = std::move(source);
  u.complete = complete;
  return u;
}

// A headless application with a store in a temporary directory.
struct AppWithStore {
  // Declared first and therefore destroyed last, after this struct has let go of its store and
  // application pointers.
  TempDir dir;
  std::shared_ptr<shell::App> app;
  std::shared_ptr<Db> db;

  AppWithStore() {
    app = shell::App::create(std::make_unique<shell::HeadlessBackend>(
                                 shell::HeadlessBackend::Options{.handle_signals = false}),
                             shell::AppOptions{});
    auto opened = Db::open(dir.path() / "data");
    EXPECT_TRUE(opened) << opened.error();
    db = *opened;
    app->manage<Db>(db);
  }

  std::filesystem::path data_dir() const { return db->data_dir(); }
};

}  // namespace tq::testing
