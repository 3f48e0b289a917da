// The local server's full router on an ephemeral loopback port, in front of a headless
// application that holds a store in a temporary directory and the download registry, with the
// broadcast events it sends recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/http/http_client.h"
#include "core/http/http_server.h"
#include "models/downloads.h"
#include "platform/shell_headless.h"
#include "server/routes.h"
#include "store/db.h"
#include "server/temp_home.h"
#include "support/temp_dir.h"

namespace tq::testing {

// Several variables set (or unset, with no value) for the life of the object, restored
// last-set first.
class EnvVars {
 public:
  EnvVars() = default;
  EnvVars(const EnvVars&) = delete;
  EnvVars& operator=(const EnvVars&) = delete;
  // A vector does not promise the order in which it destroys its elements, so they are popped from
  // the back. With one name set twice, restoring the earlier object first would leave the middle
  // value in place instead of the original.
  ~EnvVars() {
    while (!vars_.empty()) vars_.pop_back();
  }
  EnvVars& set(const char* name, std::optional<std::string> value) {
    vars_.push_back(std::make_unique<EnvVar>(name, std::move(value)));
    return *this;
  }

 private:
  std::vector<std::unique_ptr<EnvVar>> vars_;
};

// One token shared by the router and send(), so the two match: 32 + 32 = 64 characters.
inline const std::string kApiToken = std::string(32, 'c') + std::string(32, 'D');

class ApiServer {
 public:
  explicit ApiServer(server::Handlers more = {}) {
    app_ = shell::App::create(std::make_unique<shell::HeadlessBackend>(
                                  shell::HeadlessBackend::Options{.handle_signals = false}),
                              shell::AppOptions{});
    static_cast<shell::HeadlessBackend&>(app_->backend())
        .add_event_listener([this](const std::string& event, const std::string& payload) {
          // Events can be sent from a server thread while the test thread reads them.
          std::lock_guard lock(events_mutex_);
          events_.emplace_back(event, payload);
        });
    auto db = Db::open(dir_.path() / "app");
    EXPECT_TRUE(db) << (db ? "" : db.error());
    if (db) {
      db_ = *db;
      app_->manage<Db>(db_);
    }
    app_->manage<agent_ops::Downloads>(downloads_);
    // Port 0 lets the system pick a free port, which port() reports. The store and the registry
    // are handed to the app before this, so they are in place before any thread serves a request.
    auto started = http_server::Server::start(io_.get_executor(), 0,
                                              server::router(server::Ctx{app_, kApiToken}, more));
    // On failure no thread is started and server_ stays empty: port() then gives 0, and the
    // destructor has nothing to stop or join.
    if (!started) {
      ADD_FAILURE() << started.error().message;
      return;
    }
    server_.emplace(std::move(*started));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: the server stops first, then the work guard goes and io_.stop() makes both
  // run() calls return even with handlers pending. Joining comes last, because destroying a
  // joinable std::thread ends the process.
  ~ApiServer() {
    if (server_) server_->stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The path is appended directly after the port, so it must begin with a slash.
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_ ? server_->port() : 0, path);
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

  // One request with the token unless it carries its own `authorization`.
  http_client::Response send(http_client::Request request, bool with_token = true) const {
    // The request was taken by value, so the token goes on this call's own copy. Passing
    // with_token as false sends it bare, for tests of refusals.
    if (with_token && !request.headers.get("authorization")) request.bearer(kApiToken);
    http_client::Client client(http_client::Settings{.total_timeout = std::chrono::seconds(60),
                                                     .follow_redirects = false});
    auto response = client.send(request);
    EXPECT_TRUE(response) << response.error();
    return response ? *response : http_client::Response{};
  }
  http_client::Response get(std::string_view path) const { return send(http_client::Request::get(url(path))); }
  http_client::Response post(std::string_view path, const json::Value& body) const {
    return send(http_client::Request::post_json(url(path), body));
  }
  // A 200 JSON answer's body, read strictly; a failure is reported and reads as null.
  json::Value json_of(const http_client::Response& response) const {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // the checks all run and null is the fallback.
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    auto value = json::parse(response.body);
    EXPECT_TRUE(value) << response.body;
    return value.value_or(nullptr);
  }

  // Returns a copy made under the lock, so the caller can walk it while more events arrive.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  shell::AppHandle app() const { return app_; }
  const std::shared_ptr<Db>& db() const { return db_; }
  const std::shared_ptr<agent_ops::Downloads>& downloads() const { return downloads_; }

 private:
  // Declared first and so destroyed last, after the fixture's own pointer to the store inside it.
  TempDir dir_;
  shell::AppHandle app_;
  std::shared_ptr<Db> db_;
  std::shared_ptr<agent_ops::Downloads> downloads_ = std::make_shared<agent_ops::Downloads>();
  mutable std::mutex events_mutex_;  // guards events_
  std::vector<std::pair<std::string, std::string>> events_;
  boost::asio::io_context io_;
  // Keeps run() from returning while no connection has work pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::optional<http_server::Server> server_;
  std::vector<std::thread> threads_;
};

}  // namespace tq::testing
