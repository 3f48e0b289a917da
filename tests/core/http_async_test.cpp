// The awaited client against a scripted service: pieces come as they are sent, and each way a
// call can fail ends it in the client's own words.
#include "core/http/http_async.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/tasks.h"
#include "support/http_fake.h"

namespace tq::http_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::StartsWith;

// Runs one awaited call on a strand of the worker pool and waits for its end.
template <class T>
T run(asio::awaitable<T> call) {
  std::promise<T> done;
  auto answer = done.get_future();
  asio::co_spawn(asio::make_strand(tasks::worker_executor()), std::move(call),
                 [&done](std::exception_ptr thrown, T value) {
                   if (thrown) std::rethrow_exception(thrown);
                   done.set_value(std::move(value));
                 });
  return answer.get();
}

// Every piece of the answer as it came, or the failure that ended it.
struct Pieces {
  int status = 0;
  std::vector<std::string> pieces;
  std::optional<std::string> failure;
};

asio::awaitable<Pieces> collect(Request request, Settings settings) {
  Pieces out;
  auto stream = co_await open(std::move(request), std::move(settings));
  if (!stream) {
    out.failure = stream.error();
    co_return out;
  }
  out.status = stream->status();
  for (;;) {
    auto piece = co_await stream->next_chunk();
    if (!piece) {
      out.failure = piece.error();
      co_return out;
    }
    if (!*piece) co_return out;
    out.pieces.push_back(std::move(**piece));
  }
}

class HttpAsync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::start_http_fake(json::Value::array({
        {{"path", "/lines"},
         {"status", 201},
         {"chunks", {{{"data", "one\n"}}, {{"data", "two\n"}, {"delay_ms", 150}}}}},
        {{"path", "/stall"}, {"chunks", {"first\n"}}, {"then", "stall"}},
        {{"path", "/late"}, {"delay_ms", 60000}, {"body", "late"}},
        {{"path", "/drop"}, {"chunks", {"partial"}}, {"then", "drop"}},
        {{"path", "/echo"}, {"echo", true}},
    }));
    ASSERT_TRUE(started) << started.error();
    fake_ = new testing::FakeService(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  static std::string at(std::string_view path) { return fake_->base_url() + std::string(path); }

  static testing::FakeService* fake_;
};

testing::FakeService* HttpAsync::fake_ = nullptr;

TEST_F(HttpAsync, PiecesArriveAsTheyAreSent) {
  auto got = run(collect(Request::get(at("/lines")), Settings{}));
  ASSERT_FALSE(got.failure) << *got.failure;
  EXPECT_EQ(got.status, 201);
  // The second line was sent later than the first, so it cannot have come with it.
  EXPECT_EQ(got.pieces, (std::vector<std::string>{"one\n", "two\n"}));

  // The request goes out as given: method, bearer, headers and body.
  auto echoed = run(send(Request::post_json(at("/echo"), json::Value{{"a", 1}}).bearer("tok").header("x-one", "1"),
                         Settings{}));
  ASSERT_TRUE(echoed) << echoed.error();
  auto body = echoed->json().value();
  EXPECT_EQ(body["method"], "POST");
  EXPECT_EQ(body["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(body["headers"]["x-one"], "1");
  EXPECT_EQ(body["body"], R"({"a":1})");
}

TEST_F(HttpAsync, EachFailureEndsTheCallInItsOwnWords) {
  auto closed_port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();  // closed again when the acceptor goes
  }();
  struct Case {
    const char* name;
    std::string url;
    Settings settings;
    std::string want;
    std::size_t pieces;  // received before the failure
  };
  const Case cases[] = {
      {"silence while streaming", at("/stall"), {.read_timeout = 300ms}, "read timed out after 300 ms without data", 1},
      {"silence before the head", at("/late"), {.read_timeout = 300ms}, "read timed out after 300 ms without data", 0},
      {"the whole call's limit", at("/stall"), {.total_timeout = 400ms, .read_timeout = 60s},
       "request timed out after 400 ms", 1},
      {"a dropped connection", at("/drop"), {}, "transfer failed: ", 1},
      {"nobody listening", fmt::format("http://127.0.0.1:{}/x", closed_port), {}, "connection failed: ", 0},
      {"TLS, which it does not speak", "https://127.0.0.1:1/x", {}, "unsupported URL scheme: https", 0},
      {"a name that is not this machine's", "http://example.invalid/x", {}, "connection failed: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(collect(Request::get(c.url), c.settings));
    ASSERT_TRUE(got.failure);
    EXPECT_THAT(*got.failure, StartsWith(c.want));
    EXPECT_EQ(got.pieces.size(), c.pieces);
  }
  Settings small;
  small.max_body_bytes = 4;
  auto too_large = run(send(Request::get(at("/lines")), small));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "response body exceeds 4 bytes");
}

// A cancel from another thread ends a read that waits on a silent peer.
TEST_F(HttpAsync, ACancelEndsAWaitingRead) {
  tasks::CancelToken cancel;
  std::promise<void> first_piece;
  auto read = [&]() -> asio::awaitable<Result<std::optional<std::string>>> {
    auto stream = co_await open(Request::get(at("/stall")).cancel_with(cancel), Settings{.read_timeout = 60s});
    if (!stream) co_return fail(std::move(stream).error());
    auto first = co_await stream->next_chunk();
    first_piece.set_value();
    if (!first) co_return first;
    co_return co_await stream->next_chunk();
  };
  std::thread canceller([&] {
    first_piece.get_future().wait();
    cancel.cancel();
  });
  auto got = run(read());
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "request cancelled");
}

}  // namespace
}  // namespace tq::http_async
