#pragma once
// What the window tests share: a private X server, a temporary HOME, the application run with a
// probe, and checks of the snapshots it saves.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "core/process/process.h"
#include "platform/gtk/image.h"
#include "support/free_port.h"

namespace tq::gui_fixture {

namespace fs = std::filesystem;

inline std::optional<std::string> find_xvfb() {
  process::Command probe("Xvfb");
  auto found = process::find_program(probe);
  if (!found) return std::nullopt;
  return *found;
}

// Without Xvfb the window tests skip on a developer's machine; under CI=true they fail instead, so
// a machine without a display never turns the suite blind.
#define TQ_REQUIRE_XVFB(found)                                                              \
  do {                                                                                      \
    if (!(found)) {                                                                         \
      const char* ci = std::getenv("CI");                                                   \
      if (ci && std::string_view(ci) == "true") GTEST_FAIL() << "Xvfb is not installed (CI=true)"; \
      GTEST_SKIP() << "Xvfb is not installed";                                              \
    }                                                                                       \
  } while (0)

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

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The application on display `x` with HOME `home`, the probe and a snapshot file, until it ends;
// `extra` sets variables (or removes those without a value).
inline Result<process::Output> run_app(const XServer& x, const fs::path& home, const std::string& probe,
                                const fs::path& snapshot, const EnvChanges& extra = {},
                                std::chrono::seconds limit = std::chrono::seconds(150)) {
  const fs::path runtime = home / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  process::Command app(std::string(TQ_BUILD_DIR) + "/tarnquiver-desktop");
  app.set_env("HOME", home.string())
      .remove_env("XDG_DATA_HOME")
      .remove_env("WAYLAND_DISPLAY")
      .remove_env("DBUS_SESSION_BUS_ADDRESS")
      .set_env("XDG_RUNTIME_DIR", runtime.string())
      .set_env("DISPLAY", x.display)
      .set_env("NO_AT_BRIDGE", "1")
      .set_env("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
      .set_env("TARNQUIVER_GUI_PROBE", probe)
      .set_env("TARNQUIVER_GUI_SNAPSHOT", snapshot.string())
      // The local server on a port of its own, and the hosted catalogue never fetched: nothing
      // listens at that address.
      .set_env("TARNQUIVER_SERVER_PORT", std::to_string(testing::free_port()))
      .set_env("TARNQUIVER_CATALOG_URL", fmt::format("http://127.0.0.1:{}/catalog.json", testing::free_port()));
  for (const auto& [name, value] : extra) {
    if (value) app.set_env(name, *value);
    else app.remove_env(name);
  }
  process::RunOptions opts;
  opts.timeout = limit;
  return process::run(app, opts);
}

// The snapshot shows the page: the window's width, a page's height and more than one colour.
inline void expect_page_snapshot(const fs::path& snapshot, const std::string& log, const std::string& keep_as) {
  ASSERT_TRUE(fs::exists(snapshot)) << log;
  std::string png = read_file(snapshot);
  fs::copy_file(snapshot, fs::path(TQ_BUILD_DIR) / keep_as, fs::copy_options::overwrite_existing);
  auto image = shell::decode_image(png);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1180);
  EXPECT_GT(image->height, 600);
  bool varied = false;
  for (std::size_t i = 4; i + 4 <= image->rgba.size() && !varied; i += 4) {
    varied = !std::equal(image->rgba.begin(), image->rgba.begin() + 4, image->rgba.begin() + i);
  }
  EXPECT_TRUE(varied) << "the snapshot is one flat colour";
}

inline void write_text(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

inline std::vector<std::string> lines_with(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// A downloaded catalogue model under `home`, served by the stand-in model server (which answers
// with `server_script`); returns its id.
inline std::string install_slot_model(const fs::path& home, const std::string& server_script) {
  // Its directory with a config.json, and no incomplete marker.
  const std::string model_id = "gemma-4-e2b-it-qat-mlx-vlm-tarnquiver";
  const fs::path model = home / ".tarnquiver/models" / model_id;
  write_text(model / "config.json", R"({"max_position_embeddings":32768})");
  write_text(model / "fake-server.json", server_script);
  // Served by a program found on the search path (~/.local/bin), never by the model directory.
  write_text(model / "tarnquiver.serving.json",
             R"({"schema_version":"tarnquiver.serving.v1","server":{"launcher":"tq-fake-slot-server","model_arg":"--model","required_flags":["--ctx-size","4096"]}})");
  write_text(home / ".local/bin/tq-fake-slot-server",
             fmt::format("#!/bin/sh\nexec {} {}/model_server.mjs \"$@\"\n", TQ_NODE, TQ_FAKES_DIR),
             fs::perms::owner_all);
  return model_id;
}

// 24 reviews, two labels, twelve tickets: each ticket (the leakage group) holds one review of
// each label, so every split can take whole tickets.
inline std::string grouped_reviews_csv() {
  std::string csv = "text,label,ticket\n";
  const char* good[] = {"great", "lovely", "fine", "superb"};
  const char* bad[] = {"awful", "broken", "poor", "dreadful"};
  for (int g = 0; g < 12; ++g) {
    csv += fmt::format("{} service number {},pos,t{}\n", good[g % 4], g, g);
    csv += fmt::format("{} service number {},neg,t{}\n", bad[g % 4], g, g);
  }
  return csv;
}

// The bundled command-line tool.
inline std::string cli_bundle() { return std::string(TQ_SOURCE_DIR) + "/resources/tarnquiver-cli/bundle/tarnquiver.js"; }

// A run that may warm slots: memory for them, a first slot port of its own (other tests serve on
// the built-in one at the same time), the command-line tool at `tool`, and none of the host's
// settings that would pick other models, servers or keys; then `more`.
inline EnvChanges slot_run_env(const std::string& tool, const EnvChanges& more = {}) {
  EnvChanges env = {{"TARNQUIVER_TEST_MEMORY_GB", "64"},
                    {"TARNQUIVER_TEST_FIRST_SLOT_PORT", std::to_string(testing::free_port_run(4))},
                    {"TARNQUIVER_BIN", tool},
                    {"TARNQUIVER_MODEL_HOME", std::nullopt},
                    {"TARNQUIVER_MLX_VLM_SERVER", std::nullopt},
                    {"TARNQUIVER_BUNDLED_BIN", std::nullopt},
                    {"TARNQUIVER_BUNDLED_PACKAGE_ROOT", std::nullopt},
                    {"TARNQUIVER_BUNDLED_NODE", std::nullopt},
                    {"TARNQUIVER_API_KEY", std::nullopt}};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The Slots view's steps that warm slot 1 with `model_id`, then `rest`.
inline json::Value after_warm_slot(const std::string& model_id, const json::Value& rest) {
  json::Value steps = json::Value::array({
      {{"show", "#/residency"}, {"settle_ms", 0}},
      {{"click", "Add slot"}, {"timeout_ms", 60000}},
      {{"select", "Model"}, {"value", model_id}, {"within", "Slot 1"}},
      {{"click", "Warm"}, {"within", "Slot 1"}},
      {{"wait_text", "Running"}, {"within", "Slot 1"}, {"timeout_ms", 90000}},
  });
  for (const auto& step : rest) steps.push_back(step);
  return steps;
}

// The run ended by itself with every probe step done.
inline void expect_probe_done(const process::Output& out) {
  EXPECT_FALSE(out.timed_out) << out.err;
  EXPECT_TRUE(out.status.success()) << out.status.describe() << "\n" << out.err;
  EXPECT_EQ(out.err.find("tarnquiver probe: step "), std::string::npos) << out.err;
}

// A text the page must not show is checked by a last step that waits for it briefly: the run then
// ends with that step failed, and with every step before it done.
inline json::Value absent(const std::string& text, const std::string& within = "") {
  json::Value step = {{"wait_text", text}, {"timeout_ms", 2500}};
  if (!within.empty()) step["within"] = within;
  return step;
}

// The run ended because its last step, a check that the page does not show `text`, failed;
// every step before it was done.
inline void expect_only_absence_failed(const process::Output& out, std::size_t steps, const std::string& text) {
  EXPECT_FALSE(out.timed_out) << out.err;
  EXPECT_EQ(out.status.describe(), "exit status: 1") << out.err;
  EXPECT_NE(out.err.find(fmt::format("tarnquiver probe: step {} failed: the page does not show \"{}\"", steps, text)),
            std::string::npos)
      << out.err;
  EXPECT_EQ(lines_with(out.err, "tarnquiver probe: step ").size(), 1u) << out.err;
}

// The conversation runtime the command-line tool started outlives the application; it is ended
// with the test.
struct RuntimeReaper {
  fs::path state;
  ~RuntimeReaper() {
    auto parsed = json::parse(read_file(state));
    if (parsed && parsed->contains("pid") && (*parsed)["pid"].is_number_integer()) {
      ::kill((*parsed)["pid"].get<pid_t>(), SIGTERM);
    }
  }
};

}  // namespace tq::gui_fixture
