/*
 * Runs one tool call against a freshly started server process, exchanging JSON-RPC messages, one
 * per line, over its stdin and stdout. `call_tool` blocks its caller: it writes the handshake and
 * the call in one go, then reads lines until the answer with id 2 appears. Meanwhile a `Watchdog`
 * thread shares the process through `SharedProcess` and kills it at the limit, which ends a
 * blocked read or write. Once the watchdog runs, each way out first finishes it and then reaps the
 * server.
 */
#include "shell/mcp.h"

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "shell/bin.h"
#include "core/text.h"

namespace tq::mcp {

namespace {

// "30s", "500ms", "1.5s": how the limit reads inside the time-out message.
std::string describe_limit(std::chrono::milliseconds limit) {
  // 30000 gives "30s" and 500 gives "500ms".
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // 1500 first becomes "1.500", then loses its trailing zeros to read "1.5s". The remainder is not
  // zero here, so the trimming stops before it reaches the point.
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

// Kills the server when "done" has not come within the limit. The verdict is read after join.
class Watchdog {
 public:
  Watchdog(std::shared_ptr<SharedProcess> server, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>()) {
    // The thread holds its own references to the state and the server, so the process object stays
    // valid for as long as the thread may kill it.
    thread_ = std::thread([state = state_, server = std::move(server), limit] {
      std::unique_lock lock(state->mutex);
      // False only when the limit has passed with `done` still unset; spurious wake-ups go back to
      // waiting, and a `done` set before the wait began is seen at once.
      if (state->done_cv.wait_for(lock, limit, [&] { return state->done; })) return;
      lock.unlock();
      // `child_mutex` keeps this kill from running beside the kill and wait in `reap`.
      std::lock_guard child_lock(server->child_mutex);
      if (server->child) server->child->kill();
      state->fired = true;
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { finish(); }

  // Signals "done" and joins; true when the watchdog had already killed the server.
  bool finish() {
    // After the first call the thread is no longer joinable, so the destructor can call this again
    // after an explicit finish and simply get the same verdict.
    if (thread_.joinable()) {
      {
        std::lock_guard lock(state_->mutex);
        state_->done = true;
      }
      state_->done_cv.notify_all();
      thread_.join();
    }
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mutex;  // guards done
    std::condition_variable done_cv;
    bool done = false;
    bool fired = false;  // written by the thread before it ends, read after join
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

std::string message_line(const json::Value& message) { return json::write(message) + "\n"; }

// Uses id 1, which `is_reply_two` turns down, so the server's answer to it is skipped like any
// other line.
json::Value handshake() {
  return {{"id", 1},
          {"jsonrpc", "2.0"},
          {"method", "initialize"},
          {"params",
           {{"capabilities", json::Value::object()},
            {"clientInfo", {{"name", "tarnquiver-desktop"}, {"version", TQ_VERSION}}},
            {"protocolVersion", "2024-11-05"}}}};
}

// The id must be the unsigned integer 2; the string "2", a missing id or a line that is not an
// object does not match.
bool is_reply_two(const json::Value& v) {
  if (!v.is_object()) return false;
  const auto id = v.find("id");
  return id != v.end() && id->is_number_unsigned() && id->get<std::uint64_t>() == 2;
}

}  // namespace

// The wait after the kill collects the exit status, so no zombie process is left behind. Does
// nothing when no child was stored.
void reap(SharedProcess& server) {
  std::lock_guard lock(server.child_mutex);
  if (!server.child) return;
  server.child->kill();
  server.child->wait();
}

Result<json::Value> call_tool(std::string_view name, const json::Value& arguments,
                              std::chrono::milliseconds watchdog_limit) {
  process::Command cmd = bin::command("scarvane-mcp");
  cmd.stdin_mode = process::Stdio::pipe();
  cmd.stdout_mode = process::Stdio::pipe();
  cmd.stderr_mode = process::Stdio::null();
  auto spawned = process::Child::spawn(cmd);
  if (!spawned) return fail(fmt::format("spawn scarvane-mcp failed (Scarvane installed?): {}", spawned.error()));

  process::Fd in = spawned->take_stdin();
  if (!in) return fail("no stdin");
  process::Fd out = spawned->take_stdout();
  if (!out) return fail("no stdout");
  auto server = std::make_shared<SharedProcess>();
  server->child.emplace(std::move(*spawned));

  // Started before the writes: a server that never reads its input would otherwise block
  // the call in a write once the pipe is full.
  Watchdog watchdog(server, watchdog_limit);
  const std::string timed_out =
      fmt::format("scarvane-mcp timed out after {} and was killed", describe_limit(watchdog_limit));

  const json::Value call = {{"id", 2},
                            {"jsonrpc", "2.0"},
                            {"method", "tools/call"},
                            {"params", {{"arguments", arguments}, {"name", std::string(name)}}}};
  const json::Value initialize = handshake();
  const json::Value initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // All three messages go out without waiting for the handshake's answer. A kill by the watchdog
  // can show up here as a failed write, so the time-out message takes precedence over the write's
  // own error.
  for (const json::Value* message : {&initialize, &initialized, &call}) {
    if (auto written = process::write_all(in, message_line(*message)); !written) {
      const bool fired = watchdog.finish();
      reap(*server);
      return fail(fired ? timed_out : written.error());
    }
  }

  std::optional<json::Value> result;
  {
    process::LineReader lines(std::move(out));
    for (;;) {
      auto next = lines.next();
      if (!next || !*next) break;  // a read error, an over-long line or the end
      const std::string& raw = **next;
      if (!text::is_valid_utf8(raw)) break;
      const std::string_view line = text::trim(raw);
      if (line.empty()) continue;
      auto value = json::parse(line);
      // Lines that are not JSON, notifications and the handshake's answer are passed over; only
      // the watchdog's limit bounds how long this goes on.
      if (!value || !is_reply_two(*value)) continue;
      // An error member wins over a result in the same answer, and is reported even if the
      // watchdog has fired by now.
      if (const auto error = value->find("error"); error != value->end()) {
        const std::string message = fmt::format("MCP error: {}", json::write(*error));
        watchdog.finish();
        reap(*server);
        return fail(message);
      }
      if (const auto r = value->find("result"); r != value->end()) result = *r;
      break;
    }
  }  // the reading side closes here

  const bool fired = watchdog.finish();
  reap(*server);

  // A result already read is kept even when the watchdog fired afterwards; the time-out is
  // reported only when nothing arrived.
  if (!result) return fail(fired ? timed_out : "no result from scarvane-mcp");
  if (result->is_object()) {
    // Structured content is preferred and returned as it is, whatever its JSON type.
    if (const auto structured = result->find("structuredContent"); structured != result->end()) {
      return *structured;
    }
    const auto content = result->find("content");
    // Otherwise only the first content item counts, and later ones are ignored.
    if (content != result->end() && content->is_array() && !content->empty()) {
      const json::Value& first = content->front();
      if (first.is_object()) {
        const auto text = first.find("text");
        if (text != first.end() && text->is_string()) {
          const std::string body = text->get<std::string>();
          // Text that parses as JSON is returned parsed, so "42" becomes the number 42, while
          // plain text such as "all done" comes back as a JSON string.
          if (auto parsed = json::parse(body)) return *parsed;
          return json::Value(body);
        }
      }
    }
  }
  return fail("malformed MCP result content");
}

}  // namespace tq::mcp
