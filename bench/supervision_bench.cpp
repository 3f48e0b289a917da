// The review queue and the correction-pair export over 500 generated journals of 2,000 events
// each, against the trace loader they start with. Each measurement runs in a forked child, so its
// peak resident memory is its own. Prints one table; targets: time within 1.5x of the loader,
// peak resident memory within 1.3x.
//
// Then the export's growth with the feedback table, through its route: 1,000, 10,000 and 100,000
// rows beside 50 journals, nine in ten of them without a marker, a few naming the journals'
// runs and interventions and the rest naming none. The answer is nearly the same at each size,
// so its time should be too: target, 100,000 rows within 2x of 1,000.
//
//   bench_supervision_bench [journals] [events]        (default 500 2000)

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "evals/supervision_export.h"
#include "evals/supervision_review.h"
#include "platform/shell_headless.h"
#include "runtime/trace_store.h"
#include "server/routes.h"
#include "store/db.h"
#include "store/feedback_lookup.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace hs = tq::http_server;
namespace cr = tq::conversation_runtime;
using tq::RuntimeEvent;
using tq::RuntimeRole;
using Clock = std::chrono::steady_clock;

struct Measure {
  double seconds = -1;
  long peak_kib = 0;
};

class Journal {
 public:
  Journal(std::string run, std::string session) : run_(std::move(run)), session_(std::move(session)) {}
  void add(RuntimeEvent::Kind kind) {
    tq::RuntimeEventEnvelope e;
    e.schema_version = std::string(tq::kRuntimeEventSchema);
    e.sequence = trace_.size();
    e.event_id = fmt::format("{}:{}", run_, e.sequence);
    e.run_id = run_;
    e.session_id = session_;
    e.runtime_id = "bench-runtime";
    e.emitted_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", trace_.size() / 60 % 60, trace_.size() % 60);
    e.event.kind = std::move(kind);
    trace_.push_back(std::move(e));
  }
  std::vector<tq::RuntimeEventEnvelope> trace_;
  std::string run_, session_;
};

tq::RuntimeEvent::SupervisorVerdict verdict(tq::RuntimeVerdict kind, std::string marker) {
  RuntimeEvent::SupervisorVerdict v;
  v.verdict = kind;
  v.source = "model";
  v.supervisor_model = "judge";
  if (kind != tq::RuntimeVerdict::Continue) {
    v.marker_id = std::move(marker);
    v.reason = "the answer drifts";
  }
  v.after_chars = 12;
  return v;
}

// A supervised run: turns of student text with tool rounds and continue verdicts, and every
// tenth turn a nudge or a take-over answered by the teacher.
void generate(const fs::path& data_dir, int journals, int events) {
  for (int j = 0; j < journals; ++j) {
    Journal t(fmt::format("bench-run-{}", j), fmt::format("bench-session-{}", j % 50));
    for (int turn = 0; static_cast<int>(t.trace_.size()) + 12 <= events; ++turn) {
      t.add(RuntimeEvent::Message{RuntimeRole::User, fmt::format("question {} of run {}", turn, j), {}, {}, {}});
      auto call = fmt::format("call-{}", turn);
      t.add(RuntimeEvent::ToolCall{call, "search", R"({"q":"tides"})", {}, {}});
      t.add(RuntimeEvent::ToolResult{call, "search", true, tq::json::Value{{"hits", 3}, {"top", "moon"}}});
      t.add(RuntimeEvent::Delta{RuntimeRole::Student, "Tides are caused by ", std::string("small")});
      t.add(RuntimeEvent::Delta{RuntimeRole::Student, "the wind and ", std::string("small")});
      auto marker = fmt::format("m-{}-{}", j, turn);
      if (turn % 10 == 3) {
        t.add(verdict(tq::RuntimeVerdict::Interrupt, marker));
        t.add(RuntimeEvent::StudentInterruption{marker, "drift", "Tides are caused by the wind", 28});
        t.add(RuntimeEvent::TeacherContinuation{marker, "drift", "teacher", 0, tq::TeacherOutputMode::Append});
        t.add(RuntimeEvent::Delta{RuntimeRole::Teacher, "the moon's pull.", std::string("teacher")});
      } else if (turn % 10 == 7) {
        t.add(verdict(tq::RuntimeVerdict::Nudge, marker));
        t.add(RuntimeEvent::Delta{RuntimeRole::Student, "rather, the moon.", std::string("small")});
      } else {
        t.add(verdict(tq::RuntimeVerdict::Continue, marker));
        t.add(RuntimeEvent::Delta{RuntimeRole::Student, "the moon.", std::string("small")});
      }
      RuntimeEvent::Usage u;
      u.role = RuntimeRole::Student;
      u.model = "small";
      u.input_tokens = 40;
      u.output_tokens = 12;
      u.total_tokens = 52;
      u.source = "provider";
      u.complete = true;
      t.add(u);
    }
    while (static_cast<int>(t.trace_.size()) < events) {
      t.add(RuntimeEvent::Delta{RuntimeRole::Student, "tail", std::string("small")});
    }
    auto written = cr::persist_trace(data_dir, t.session_, t.run_, t.trace_);
    if (!written) {
      std::fprintf(stderr, "cannot write journal %d: %s\n", j, written.error().c_str());
      std::exit(1);
    }
  }
}

