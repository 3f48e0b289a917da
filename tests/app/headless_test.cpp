// The headless application maps no GUI library, and every way of not getting a window ends in
// a headless start that says why.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/http/http_client.h"
#include "support/temp_dir.h"

namespace tq {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kBuiltExe = fs::path(TQ_BUILD_DIR) / "tarnquiver-desktop";

// One start of the application with a private HOME, stopped with SIGTERM at the end.
class Started {
 public:
  Started(const fs::path& exe, const fs::path& home, std::vector<std::string> extra_env,
          std::vector<std::string> args) {
    int err_pipe[2];
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                    // Any free port: the server's own port may be in use.
                                    "TARNQUIVER_SERVER_PORT=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = exe.string();
    std::vector<char*> argv = {program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
  }

  ~Started() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads standard error until the start-up line (setup has finished) or a minute has passed.
  const std::string& wait_started() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (err_.find("tarnquiver startup: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{err_fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      err_.append(buf, static_cast<std::size_t>(n));
    }
    return err_;
  }

  std::string maps() const {
    std::ifstream in(fs::path("/proc") / std::to_string(pid_) / "maps");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::string err_;
};

// The lines of /proc/<pid>/maps that name a GUI library or the window module.
std::vector<std::string> gui_mappings(const std::string& maps) {
  std::vector<std::string> found;
  std::istringstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    // The file's own name only: a build directory may well have "gtk" in its path.
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (const char* name : {"gtk", "gdk", "webkit", "javascriptcore", "appindicator"}) {
      if (file.find(name) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

TEST(Headless, TheRunningApplicationMapsNoGuiLibrary) {
  ASSERT_TRUE(fs::exists(kBuiltExe)) << kBuiltExe;
  TempDir home;
  Started app(kBuiltExe, home.path(), {}, {"--headless"});
  const std::string& err = app.wait_started();
  ASSERT_NE(err.find("tarnquiver startup: setup-ready="), std::string::npos) << err;
  const std::string maps = app.maps();
  ASSERT_NE(maps.find("tarnquiver-desktop"), std::string::npos) << maps;
  EXPECT_EQ(gui_mappings(maps), std::vector<std::string>{});
}

// The loader maps only what start-up uses: the cryptography library and libzip (which needs it),
// libcurl, libsecret and the brotli decoder are loaded at their first use.
TEST(Headless, TheExecutableLoadsNoLibraryThatOnlyLaterWorkNeeds) {
  ASSERT_TRUE(fs::exists(kBuiltExe)) << kBuiltExe;
  // With this variable set the loader lists what it would map and runs nothing.
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 '" + kBuiltExe.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listed;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) listed.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << listed;
  ASSERT_NE(listed.find("libc.so"), std::string::npos) << listed;
  for (const char* lib : {"libcrypto", "libssl", "libzip", "libcurl", "libsecret", "libbrotli"}) {
    EXPECT_EQ(listed.find(lib), std::string::npos) << lib << " in\n" << listed;
  }
}

// A copy of the executable in a directory of its own, with whatever sits beside it.
// Port 0 asks for any free port: the discovery file must name the one bound, and the server's
// self-probe must reach it there (probing port 0 would fail and restart the server for ever).
TEST(Headless, AnEphemeralPortIsTheOneTheDiscoveryFileNames) {
  TempDir home;
  Started app(kBuiltExe, home.path(), {}, {"--headless"});
  app.wait_started();
  const fs::path file = home.path() / ".tarnquiver" / "desktop-api.json";
  std::string base_url;
  for (int i = 0; i < 300 && base_url.empty(); ++i) {
    std::ifstream in(file);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_discarded() && doc.contains("base_url")) base_url = doc["base_url"].get<std::string>();
    if (base_url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(base_url.empty()) << "no discovery file at " << file;
  EXPECT_FALSE(base_url.ends_with(":0")) << base_url;
  auto health = http_client::Client().send(http_client::Request::get(base_url + "/health"));
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
}

TEST(Headless, WithoutAWorkingWindowModuleTheApplicationRunsHeadlessAndSaysWhy) {
  ASSERT_TRUE(fs::exists(kBuiltExe)) << kBuiltExe;
  struct Case {
    std::string name;
    std::string module_bytes;  // written beside the copy; none when empty
    std::string display;
    std::string said;
  };
  const Case cases[] = {
      {"no module", "", ":0", "tarnquiver: no window: no window module libtarnquiver-gtk.so beside the executable; running headless"},
      {"not a library", "not an ELF file", ":0", "tarnquiver: no window: cannot load "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path exe = dir.path() / "bin" / "tarnquiver-desktop";
    fs::create_directories(exe.parent_path());
    fs::copy_file(kBuiltExe, exe);
    if (!c.module_bytes.empty()) {
      std::ofstream(exe.parent_path() / "libtarnquiver-gtk.so") << c.module_bytes;
    }
    fs::create_directories(dir.path() / "home");
    Started app(exe, dir.path() / "home", {"DISPLAY=" + c.display}, {});
    const std::string& err = app.wait_started();
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_NE(err.find("tarnquiver startup: setup-ready="), std::string::npos) << err;
    EXPECT_EQ(gui_mappings(app.maps()), std::vector<std::string>{});
  }
}

// The module is there, but no display answers: it says so and the application runs headless.
TEST(Headless, AModuleWithoutADisplayLeavesTheApplicationHeadless) {
  ASSERT_TRUE(fs::exists(fs::path(TQ_BUILD_DIR) / "libtarnquiver-gtk.so"));
  TempDir home;
  Started app(kBuiltExe, home.path(), {"DISPLAY=:65000", "XDG_RUNTIME_DIR=" + home.path().string()}, {});
  const std::string& err = app.wait_started();
  EXPECT_NE(err.find("tarnquiver: no window: cannot open a display; running headless"), std::string::npos) << err;
  EXPECT_NE(err.find("tarnquiver startup: setup-ready="), std::string::npos) << err;
}

}  // namespace
}  // namespace tq
