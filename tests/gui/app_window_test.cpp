// Starts the real application on a private X server, lets the page call a command through the
// bridge and saves what the window shows.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/process.h"
#include "platform/gtk/image.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> find_xvfb() {
  process::Command probe("Xvfb");
  auto found = process::find_program(probe);
  if (!found) return std::nullopt;
  return *found;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tq-gui-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// An X server on a display it picks itself, stopped with the test.
struct XServer {
  std::optional<process::Child> child;
  std::string display;

  Status start(const std::string& program) {
    process::Command cmd(program);
    for (const char* a : {"-displayfd", "1", "-screen", "0", "1400x1000x24", "-nolisten", "tcp"}) cmd.arg(a);
    cmd.stdout_mode = process::Stdio::pipe();
    child.emplace(TQ_TRY(process::Child::spawn(cmd)));
    process::LineReader lines(child->take_stdout());
    auto line = TQ_TRY(lines.next({}, std::chrono::seconds(30)));
    if (!line || line->empty()) return fail("Xvfb did not report its display");
    display = ":" + *line;
    return {};
  }
  ~XServer() {
    if (child) child->kill();
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AppWindow, PageCallsACommandThroughTheBridgeAndShowsTheFrontEnd) {
  auto xvfb = find_xvfb();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  XServer x;
  ASSERT_TRUE(x.start(*xvfb).has_value());

  TempDir home;
  const fs::path runtime = home.path / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path snapshot = home.path / "window.png";

  process::Command app(std::string(TQ_BUILD_DIR) + "/tarnquiver-desktop");
  app.set_env("HOME", home.path.string())
      .remove_env("XDG_DATA_HOME")
      .remove_env("WAYLAND_DISPLAY")
      .remove_env("DBUS_SESSION_BUS_ADDRESS")
      .set_env("XDG_RUNTIME_DIR", runtime.string())
      .set_env("DISPLAY", x.display)
      .set_env("NO_AT_BRIDGE", "1")
      .set_env("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
      .set_env("TARNQUIVER_GUI_PROBE", R"({"id":900001,"cmd":"set_app_icon","args":{"iconId":"paper"}})")
      .set_env("TARNQUIVER_GUI_SNAPSHOT", snapshot.string());
  process::RunOptions opts;
  opts.timeout = std::chrono::seconds(120);
  auto out = process::run(app, opts);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->timed_out) << out->err;
  EXPECT_TRUE(out->status.success()) << out->status.describe() << "\n" << out->err;
  EXPECT_NE(out->err.find("tarnquiver startup: setup-ready="), std::string::npos) << out->err;
  EXPECT_NE(out->err.find("tarnquiver probe: reply 900001 true \"paper\"\n"), std::string::npos) << out->err;

  // The snapshot shows the page: the window's size and more than one colour.
  ASSERT_TRUE(fs::exists(snapshot)) << out->err;
  std::string png = read_file(snapshot);
  fs::copy_file(snapshot, fs::path(TQ_BUILD_DIR) / "gui-window.png", fs::copy_options::overwrite_existing);
  auto image = shell::decode_image(png);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1180);
  EXPECT_GT(image->height, 600);
  bool varied = false;
  for (std::size_t i = 4; i + 4 <= image->rgba.size() && !varied; i += 4) {
    varied = !std::equal(image->rgba.begin(), image->rgba.begin() + 4, image->rgba.begin() + i);
  }
  EXPECT_TRUE(varied) << "the snapshot is one flat colour";
  // The application made its data directory under the private HOME.
  EXPECT_TRUE(fs::exists(home.path / ".local/share/com.glimmerast.app"));
}

}  // namespace
}  // namespace tq
