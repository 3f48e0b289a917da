// Starts a stand-in service from tests/fakes under node, learns its port from the first line it
// prints ({"port":N}), and stops it (with its whole process group) when the handle goes away.
//
//   auto fake = tq::testing::FakeService::start("http_service.mjs", {"--routes-json", routes});
//   ASSERT_TRUE(fake) << fake.error();
//   std::string url = fake->base_url() + "/v1/models";
//
// Header-only on purpose: tests/support is compiled into no executable of its own.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

extern char** environ;

namespace tq::testing {

struct FakeServiceOptions {
  std::vector<std::string> args;
  // Added to (or replacing entries of) the test's own environment.
  std::map<std::string, std::string> env;
  // How long the fake may take to print its first line.
  std::chrono::milliseconds start_timeout{15000};
};

class FakeService {
 public:
  // `script` is a file name under tests/fakes, or an absolute path.
  static Result<FakeService> start(const std::string& script, FakeServiceOptions options = {}) {
    std::filesystem::path path = script;
    if (path.is_relative()) path = std::filesystem::path(TQ_FAKES_DIR) / path;
    std::vector<std::string> argv{TQ_NODE, path.string()};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return start_program(argv, options.env, options.start_timeout);
  }

  // Any program that prints {"port":N} first.
  static Result<FakeService> start_program(const std::vector<std::string>& argv,
                                           const std::map<std::string, std::string>& env,
                                           std::chrono::milliseconds start_timeout) {
    FakeService fake;
    auto& st = *fake.state_;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return fail(fmt_errno("pipe"));
    if (pipe2(out, O_CLOEXEC) != 0) {
      close_pair(in);
      return fail(fmt_errno("pipe"));
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      close_pair(in);
      close_pair(out);
      return fail(fmt_errno("pipe"));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so stopping the fake also stops anything it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<std::string> env_text = merged_env(env);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      close(err[0]);
      return fail("start " + argv[0] + ": " + std::strerror(rc));
    }
    st.pid = pid;
    st.stdin_fd = in[1];
    st.stdout_fd = out[0];
    st.stderr_fd = err[0];

    auto first = fake.read_first_line(start_timeout);
    if (!first) return fail(first.error());
    try {
      st.hello = nlohmann::json::parse(*first);
      st.port = st.hello.at("port").get<int>();
    } catch (const std::exception& e) {
      return fail("fake printed no port line: " + *first);
    }
    fake.start_drain();
    return fake;
  }

  FakeService(FakeService&&) noexcept = default;
  FakeService& operator=(FakeService&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~FakeService() { stop(); }

  int port() const { return state_->port; }
  pid_t pid() const { return state_->pid; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
  // The whole first line, for fakes that announce more than their port.
  const nlohmann::json& hello() const { return state_->hello; }
  // What the fake printed after its first line, and on stderr (bounded).
  std::string output() const {
    std::lock_guard lock(state_->text_mutex);
    return state_->out_text;
  }
  std::string errors() const {
    std::lock_guard lock(state_->text_mutex);
    return state_->err_text;
  }

  // Stops the fake now; also done by the destructor.
  void stop() {
    if (!state_) return;
    auto& st = *state_;
    if (st.stdin_fd >= 0) {
      close(st.stdin_fd);
      st.stdin_fd = -1;
    }
    if (st.pid > 0) {
      kill(-st.pid, SIGTERM);
      wait_exit(st.pid, std::chrono::seconds(3));
      // The leader is not reaped yet, so its group id cannot have been reused.
      kill(-st.pid, SIGKILL);
      waitpid(st.pid, nullptr, 0);
      st.pid = -1;
    }
    st.stop_drain = true;
    if (st.drain.joinable()) st.drain.join();
    for (int* fd : {&st.stdout_fd, &st.stderr_fd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

 private:
  struct State {
    pid_t pid = -1;
    int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
    int port = 0;
    nlohmann::json hello;
    std::string pending;  // stdout bytes read past the first line
    mutable std::mutex text_mutex;
    std::string out_text, err_text;
    std::atomic<bool> stop_drain{false};
    std::thread drain;
  };

  FakeService() : state_(std::make_unique<State>()) {}

  static constexpr std::size_t kTextCap = 1 << 20;

  static std::string fmt_errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
  }
  static void close_pair(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
  }

  static std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos && extra.count(entry.substr(0, eq))) continue;
      out.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
    return out;
  }

  // Waits for the leader to exit without reaping it.
  static bool wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      siginfo_t info{};
      int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r < 0 || info.si_pid == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  Result<std::string> read_first_line(std::chrono::milliseconds limit) {
    auto& st = *state_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string buf;
    std::string err;
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        st.pending = buf.substr(nl + 1);
        return buf.substr(0, nl);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("fake did not print its port in time; stderr: " + err);
      pollfd fds[2] = {{st.stdout_fd, POLLIN, 0}, {st.stderr_fd, POLLIN, 0}};
      int n = poll(fds, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      char chunk[4096];
      if (fds[1].revents) {
        ssize_t got = read(st.stderr_fd, chunk, sizeof chunk);
        if (got > 0 && err.size() < kTextCap) err.append(chunk, static_cast<std::size_t>(got));
      }
      if (fds[0].revents) {
        ssize_t got = read(st.stdout_fd, chunk, sizeof chunk);
        if (got <= 0) return fail("fake exited before printing its port; stderr: " + err);
        buf.append(chunk, static_cast<std::size_t>(got));
      }
    }
  }

  // Keeps reading both streams so a chatty fake never blocks on a full pipe.
  void start_drain() {
    State* st = state_.get();
    st->out_text = st->pending;
    st->drain = std::thread([st] {
      bool out_open = true, err_open = true;
      while ((out_open || err_open) && !st->stop_drain) {
        pollfd fds[2] = {{out_open ? st->stdout_fd : -1, POLLIN, 0},
                         {err_open ? st->stderr_fd : -1, POLLIN, 0}};
        int n = poll(fds, 2, 50);
        if (n <= 0) continue;
        char chunk[4096];
        for (int i = 0; i < 2; ++i) {
          if (!fds[i].revents) continue;
          ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
          if (got <= 0) {
            (i == 0 ? out_open : err_open) = false;
            continue;
          }
          std::lock_guard lock(st->text_mutex);
          std::string& text = i == 0 ? st->out_text : st->err_text;
          if (text.size() < kTextCap) text.append(chunk, static_cast<std::size_t>(got));
        }
      }
    });
  }

  std::unique_ptr<State> state_;
};

}  // namespace tq::testing
