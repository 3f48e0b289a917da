#include "app/run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <poll.h>

extern char** environ;

namespace tq {
namespace {

namespace fs = std::filesystem;

TEST(Run, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool on_main = true;
  const pthread_t main_thread = pthread_self();
  Context c = create_context_or_exit([&]() -> Result<Context> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    on_main = pthread_equal(pthread_self(), main_thread);
    return run_inner(assets::entries());
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_FALSE(on_main);
  EXPECT_EQ(c.config.identifier, "com.glimmerast.app");
  EXPECT_EQ(c.package.version, "0.3.44");
  EXPECT_EQ(c.allowed_plugin_commands.size(), 100u);
}

TEST(RunDeathTest, ContextFailureExitsWith101AfterOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_context_or_exit([]() -> Result<Context> { return fail("bad table"); }),
              ::testing::ExitedWithCode(101),
              "^tarnquiver shell: the generated application context failed during creation\n$");
  EXPECT_EXIT(create_context_or_exit([]() -> Result<Context> { throw std::runtime_error("x"); }),
              ::testing::ExitedWithCode(101), "failed during creation");
}

TEST(Run, HeadlessWithoutFlagOnlyWhenNoDisplay) {
  struct Case {
    std::vector<std::string> args;
    const char* display;
    const char* wayland;
    bool headless;
  };
  const Case cases[] = {
      {{"app", "--headless"}, ":0", nullptr, true},
      {{"app"}, nullptr, nullptr, true},
      {{"app"}, "", "", true},
      {{"app"}, ":0", nullptr, false},
      {{"app"}, nullptr, "wayland-0", false},
  };
  const char* old_display = std::getenv("DISPLAY");
  const char* old_wayland = std::getenv("WAYLAND_DISPLAY");
  std::string saved_display = old_display ? old_display : "", saved_wayland = old_wayland ? old_wayland : "";
  for (const auto& c : cases) {
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.wayland ? ::setenv("WAYLAND_DISPLAY", c.wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(wants_headless(static_cast<int>(argv.size()), argv.data()), c.headless);
  }
  old_display ? ::setenv("DISPLAY", saved_display.c_str(), 1) : ::unsetenv("DISPLAY");
  old_wayland ? ::setenv("WAYLAND_DISPLAY", saved_wayland.c_str(), 1) : ::unsetenv("WAYLAND_DISPLAY");
}

// Starts the real executable headless with a private HOME, waits for its start-up line, then
// stops it with SIGTERM.
TEST(Run, HeadlessProcessStartsAndStopsCleanlyOnSigterm) {
  char tmpl[] = "/tmp/tq-run-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  const std::string exe = (fs::path(TQ_BUILD_DIR) / "tarnquiver-desktop").string();
  ASSERT_TRUE(fs::exists(exe)) << exe;

  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string flag = "--headless";
  char* argv[] = {const_cast<char*>(exe.c_str()), flag.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);

  std::string err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (err.find("tarnquiver startup: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{err_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_NE(err.find("tarnquiver startup: setup-ready="), std::string::npos) << err;
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(err_pipe[0]);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const fs::path data = home / "data" / "com.glimmerast.app";
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(data / "tarnquiver.db"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace tq
