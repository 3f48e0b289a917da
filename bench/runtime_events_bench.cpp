// Envelopes per second of a 100,000-envelope run stream through the envelope reader, the run
// accumulator and trace validation, beside reading the same lines with nlohmann::json. Build the
// release preset to get real numbers.

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/conversation_sidecar.h"
#include "runtime/runtime_event.h"
#include "runtime/trace_validation.h"

namespace {

using namespace tq;

constexpr std::size_t kEnvelopes = 100'000;

// A valid run: text deltas with now and then a tool call answered by its result and a usage.
std::vector<std::string> make_stream() {
  // Tabs, quotes and line breaks need JSON escapes, and the accented and Chinese words are
  // multi-byte UTF-8, so the readers meet more than plain ASCII.
  static const char* words[] = {"route", "slot", "warm", "naïve", "trace", "tool\tcall",
                                "\"quoted\"", "résumé", "line\nbreak", "模型", "token"};
  // The fixed seed gives the same stream on every run, which keeps figures comparable.
  std::mt19937_64 rng(42);
  std::vector<std::string> lines;
  // One envelope is reused for the whole stream: the fields set here stay fixed, and push changes
  // only the sequence, the event id and the event.
  RuntimeEventEnvelope e;
  e.schema_version = std::string(kRuntimeEventSchema);
  e.run_id = "desktop-0123456789abcdef0123456789abcdef";
  e.session_id = "session-bench";
  e.runtime_id = "tarnquiver-runtime-bench";
  e.emitted_at = "2026-12-13T07:14:06.123Z";
  // The sequence is the index of the line about to be added, so it starts at 0 and has no gaps.
  auto push = [&](RuntimeEvent::Kind kind) {
    e.sequence = lines.size();
    e.event_id = fmt::format("{}:{}", e.run_id, e.sequence);
    e.event.kind = std::move(kind);
    lines.push_back(e.serialize());
  };
  while (lines.size() < kEnvelopes) {
    const auto pick = rng() % 100;
    // A call and its result are added together, so the pair needs room for two lines. At 99,999
    // lines a pick of 1 falls through to a usage instead, which keeps the total at exactly
    // kEnvelopes and leaves no call unanswered.
    if (pick < 2 && lines.size() + 2 <= kEnvelopes) {
      // Taken before either push, so the call and its result share the id, and unique because the
      // line count only grows.
      const std::string id = fmt::format("call_{}", lines.size());
      push(RuntimeEvent::ToolCall{id, "status", R"({"verbose":true,"limit":5})", json::Value{{"limit", 5}, {"verbose", true}}, std::nullopt});
      push(RuntimeEvent::ToolResult{id, "status", true, json::Value{{"slots", {1, 2, 3}}, {"warm", true}}});
    } else if (pick < 4) {
      push(RuntimeEvent::Usage{RuntimeRole::Primary, std::string("local-small"), 120, 40, 0, 8, 160, "provider", true});
    } else {
      std::string text;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
        text += words[rng() % std::size(words)];
        text += ' ';
      }
      push(RuntimeEvent::Delta{RuntimeRole::Primary, text, std::string("local-small")});
    }
  }
  return lines;
}

// Takes the fastest of three passes. The work runs in full each time, so it must build any state
// it changes afresh.
double best_seconds(const std::function<void()>& work) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// The time must be for one pass over the whole stream: 0.5 s prints as 200000 envelopes per
// second.
void row(const char* what, double seconds) {
  std::printf("%-44s %12.0f\n", what, static_cast<double>(kEnvelopes) / seconds);
}

}  // namespace

int main() {
  const auto lines = make_stream();
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  std::printf("%zu envelopes (%.1f MB)\n\n%-44s %12s\n", lines.size(), bytes / 1e6, "", "envelopes/s");

  // Gathers a value from the timed work and is printed at the end, so the compiler can't drop that
  // work as unused.
  std::size_t sink = 0;
  // Runs the three stages as one: each envelope is read, stored and folded in turn, then the whole
  // trace is validated.
  const double pipeline = best_seconds([&] {
    std::vector<RuntimeEventEnvelope> kept;
    kept.reserve(lines.size());
    conversation_sidecar::SidecarAccumulator acc;
    for (const auto& l : lines) {
      kept.push_back(RuntimeEventEnvelope::deserialize(l).value());
      sink += acc.observe(kept.back()).has_value();
    }
    sink += conversation_runtime::validate_trace(kept).has_value();
  });

  // Every timed pass builds and frees its own trace, as a run does.
  const double read = best_seconds([&] {
    std::vector<RuntimeEventEnvelope> read_back;
    read_back.reserve(lines.size());
    for (const auto& l : lines) read_back.push_back(RuntimeEventEnvelope::deserialize(l).value());
  });
  row("envelope reader", read);
  // Read once outside the timing, so the accumulator and validator figures leave out the cost of
  // reading.
  std::vector<RuntimeEventEnvelope> trace;
  for (const auto& l : lines) trace.push_back(RuntimeEventEnvelope::deserialize(l).value());

  const double fold = best_seconds([&] {
    conversation_sidecar::SidecarAccumulator acc;
    for (const auto& e : trace) sink += acc.observe(e).has_value();
    sink += acc.content.size();
  });
  row("accumulator", fold);

  const double validate = best_seconds([&] { sink += conversation_runtime::validate_trace(trace).has_value(); });
  row("validator", validate);
  row("reader + accumulator + validator", pipeline);

  // The reference parses each line to a generic JSON value and stops there, with no envelope built
  // or checked.
  const double nlohmann = best_seconds([&] {
    for (const auto& l : lines) sink += json::Value::parse(l).size();
  });
  row("nlohmann::json parse of the same lines", nlohmann);

  // Above 1 the pipeline takes longer than the plain parse: 0.6 s against 0.4 s prints 1.50x.
  std::printf("\n(pipeline time / nlohmann time: %.2fx)  [%zu]\n", pipeline / nlohmann, sink % 10);
  return 0;
}