double median_seconds(int rounds, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs `body` in a forked child and reports its time and its peak resident memory.
Measure in_child(const std::function<double()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double seconds = body();
    [[maybe_unused]] auto n = ::write(fds[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measure m;
  [[maybe_unused]] auto n = ::read(fds[0], &m.seconds, sizeof m.seconds);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  m.peak_kib = usage.ru_maxrss;
  return m;
}

std::shared_ptr<tq::shell::App> app_over(const fs::path& data_dir) {
  auto app = tq::shell::App::create(
      std::make_unique<tq::shell::HeadlessBackend>(tq::shell::HeadlessBackend::Options{.handle_signals = false}),
      tq::shell::AppOptions{});
  auto db = tq::Db::open(data_dir);
  if (!db) {
    std::fprintf(stderr, "cannot open the store: %s\n", db.error().c_str());
    std::exit(1);
  }
  app->manage<tq::Db>(*db);
  return app;
}

// Feedback rows `from` to `to` (their ids): nine in ten carry no marker, as feedback posted
// without one is stored, and pile up. Of those, one in nine names a run of the generated journals,
// as rows written before markers did; the rest name none. Of the rows with a marker, every tenth
// names an intervention of the journals (the generator's markers m-{journal}-{turn}), the others
// markers no journal holds.
void fill_feedback(tq::Db& db, int from, int to) {
  auto [lock, conn] = db.conn();
  const std::string sql = fmt::format(
      "BEGIN; WITH RECURSIVE c(i) AS (SELECT {} UNION ALL SELECT i+1 FROM c WHERE i<{}) "
      "INSERT INTO supervisor_feedback (id, session_id, run_id, marker_id, intervention_at, stage, helpful, "
      "correct_action, justification, created_at) SELECT i, 'bench-session-' || (i % 50), "
      "CASE WHEN i % 10 = 5 THEN 'bench-run-' || (i % 50) WHEN i % 10 = 0 THEN 'old-run-' || i ELSE NULL END, "
      "CASE WHEN i % 10 <> 0 THEN NULL WHEN i % 100 = 0 AND i < 20000 THEN 'm-' || (i / 100 % 50) || '-' || (3 + 10 * (i / 5000 % 4)) "
      "ELSE 'old-marker-' || i END, 12, CASE i % 2 WHEN 0 THEN 'nudge' ELSE 'take_over' END, i % 2, 'retry', "
      "'the step repeated itself', printf('2026-01-%02dT%02d:%02d:00Z', 1 + i % 28, i % 24, i % 60) FROM c; COMMIT;",
      from, to);
  if (auto ok = conn.exec(sql); !ok) {
    std::fprintf(stderr, "fill feedback: %s\n", ok.error().c_str());
    std::exit(1);
  }
}

// The corrections export through its route, GET /v1/supervision/corrections, as the feedback
// table grows under it to 1,000, 10,000 and 100,000 rows; beside it, the lookup of the export's
// feedback alone, for one run and one marker.
bool feedback_growth() {
  char tmpl[] = "/tmp/tq-supervision-growth-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  const fs::path data_dir = fs::path(tmpl) / "data";
  fs::create_directories(data_dir);
  generate(data_dir, 50, 400);
  auto app = app_over(data_dir);
  auto db = app->try_state<tq::Db>();
  const std::string token(64, 'b');
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
  auto server = hs::Server::start(io.get_executor(), 0, tq::server::router(tq::server::Ctx{app, token}));
  if (!server) {
    std::fprintf(stderr, "bind failed\n");
    std::exit(1);
  }
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/supervision/corrections", server->port());
  tq::http_client::Client client(tq::http_client::Settings{});
  std::size_t bytes = 0;
  auto exported = [&] {
    auto answer = client.send(tq::http_client::Request::get(url).bearer(token));
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "export failed: %s\n", answer ? answer->body.c_str() : answer.error().c_str());
      std::exit(2);
    }
    bytes = answer->body.size();
  };
  const std::vector<std::string> one_marker = {"m-1-3"}, one_run = {"bench-run-5"};
  auto lookup = [&] {
    if (!tq::db::supervisor_feedback_named(db, one_marker, one_run)) std::exit(2);
  };

  std::printf("\n%-14s %10s %10s %12s %10s %11s\n", "feedback rows", "first ms", "export ms", "answer bytes", "growth",
              "lookup ms");
  double first = 0, previous = 0, last = 0;
  int filled = 0;
  for (int rows : {1'000, 10'000, 100'000}) {
    fill_feedback(*db, filled + 1, rows);
    filled = rows;
    // The first export after the rows came reads what was added; the next ones nothing more.
    const auto start = Clock::now();
    exported();
    const double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double seconds = median_seconds(9, exported);
    const double lookup_seconds = median_seconds(51, lookup);
    if (first == 0) first = seconds;
    std::printf("%-14d %10.2f %10.2f %12zu %9s %11.3f\n", rows, first_ms, seconds * 1e3, bytes,
                previous > 0 ? fmt::format("{:.2f}x", seconds / previous).c_str() : "", lookup_seconds * 1e3);
    previous = last = seconds;
  }
  server->stop();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  const double growth = last / first;
  std::printf("export through its route at 100,000 rows beside 1,000: %.2fx (target <= 2x: %s)\n", growth,
              growth <= 2.0 ? "met" : "MISSED");
  return growth <= 2.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int journals = argc > 1 ? std::atoi(argv[1]) : 500;
  const int events = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = 3;
  char tmpl[] = "/tmp/tq-supervision-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path data_dir = fs::path(tmpl) / "data";
  fs::create_directories(data_dir);
  // Generated in a child too, so the measured children start from a small parent.
  in_child([&] {
    generate(data_dir, journals, events);
    return 0.0;
  });

  auto loader = in_child([&] {
    return median_seconds(rounds, [&] {
      auto loaded = cr::load_recent_persisted_traces(data_dir, 500);
      if (loaded.traces.size() != static_cast<std::size_t>(std::min(journals, 500))) std::exit(2);
    });
  });
  auto queue = in_child([&] {
    auto app = app_over(data_dir);
    return median_seconds(rounds, [&] {
      auto q = tq::supervision_review::supervision_review_queue(*app);
      if (!q || q->items.empty()) std::exit(2);
    });
  });
  auto exported = in_child([&] {
    auto app = app_over(data_dir);
    return median_seconds(rounds, [&] {
      auto packet = tq::supervision_export::supervision_export_packet(*app, false);
      if (!packet) std::exit(2);
      auto body = tq::json::write(*packet);
      if (body.empty()) std::exit(2);
    });
  });
  std::error_code ec;
  fs::remove_all(tmpl, ec);

  std::printf("%-8s %10s %12s %8s %8s\n", "what", "seconds", "peak KiB", "time x", "mem x");
  for (auto [name, m] : {std::pair{"loader", loader}, std::pair{"queue", queue}, std::pair{"export", exported}}) {
    std::printf("%-8s %10.3f %12ld %8.2f %8.2f\n", name, m.seconds, m.peak_kib, m.seconds / loader.seconds,
                static_cast<double>(m.peak_kib) / static_cast<double>(loader.peak_kib));
  }
  std::printf("targets: time x <= 1.5, mem x <= 1.3\n");
  return feedback_growth() ? 0 : 2;
}
