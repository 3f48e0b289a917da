#include "app/run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <chrono>
#include <cstring>
#include <sys/file.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>
#include <iterator>
#include <string>
#include <vector>

#include "app/instance.h"
#include "core/process/process.h"
#include "platform/shell.h"
#include "core/http/http_client.h"
#include "core/json/json.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/free_port.h"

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

// The real executable, headless, with a private HOME; standard error is collected.
class AppProcess {
 public:
  AppProcess(const fs::path& home, std::vector<std::string> args, std::vector<std::string> env = {}) {
    const std::string exe = (fs::path(TQ_BUILD_DIR) / "tarnquiver-desktop").string();
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A variable the caller gives wins over these defaults.
    for (std::string defaults : {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                 std::string("PATH=/usr/bin:/bin")}) {
      const auto name = defaults.substr(0, defaults.find('=') + 1);
      if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); })) {
        env.push_back(std::move(defaults));
      }
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      ADD_FAILURE() << "spawn " << exe;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
  }
  ~AppProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  const std::string& err() const { return err_; }

  // Reads standard error until `text` has appeared `times` times in all; false on timeout.
  bool wait_for(std::string_view text, int times = 1, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count(text) < times) {
      if (std::chrono::steady_clock::now() >= deadline || !read_some(1000)) return false;
    }
    return true;
  }

  // Waits for the process to end; its raw wait status.
  int finish() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    while (read_some(200)) {
    }
    return status;
  }

 private:
  int count(std::string_view text) const {
    int n = 0;
    for (auto at = err_.find(text); at != std::string::npos; at = err_.find(text, at + 1)) ++n;
    return n;
  }
  // False at end of stream; true when something was read or the wait timed out while open.
  bool read_some(int timeout_ms) {
    pollfd p{err_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) return pid_ > 0;
    char buf[4096];
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    err_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port nobody listens on right now.
// One GET /health; true when it answers 200 within two seconds.
bool health_ok(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      pollfd p{fd, POLLIN, 0};
      while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, 2000) > 0) {
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 200");
}

