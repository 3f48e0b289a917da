#include "traces/outside.h"

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "traces/explore.h"

namespace tq::traces {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Left for the worker to report its own timeout before the caller's deadline passes.
constexpr auto kAnswerMargin = 1s;

struct DatabaseShare {
  tasks::Lane lane{tasks::Runtime::global(), kDatabaseRunning};
  std::atomic<std::size_t> held{0};  // queries running or waiting
  // When a query last found the database locked past its lock wait: queries asked for before
  // then and still waiting for their turn are answered at once, without a lock wait of their own.
  std::atomic<Clock::rep> locked_at{Clock::time_point::min().time_since_epoch().count()};
};

// The three shares; never destroyed, like the runtime they draw on.
DatabaseShare* share_of(std::string_view db) {
  static DatabaseShare* scan = new DatabaseShare;
  static DatabaseShare* commits = new DatabaseShare;
  static DatabaseShare* langs = new DatabaseShare;
  if (db == "scan") return scan;
  if (db == "commits") return commits;
  if (db == "langs") return langs;
  return nullptr;
}

// One place in a share, given back when the query's job is done with, run or dropped.
class Place {
 public:
  explicit Place(DatabaseShare* share) : share_(share) {}
  Place(Place&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
  Place& operator=(Place&&) = delete;
  ~Place() {
    if (share_) share_->held.fetch_sub(1);
  }

 private:
  DatabaseShare* share_;
};

bool take_place(DatabaseShare& share) {
  std::size_t held = share.held.load();
  do {
    if (held >= kDatabaseRunning + kDatabaseWaiting) return false;
  } while (!share.held.compare_exchange_weak(held, held + 1));
  return true;
}

// Waits, holding no thread, until no query older than `age` is left.
boost::asio::awaitable<void> oldest(explore::Age& age) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&age, executor](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<decltype(boost::asio::make_work_guard(executor))>(boost::asio::make_work_guard(executor));
        age.when_oldest([resume, work] {
          boost::asio::post(work->get_executor(), [resume, work] { (*resume)(); });
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> explore_sqlite(std::string db, std::string sql,
                                                           std::vector<std::string> params) {
  DatabaseShare* share = share_of(db);
  // Not an explore database: refused by name before anything else.
  if (!share) co_return explore::query_sqlite(db, sql, params);
  if (!take_place(*share)) {
    co_return fail(fmt::format("database is busy: {} queries are already running or waiting on {}.sqlite; try "
                               "again later",
                               kDatabaseRunning + kDatabaseWaiting, db));
  }
  // The query's age comes with its first run, so that a query still waiting for its place is
  // never taken for the oldest one running. Each run after it gave way has a deadline of its own.
  auto age = std::make_shared<std::optional<explore::Age>>();
  auto place = std::make_shared<Place>(share);
  for (;;) {
    const auto submitted = Clock::now();
    auto job = [place, share, db, sql, params, submitted, age]() -> Result<std::optional<std::string>> {
      if (submitted.time_since_epoch().count() < share->locked_at.load()) {
        return fail(fmt::format("database is busy: {}.sqlite stayed locked by another program for {}; try again later",
                                db, explore::busy_wait_text()));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kOutsideDeadline - kAnswerMargin -
                                                                               (Clock::now() - submitted));
      const auto path = TQ_TRY(explore::sqlite_target(db, sql));
      if (!path) return std::optional<std::string>("[]");
      if (!*age) age->emplace();
      auto attempt = explore::attempt_sqlite(**age, *path, sql, params, left);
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
    auto answer = co_await tasks::lane_result(share->lane, kOutsideDeadline, std::move(job), "sqlite task failed: ");
    if (!answer) co_return fail(std::move(answer).error());
    if (*answer) co_return std::move(**answer);
    // It gave way at the total of temporary disk: it starts over once it is the oldest query.
    co_await oldest(**age);
  }
}

}  // namespace tq::traces
