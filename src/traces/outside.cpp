#include "traces/outside.h"

#include <atomic>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "traces/explore.h"

namespace tq::traces {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Left for the worker to report its own timeout before the caller's deadline passes.
constexpr auto kAnswerMargin = 1s;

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
  const auto asked = Clock::now();
  auto job = [share, db = std::move(db), sql = std::move(sql), params = std::move(params),
              asked]() mutable -> Result<std::string> {
    if (asked.time_since_epoch().count() < share->locked_at.load()) {
      return fail(fmt::format("database is busy: {}.sqlite stayed locked by another program for {}; try again later",
                              db, explore::busy_wait_text()));
    }
    // The statement's own deadline, whole: the lane's starts with it, a margin later.
    auto answer = explore::query_sqlite(db, sql, params, kOutsideDeadline - kAnswerMargin);
    if (!answer && explore::is_lock_timeout(answer.error())) {
      const auto now = Clock::now().time_since_epoch().count();
      auto seen = share->locked_at.load();
      while (seen < now && !share->locked_at.compare_exchange_weak(seen, now)) {
      }
    }
    return answer;
  };
  co_return co_await admission::lane_result(share->lane, kOutsideDeadline, std::move(job), "sqlite task failed: ",
                                             {.leave = leave});
}

}  // namespace tq::traces