bool wait_health(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (health_ok(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST(Run, ArgumentsAnswerOrAreRefused) {
  struct Case {
    std::vector<std::string_view> args;
    bool start;
    int status;
    std::string_view text;
  };
  const Case cases[] = {
      {{"app"}, true, 0, ""},
      {{"app", "--headless"}, true, 0, ""},
      {{"app", "--version"}, false, 0, "tarnquiver-desktop 0.3.44\n"},
      {{"app", "--help"}, false, 0, "usage: tarnquiver-desktop [--headless] [--help] [--version]\n"},
      {{"app", "--headless", "--frobnicate"}, false, 2, "unknown argument '--frobnicate'\nusage: "},
      {{"app", "file.txt"}, false, 2, "unknown argument 'file.txt'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto got = instance::check_arguments(c.args);
    EXPECT_EQ(got.start, c.start);
    EXPECT_EQ(got.status, c.status);
    EXPECT_NE(got.text.find(c.text), std::string::npos) << got.text;
  }
}

TEST(Run, UnknownArgumentExitsTwoBeforeStarting) {
  testing::TempDir home;
  AppProcess app(home.path(), {"--bogus"});
  int status = app.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_NE(app.err().find("unknown argument '--bogus'"), std::string::npos) << app.err();
  EXPECT_FALSE(fs::exists(home.path() / "data")) << "nothing of the application ran";
}

// SIGTERM and SIGHUP both end the process through the exit sequence: the card says stopped.
TEST(Run, HeadlessProcessStopsCleanlyOnSigtermAndSighup) {
  for (int signo : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    testing::TempDir home;
    AppProcess app(home.path(), {"--headless"}, {fmt::format("TARNQUIVER_SERVER_PORT={}", testing::free_port())});
    ASSERT_TRUE(app.wait_for("tarnquiver startup: setup-ready=")) << app.err();
    ::kill(app.pid(), signo);
    int status = app.finish();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const fs::path data = home.path() / "data" / "com.glimmerast.app";
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(data / "tarnquiver.db"));
    auto card = json::parse(read_text(home.path() / ".tarnquiver" / "agent-card.json"));
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(json::write((*card)["app"]["running"]), "false") << app.err();
  }
}

TEST(Run, DataDirectoryLockIsHeldOnce) {
  testing::TempDir dir;
  ASSERT_TRUE(instance::lock_data_dir(dir.path()).has_value());
  const std::string refused = fmt::format("another instance is already running on {}", dir.path().string());
  const std::string named = fmt::format("{} (pid {})", refused, ::getpid());
  auto second = instance::lock_data_dir(dir.path());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), named);

  // Whatever the lock file comes to hold, or whatever comes to stand in its place, the holder
  // keeps the store to itself, and the message names the process that holds the lock, never a
  // pid the file merely holds.
  const fs::path lock = dir.path() / instance::kLockFile;
  const auto rewrite = [&](std::string_view text) {
    fs::remove(lock);
    std::ofstream(lock, std::ios::binary) << text;
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"another pid", [&] { rewrite("4242\nleft over\n"); }},
      {"pid 1", [&] { rewrite("1\n"); }},
      {"terminal controls", [&] { rewrite("(pid \x1b[31mEVIL\x1b[0m not-a-pid\x07)\n"); }},
      {"removed", [&] { fs::remove(lock); }},
      {"a FIFO", [&] { fs::remove(lock); ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a folder", [&] { fs::remove(lock); fs::create_directory(lock); }},
      {"a link", [&] { fs::remove(lock); fs::create_symlink("/dev/null", lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto again = instance::lock_data_dir(dir.path());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), named);
    fs::remove_all(lock);
  }
}

// A start writes its pid only into a lock file it made itself: a hard link or a symbolic link
// planted at the lock path is replaced, and the file it names keeps its bytes.
TEST(Run, TheLockFileIsMadeByTheStartNeverWrittenThroughALink) {
  const std::vector<std::pair<std::string, bool>> plants = {{"a hard link", true}, {"a symbolic link", false}};
  for (const auto& [name, hard] : plants) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    const fs::path victim = dir.path() / "victim.txt";
    std::ofstream(victim, std::ios::binary) << "victim text";
    const fs::path lock = dir.path() / instance::kLockFile;
    if (hard) fs::create_hard_link(victim, lock);
    else fs::create_symlink(victim, lock);
    ASSERT_TRUE(instance::lock_data_dir(dir.path()).has_value());
    EXPECT_EQ(read_text(victim), "victim text");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_EQ(fs::hard_link_count(lock), 1u);
    EXPECT_EQ(read_text(lock), fmt::format("{}\n", ::getpid()));
    // Nothing else is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{std::string(instance::kLockFile), "victim.txt"}));
  }
}

// Another program (flock(1)) holding a lock on `path` until it is killed.
class ForeignLock {
 public:
  explicit ForeignLock(const fs::path& path) {
    // -o: the lock stays with flock itself, not the sleep it runs; both go with their group.
    std::vector<std::string> args = {"flock", "-x", "-o", path.string(), "sleep", "60"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawnp(&pid_, "flock", nullptr, &attr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawnattr_destroy(&attr);
    // Held once a lock of our own cannot be had.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (fd >= 0) ::close(fd);
      if (held) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ForeignLock() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The lock is taken only on what the start made and proved, and a holder is called an instance
// only when it proves to be this application: a hard link at the lock path to a file another
// program locks neither stops the start nor stays locked by it, and a lock another program holds
// on the data directory, or on a file of this user at the lock path, refuses the start naming
// that program and the file it locks.
TEST(Run, TheLockIsOursOrNobodys) {
  struct Case {
    const char* name;
    bool hard_link;  // else: the lock is on the data directory or on a plain file at the lock path
    bool on_directory;
  } cases[] = {
      {"a hard link to a file another program locks", true, false},
      {"another program locks the data directory", false, true},
      {"another program locks a file of ours at the lock path", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir, outside;
    const fs::path victim = outside.path() / "victim.lock";
    std::ofstream(victim, std::ios::binary) << "victim text";
    const fs::path lock = dir.path() / instance::kLockFile;
    if (c.hard_link) fs::create_hard_link(victim, lock);
    if (!c.hard_link && !c.on_directory) std::ofstream(lock, std::ios::binary) << "4242\n";
    ForeignLock holder(c.on_directory ? dir.path() : c.hard_link ? victim : lock);
    ASSERT_GT(holder.pid(), 0);
    auto started = instance::lock_data_dir(dir.path());
    if (c.hard_link) {
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ(read_text(victim), "victim text");
      EXPECT_EQ(fs::hard_link_count(victim), 1u);
      // Once its owner lets go, the outside file is nobody's: this process holds no lock on it.
      // (The owner's child may still hold the lock for a moment after the owner is reaped, so
      // the lock is looked for until it is free, not once.)
      holder.end();
      const int fd = ::open(victim.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(testing::wait_until([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, std::chrono::seconds(5)))
          << std::strerror(errno);
      ::close(fd);
    } else {
      // Said as what it is: another program, by its name and pid, and the very file it locks.
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(),
                fmt::format("another program (\"flock\", pid {}) holds the lock on {}; this data directory cannot be used "
                            "while it does",
                            holder.pid(), (c.on_directory ? dir.path() : lock).string()));
      EXPECT_EQ(started.error().find("another instance"), std::string::npos);
    }
  }
}

// A second instance on the same data directory leaves the first one's files and server alone.
TEST(Run, SecondInstanceExitsWithoutTouchingTheFirst) {
  testing::TempDir home;
  const std::uint16_t port = testing::free_port();
  AppProcess first(home.path(), {"--headless"}, {fmt::format("TARNQUIVER_SERVER_PORT={}", port)});
  ASSERT_TRUE(first.wait_for("tarnquiver startup: setup-ready=")) << first.err();
  ASSERT_TRUE(wait_health(port)) << first.err();
  const fs::path card = home.path() / ".tarnquiver" / "agent-card.json";
  // The first instance may rewrite its own card meanwhile; what must hold is that it stays its.
  const auto card_says = [&] {
    auto doc = json::parse(read_text(card));
    if (!doc) return std::string("unreadable");
    return json::write((*doc)["app"]["pid"]) + " " + json::write((*doc)["app"]["running"]);
  };
  const auto dir_listing = [&] {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(home.path() / ".tarnquiver")) {
      if (!e.path().filename().string().starts_with(".")) names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(card_says(), fmt::format("{} true", first.pid()));
  const auto files_before = dir_listing();

  AppProcess second(home.path(), {"--headless"}, {fmt::format("TARNQUIVER_SERVER_PORT={}", testing::free_port())});
  int status = second.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(second.err().find(fmt::format("another instance is already running on {} (pid {})",
                                          (home.path() / "data" / "com.glimmerast.app").string(), first.pid())),
            std::string::npos)
      << second.err();
  EXPECT_EQ(card_says(), fmt::format("{} true", first.pid()));
  EXPECT_EQ(dir_listing(), files_before);
  EXPECT_TRUE(health_ok(port));
}

// Two instances with one HOME and two data directories: the discovery files stay the first
// one's while it runs, whether the second serves another port or finds the first on its own.
TEST(Run, SecondInstanceWithAnotherDataDirectoryLeavesTheFirstOnesDiscoveryFiles) {
  for (bool same_port : {false, true}) {
    SCOPED_TRACE(same_port ? "same port" : "another port");
    testing::TempDir home;
    const std::uint16_t port = testing::free_port();
    AppProcess first(home.path(), {"--headless"}, {fmt::format("TARNQUIVER_SERVER_PORT={}", port)});
    ASSERT_TRUE(first.wait_for("tarnquiver startup: setup-ready=")) << first.err();
    ASSERT_TRUE(wait_health(port)) << first.err();
    const fs::path dir = home.path() / ".tarnquiver";
    const auto says = [&] {
      auto card = json::parse(read_text(dir / "agent-card.json"));
      auto api = json::parse(read_text(dir / "desktop-api.json"));
      if (!card || !api) return std::string("unreadable");
      return fmt::format("card {} {} {}, api {} {}", json::write((*card)["app"]["pid"]),
                         json::write((*card)["app"]["running"]), json::write((*card)["app"]["stopped_reason"]),
                         json::write((*api)["pid"]), json::write((*api)["base_url"]));
    };
    const std::string firsts = fmt::format("card {} true null, api {} \"http://127.0.0.1:{}\"", first.pid(),
                                           first.pid(), port);
    ASSERT_EQ(says(), firsts);
    const auto token = (*json::parse(read_text(dir / "desktop-api.json")))["token"].get<std::string>();

    const std::uint16_t second_port = same_port ? port : testing::free_port();
    AppProcess second(home.path(), {"--headless"},
                      {fmt::format("TARNQUIVER_SERVER_PORT={}", second_port),
                       "XDG_DATA_HOME=" + (home.path() / "other-data").string()});
    ASSERT_TRUE(second.wait_for(fmt::format("discovery files belong to another running instance (pid {})",
                                            first.pid())))
        << second.err();
    if (!same_port) EXPECT_TRUE(wait_health(second_port)) << second.err();
    EXPECT_EQ(says(), firsts);
    ::kill(second.pid(), SIGTERM);
    const int status = second.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << second.err();
    EXPECT_EQ(says(), firsts);
    EXPECT_EQ((*json::parse(read_text(dir / "desktop-api.json")))["token"], token);
    EXPECT_TRUE(health_ok(port));
  }
}

// A fresh HOME under umask 000: whatever of the data directory's path is missing is made
// owner-only, not only its last component.
TEST(Run, MissingParentsOfTheDataDirectoryAreMadePrivate) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;  // below the temporary HOME; none: unset
    std::vector<std::string> made;   // below HOME, outermost first
  };
  const Case cases[] = {
      {"no XDG_DATA_HOME", std::nullopt, {".local", ".local/share", ".local/share/com.glimmerast.app"}},
      {"a missing XDG_DATA_HOME", "x/data", {"x", "x/data", "x/data/com.glimmerast.app"}},
  };
  const char* old_home = std::getenv("HOME");
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved_home = old_home ? old_home : "";
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    c.xdg ? ::setenv("XDG_DATA_HOME", (home.path() / *c.xdg).c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    const mode_t old_mask = ::umask(0);
    auto dir = shell::resolve_app_data_dir();
    ::umask(old_mask);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, home.path() / c.made.back());
    for (const auto& made : c.made) {
      SCOPED_TRACE(made);
      EXPECT_EQ(fs::status(home.path() / made).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
  old_xdg ? ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}

// The restart replaces the process in place: the new program binds the same port and answers.
TEST(Run, RestartServesHealthOnTheSamePort) {
  testing::TempDir home;
  const std::uint16_t port = testing::free_port();
  AppProcess app(home.path(), {"--headless"},
                 {fmt::format("TARNQUIVER_SERVER_PORT={}", port), "TARNQUIVER_TEST_RESTART_ON_SIGUSR1=1"});
  ASSERT_TRUE(app.wait_for("tarnquiver startup: setup-ready=")) << app.err();
  ASSERT_TRUE(wait_health(port)) << app.err();
  ::kill(app.pid(), SIGUSR1);
  ASSERT_TRUE(app.wait_for("tarnquiver startup: setup-ready=", 2)) << app.err();
  EXPECT_TRUE(wait_health(port, std::chrono::seconds(30))) << app.err();
  ::kill(app.pid(), SIGTERM);
  int status = app.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << app.err();
}

// The processes running `sleep` with the one argument `marker`.
std::vector<pid_t> sleeping_with(const std::string& marker) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == "sleep" + std::string(1, '\0') + marker + std::string(1, '\0')) found.push_back(std::stoi(name));
  }
  return found;
}

// A restart replaces the program in place, and every child that dies with it dies then: the
// children being started as it comes are watched first, and none starts after.
TEST(Run, ARestartLeavesNoChildBeingStartedUnwatched) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string marker = fmt::format("3000.{}{}", ::getpid(), round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Threads that start children as fast as they can, keeping every handle.
      for (int t = 0; t < 4; ++t) {
        std::thread([marker] {
          std::vector<process::Child> kept;
          for (int i = 0; i < 200; ++i) {
            process::Command cmd("sleep");
            cmd.args = {marker};
            cmd.die_with_parent = true;
            auto child = process::Child::spawn(cmd);
            if (child) kept.push_back(std::move(*child));
          }
          for (;;) ::pause();
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      // The restarted program is this test program, running no test, quietly.
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, STDOUT_FILENO);
      static std::string exe = fs::read_symlink("/proc/self/exe").string();
      static std::string filter = "--gtest_filter=NoSuchTest.None";
      char* argv[] = {exe.data(), filter.data(), nullptr};
      instance::remember_arguments(2, argv);
      instance::restart_program();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<pid_t> left;
    for (int i = 0; i < 150; ++i) {
      left = sleeping_with(marker);
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t p : left) ::kill(p, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " children outlived the restart";
  }
}

// Calls to a command-line tool that hangs wait in the tool's own share: status and health still
// answer while many listings hang, and no tool process (nor a child of one) outlives the
// application, whether it is ended with SIGTERM or killed outright.
class HungTool : public ::testing::Test {
 protected:
  struct Calls {
    std::set<pid_t> listings, others, children;
  };
  Calls calls() const {
    Calls out;
    std::istringstream lines(read_text(pids_));
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      const pid_t pid = std::stoi(line.substr(0, space));
      const std::string rest = line.substr(space + 1);
      (rest == "child" ? out.children : rest.starts_with("capture-import list-classification-runs") ? out.listings
                                                                                                    : out.others)
          .insert(pid);
    }
    return out;
  }
  static bool running(pid_t pid) {
    const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  // Every process the tool started has ended within a while.
  ::testing::AssertionResult all_gone() const {
    const Calls seen = calls();
    std::vector<pid_t> all(seen.listings.begin(), seen.listings.end());
    all.insert(all.end(), seen.others.begin(), seen.others.end());
    all.insert(all.end(), seen.children.begin(), seen.children.end());
    for (int i = 0; i < 500; ++i) {
      if (std::none_of(all.begin(), all.end(), running)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string left;
    for (pid_t pid : all) {
      if (running(pid)) {
        left += fmt::format(" {}", pid);
        ::kill(pid, SIGKILL);
      }
    }
    return ::testing::AssertionFailure() << "still running:" << left;
  }

  AppProcess start() {
    port_ = testing::free_port();
    return AppProcess(home_.path(), {"--headless"},
                      {fmt::format("TARNQUIVER_SERVER_PORT={}", port_),
                       fmt::format("TARNQUIVER_BIN={}", TQ_FAKES_DIR "/hung-tool"),
                       fmt::format("FAKE_HUNG_TOOL_PIDS={}", pids_.string())});
  }
  std::string token() const {
    auto doc = json::parse(read_text(home_.path() / ".tarnquiver" / "desktop-api.json"));
    return doc && doc->contains("token") ? (*doc)["token"].get<std::string>() : "";
  }
  // Sends GET /v1/classifiers and leaves the connection open without reading.
  int send_listing(const std::string& bearer) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    const std::string req = fmt::format(
        "GET /v1/classifiers HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", bearer);
    [[maybe_unused]] auto n = ::write(fd, req.data(), req.size());
    return fd;
  }

  testing::TempDir home_;
  fs::path pids_ = home_.path() / "tool-pids";
  std::uint16_t port_ = 0;
};

TEST_F(HungTool, ListingsWaitInTheToolsShareAndTheToolDiesWithTheApplication) {
  for (const int signo : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signo == SIGKILL ? "SIGKILL" : "SIGTERM");
    fs::remove(pids_);
    AppProcess app = start();
    ASSERT_TRUE(app.wait_for("tarnquiver startup: setup-ready=")) << app.err();
    ASSERT_TRUE(wait_health(port_)) << app.err();
    const std::string bearer = token();
    ASSERT_FALSE(bearer.empty());

    // Listings have four places of their own, whatever else the application runs.
    const auto running_calls = [&] {
      const Calls seen = calls();
      return static_cast<std::size_t>(std::count_if(seen.listings.begin(), seen.listings.end(), running));
    };
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) held.push_back(send_listing(bearer));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running_calls() < 4 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(running_calls(), 4u) << app.err();

    // The rest of the application answers at once while the tool's share is full.
    http_client::Settings settings;
    settings.connect_timeout = std::chrono::seconds(3);
    settings.total_timeout = std::chrono::seconds(10);
    const http_client::Client client(settings);
    const std::string base = fmt::format("http://127.0.0.1:{}", port_);
    for (int i = 0; i < 3; ++i) {
      auto status = client.send(http_client::Request::get(base + "/v1/status").header("Authorization", "Bearer " + bearer));
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(status->status, 200) << status->body;
      EXPECT_TRUE(health_ok(port_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(running_calls(), 4u);
    EXPECT_EQ(calls().listings.size(), 4u);

    ::kill(app.pid(), signo);
    app.finish();
    EXPECT_TRUE(all_gone());
    for (int fd : held) ::close(fd);
  }
}

}  // namespace
}  // namespace tq
