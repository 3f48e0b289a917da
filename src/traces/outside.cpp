#include "traces/outside.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "traces/explore.h"

namespace tq::traces {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct DatabaseShare {
  explicit DatabaseShare(std::string_view db)
      : lane(tasks::Runtime::global(), fmt::format("queries on {}.sqlite", db), kDatabaseRunning) {}
  admission::Lane lane;
  // When a query last found the database locked past its lock wait: queries asked for before
  // then and still waiting for their turn are answered at once, without a lock wait of their own.
  std::atomic<Clock::rep> locked_at{Clock::time_point::min().time_since_epoch().count()};
};

// The three databases' places; never destroyed, like the runtime they draw on.
DatabaseShare* share_of(std::string_view db) {
  static DatabaseShare* scan = new DatabaseShare("scan");
  static DatabaseShare* commits = new DatabaseShare("commits");
  static DatabaseShare* langs = new DatabaseShare("langs");
  if (db == "scan") return scan;
  if (db == "commits") return commits;
  if (db == "langs") return langs;
  return nullptr;
}

// Waits, holding no thread, until no query older than `age` is left or `stop` fires; the wait
// ends with the loop it would resume on, if that ends first.
boost::asio::awaitable<void> oldest(explore::Age& age, const tasks::CancelToken& stop) {
  std::optional<tasks::CancelToken::Callback> gone;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&age, &stop, &gone](auto handler) {
        struct Once {
          std::once_flag once;
          std::optional<tasks::detail::Resume<>> resume;
        };
        auto turn = std::make_shared<Once>();
        turn->resume.emplace(std::move(handler));
        auto wake = [turn] { std::call_once(turn->once, [&turn] { (*turn->resume)(); }); };
        age.when_oldest(wake);
        gone.emplace(stop, wake);
      },
      boost::asio::use_awaitable);
}

}  // namespace

const admission::Lane* database_lane(std::string_view db) {
  DatabaseShare* share = share_of(db);
  return share ? &share->lane : nullptr;
}

boost::asio::awaitable<Result<std::string>> explore_sqlite(std::string db, std::string sql, std::vector<std::string> params,
                                                           const tasks::CancelToken* leave) {
  DatabaseShare* share = share_of(db);
  // Not an explore database: refused by name before anything else.
  if (!share) co_return explore::query_sqlite(db, sql, params);
  // The query's age comes with its first run, so that a query still waiting for its place is
  // never taken for the oldest one running. Each run, the first and one after it gave way, waits
  // for a place in order; none has a clock: the caller's leaving kills the worker.
  const CallerStop stop(leave);
  auto age = std::make_shared<std::optional<explore::Age>>();
  for (;;) {
    const auto asked = Clock::now();
    auto job = [share, db, sql, params, asked, age, stop = stop.token]() -> Result<std::optional<std::string>> {
      if (asked.time_since_epoch().count() < share->locked_at.load()) {
        return fail(fmt::format("database is busy: {}.sqlite stayed locked by another program for {}; try again later",
                                db, explore::busy_wait_text()));
      }
      const auto path = TQ_TRY(explore::sqlite_target(db, sql));
      if (!path) return std::optional<std::string>("[]");
      if (!*age) age->emplace();
      auto attempt = explore::attempt_sqlite(**age, *path, sql, params, stop);
      if (!attempt) return std::optional<std::string>();
      if (!*attempt && explore::is_lock_timeout(attempt->error())) {
        const auto now = Clock::now().time_since_epoch().count();
        auto seen = share->locked_at.load();
        while (seen < now && !share->locked_at.compare_exchange_weak(seen, now)) {
        }
      }
      if (!*attempt) return fail(std::move(*attempt).error());
      return std::optional<std::string>(std::move(**attempt));
    };
    auto answer = co_await admission::lane_result(share->lane, admission::kNoDeadline, std::move(job),
                                                  "sqlite task failed: ", {.leave = leave});
    if (!answer) co_return fail(std::move(answer).error());
    if (*answer) co_return std::move(**answer);
    // It gave way at the total of temporary disk: it starts over once it is the oldest query, or
    // is answered as gone when its caller leaves first.
    co_await oldest(**age, stop.token);
    if (stop.token.cancelled()) co_return fail(fmt::format("sqlite task failed: {}", explore::stopped_text()));
  }
}

}  // namespace tq::traces
