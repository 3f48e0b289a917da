/*
 * Drives start-up and exit against fake neighbours, so the order of steps can be checked without a
 * real database, server or tray. Each fake writes a line into a shared Recorder, and the tests
 * compare that log with the captured stderr, the state the app holds and the code run() returns.
 * The set of fakes is built first, then altered for the case at hand, and only then used by the
 * setup and exit callbacks, which hold it by reference. The first tests need no app and check how
 * memory sizes and override strings are turned into numbers.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "support/shell_test_support.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

// A private HOME and XDG_DATA_HOME for the test's lifetime.
class TempHome {
 public:
  // The old values are read before setenv overwrites them, otherwise the destructor would restore
  // the temporary paths. mkdtemp fills in the X characters of the template in place, so it needs a
  // writable array and not a string literal.
  TempHome() {
    char tmpl[] = "/tmp/tq-setup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    old_home_ = getenv_or("HOME");
    old_xdg_ = getenv_or("XDG_DATA_HOME");
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  // The environment belongs to the whole process, so it is put back before the directory it points
  // to is removed.
  ~TempHome() {
    restore("HOME", old_home_);
    restore("XDG_DATA_HOME", old_xdg_);
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  // Keeps an unset variable apart from one set to an empty string, so that restore() can unset the
  // first and set the second.
  static std::optional<std::string> getenv_or(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  }
  fs::path dir_;
  std::optional<std::string> old_home_, old_xdg_;
};

// The budget is the memory minus 24, held at zero: 64 gives 40, while 16 would give -8 and gives
// 0. These whole numbers are exact in a float, so plain equality is enough.
TEST(Setup, ResidencyBudgetIsMemoryMinus24NeverNegative) {
  struct Case {
    double memory_gb;
    float budget;
  };
  for (auto c : {Case{16, 0.0f}, Case{24, 0.0f}, Case{25, 1.0f}, Case{64, 40.0f}, Case{0, 0.0f}}) {
    SCOPED_TRACE(c.memory_gb);
    EXPECT_EQ(setup::residency_budget_gib(c.memory_gb), c.budget);
  }
}

// The whole text must be a finite number above zero. A leading space or a trailing "GB" rejects
// it, and so does "1e400", which is beyond the range of a double.
TEST(Setup, TestMemoryOverrideTakesOnlyAPositiveNumberOfGb) {
  struct Case {
    const char* text;
    std::optional<double> gb;
  };
  const Case cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},   {"64", 64.0},          {"25.5", 25.5},
      {"0", std::nullopt},     {"-8", std::nullopt}, {"64GB", std::nullopt}, {" 64", std::nullopt},
      {"inf", std::nullopt},   {"nan", std::nullopt}, {"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    EXPECT_EQ(setup::test_memory_gb(c.text), c.gb);
  }
}

// Both ends of the range, 1024 and 65535, are accepted. Just outside it, 65536 and -1 must be
// refused and not wrapped into 16 bits, where they would become 0 and 65535.
TEST(Setup, TestFirstSlotPortTakesOnlyAnUnprivilegedPort) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {nullptr, std::nullopt}, {"", std::nullopt},       {"24000", 24000},       {"1024", 1024},
      {"65535", 65535},        {"1023", std::nullopt},   {"65536", std::nullopt}, {"-1", std::nullopt},
      {"8089x", std::nullopt}, {" 8089", std::nullopt},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text ? text : "(unset)");
    EXPECT_EQ(setup::test_first_slot_port(text), port);
  }
}

// Fake neighbours that record the order in which start-up and exit reach them.
struct Recorder {
  // Guards steps, because machine detection and the opening of the store overlap and both add to
  // the log.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  // Returns a copy, so the caller can read it after the lock is released.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return steps;
  }
};

// Each N makes a distinct type, which lets state_order() tell the registrations apart by their
// type names.
template <int N>
struct Fake {};

// Nothing is logged until the returned function runs, so building a registration and applying it
// show up as separate steps. It holds the Recorder by reference, so the Recorder must outlive it,
// but it has its own copy of the name.
template <int N>
setup::Registration registers(Recorder& r, std::string name) {
  return [&r, name](shell::App& app) {
    r.add("register " + name);
    app.manage(std::make_shared<Fake<N>>());
  };
}

// The lambdas keep a reference to the Recorder and the raw budget_seen pointer, so both must
// outlive the returned set, and budget_seen must not be null.
setup::Neighbours fakes(Recorder& r, float* budget_seen) {
  setup::Neighbours n;
  n.register_updater = [&r](shell::App&) { r.add("updater"); return Status{}; };
  n.detect_machine = [&r] {
    r.add("detect");
    // 64 GB of memory leads to the budget of 40 that build_residency receives.
    return setup::DetectedMachine{64, registers<3>(r, "Machine")};
  };
  n.build_residency = [&r, budget_seen](float budget) {
    r.add("residency");
    *budget_seen = budget;
    return registers<4>(r, "Residency");
  };
  n.apply_vibrancy = [&r](shell::App&) { r.add("vibrancy"); return Status{}; };
  n.open_store = [&r](const fs::path& dir) -> Result<setup::OpenedStore> {
    // Only the last path component is logged, since the temporary directory in front of it differs
    // from run to run.
    r.add("store " + dir.filename().string());
    setup::OpenedStore s;
    s.register_db = registers<1>(r, "Db");
    s.reconcile = [&r](std::int64_t hours) -> Result<std::uint64_t> {
      r.add(fmt::format("reconcile {}", hours));
      // This count comes back in the stderr line "reconciled 3 stale active training thread(s)".
      return 3;
    };
    return s;
  };
  n.register_metrics_reader = registers<2>(r, "MetricsReader");
  n.register_downloads = registers<5>(r, "Downloads");
  n.register_bench_runs = registers<6>(r, "BenchRuns");
  n.register_scan_job = registers<7>(r, "ScanJob");
  n.start_server = [&r](shell::AppHandle) {
    r.add("server");
    return Status{};
  };
  n.build_tray = [&r](shell::App&) { r.add("tray"); return Status{}; };
  n.shutdown_residency = [&r](shell::App&) { r.add("shutdown residency"); };
  n.set_server_shutdown = [&r] { r.add("SHUTDOWN"); };
  n.mark_agent_card_stopped = [&r] { r.add("agent card stopped"); };
  return n;
}

TEST(Setup, RunsItsStepsInOrderThenTheExitSequence) {
  TempHome home;
  Recorder r;
  // A budget is never negative, so -1 would still be here if build_residency had not been called.
  float budget = -1;
  setup::Neighbours n = fakes(r, &budget);
  shell::AppOptions options;
  options.setup = [&](shell::App& app) {
    auto s = setup::run_setup(app, n);
    // Asking for exit inside setup lets run() return on the test's own thread once start-up is
    // over, after the exit event has run the exit sequence.
    app.exit(0);
    return s;
  };
  options.on_event = [&](shell::App& app, shell::RunEvent e) {
    if (e == shell::RunEvent::exit) setup::run_exit_sequence(app, n);
  };
  testing::Harness h(nullptr, std::move(options));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(h.app->run(), 0);
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(budget, 40.0f);
  // The machine is looked at while the store opens, so those two come in either order; the
  // residency is built from what was found. The headless shell has no window "main", so vibrancy
  // is skipped.
  std::vector<std::string> steps = r.get();
  // Stops the test here if the log is too short for the indexing and the begin() + 3 below.
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[0], "updater");
  EXPECT_EQ((std::set<std::string>{steps[1], steps[2]}), (std::set<std::string>{"detect", "store com.glimmerast.app"}));
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 3, steps.end()),
            (std::vector<std::string>{"residency", "reconcile 24", "register Db", "register MetricsReader",
                                      "register Machine", "register Residency", "register Downloads",
                                      "register BenchRuns", "register ScanJob", "server", "tray",
                                      "shutdown residency", "SHUTDOWN", "agent card stopped"}));
  // One entry for each registration, in the order they were applied: Fake<1> is Db and Fake<7> is
  // ScanJob.
  EXPECT_EQ(h.app->state_order().size(), 7u);
  EXPECT_EQ(h.app->state_order().front(), typeid(Fake<1>).name());
  EXPECT_EQ(h.app->state_order().back(), typeid(Fake<7>).name());

  auto reconciled = err.find("tarnquiver: reconciled 3 stale active training thread(s) to dismissed\n");
  auto startup = err.find("tarnquiver startup: setup-ready=");
  ASSERT_NE(reconciled, std::string::npos) << err;
  ASSERT_NE(startup, std::string::npos) << err;
  EXPECT_LT(reconciled, startup);
  // The search resumes one character past the first match, so any hit would be a second copy of
  // the line.
  EXPECT_EQ(err.find("tarnquiver startup:", startup + 1), std::string::npos) << "written once";
  EXPECT_EQ(err.find('\n', startup), err.size() - 1) << "the last line setup writes";
  // The fake store creates no directory, so this one was made during start-up. The mask leaves out
  // the special bits above the ordinary permission bits.
  EXPECT_EQ(fs::status(home.dir() / "data" / "com.glimmerast.app").permissions() & fs::perms::all,
            fs::perms::owner_all);
}

// Each case replaces one fake with a failing one, and run() must then return 1 without printing
// the startup line. The tray case fails late, after the registrations and the server start.
TEST(Setup, FailuresBeforeRegistrationStopStartUp) {
  struct Case {
    std::string name;
    std::function<void(setup::Neighbours&)> breaks;
    std::string line;
    bool card_marked;  // the exit sequence marks the card only once the server was started
  };
  const Case cases[] = {
      {"store", [](setup::Neighbours& n) {
         n.open_store = [](const fs::path&) -> Result<setup::OpenedStore> { return fail("disk full"); };
       }, "tarnquiver database opened: disk full\n", false},
      {"updater", [](setup::Neighbours& n) {
         n.register_updater = [](shell::App&) -> Status { return fail("bad feed"); };
       }, "Failed to setup app: bad feed\n", false},
      {"tray", [](setup::Neighbours& n) {
         n.build_tray = [](shell::App&) -> Status { return fail("no default window icon"); };
       }, "Failed to setup app: no default window icon\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    Recorder r;
    float budget = 0;
    setup::Neighbours n = fakes(r, &budget);
    c.breaks(n);
    shell::AppOptions options;
    options.setup = [&](shell::App& app) { return setup::run_setup(app, n); };
    // The exit event arrives after a failed setup too, which is how the tray case gets its card
    // marked.
    options.on_event = [&](shell::App& app, shell::RunEvent e) {
      if (e == shell::RunEvent::exit) setup::run_exit_sequence(app, n);
    };
    testing::Harness h(nullptr, std::move(options));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(h.app->run(), 1);
    auto steps = r.get();
    // Counting, not just finding, also catches a card that is marked twice.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "agent card stopped"), c.card_marked ? 1 : 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(err.find("tarnquiver startup:"), std::string::npos);
    // By the time the tray fails the states are already registered, so only the two earlier
    // failures must leave none.
    if (c.name != "tray") EXPECT_TRUE(h.app->state_order().empty());
  }
}

TEST(Setup, RuntimeReadinessBroadcastsItsEventOnceReady) {
  TempHome home;
  Recorder r;
  float budget = 0;
  setup::Neighbours n = fakes(r, &budget);
  n.runtime_delay = std::chrono::milliseconds(0);
  n.ensure_runtime_ready = [](shell::AppHandle) { return Status{}; };
  std::promise<std::string> event;
  auto backend = std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false});
  // The listener is added before the backend is moved into the app. A promise takes one value
  // only, so a second event of this name would make set_value throw.
  backend->add_event_listener([&](const std::string& name, const std::string& payload) {
    if (name == "conversation-runtime-ready") event.set_value(payload);
  });
  shell::AppOptions options;
  options.setup = [&](shell::App& app) { return setup::run_setup(app, n); };
  auto app = shell::App::create(std::move(backend), std::move(options));
  // run() blocks until exit is requested, so it gets its own thread while this one waits for the
  // event.
  std::thread loop([&] { app->run(); });
  // The promise keeps its value, so nothing is lost if the event fires before this call.
  auto payload = event.get_future();
  ASSERT_EQ(payload.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(payload.get(), "null");
  app->exit(0);
  // The loop uses locals of this test by reference, so it must end before they are destroyed.
  loop.join();
}

// A headless shell that says it has the window "main".
class WindowedBackend : public shell::HeadlessBackend {
 public:
  WindowedBackend() : HeadlessBackend(Options{.handle_signals = false}) {}
  // Start-up skips vibrancy when there is no window "main", so this answer is what makes it try.
  bool has_window(std::string_view label) const override { return label == "main"; }
};

TEST(Setup, VibrancyIsReportedUnavailableAndStartUpGoesOn) {
  TempHome home;
  Recorder r;
  float budget = 0;
  setup::Neighbours n = fakes(r, &budget);
  // Puts the real function in place of the fake, so the attempt shows up on stderr and not in the
  // log.
  n.apply_vibrancy = setup::apply_vibrancy;
  shell::AppOptions options;
  options.setup = [&](shell::App& app) {
    auto s = setup::run_setup(app, n);
    app.exit(0);
    return s;
  };
  auto app = shell::App::create(std::make_unique<WindowedBackend>(), std::move(options));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app->run(), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tarnquiver: sidebar vibrancy unavailable: "), std::string::npos) << err;
  EXPECT_NE(err.find("tarnquiver startup: setup-ready="), std::string::npos) << err;
  auto steps = r.get();
  // The tray comes after vibrancy in start-up, so finding it shows that the failure did not stop
  // the sequence.
  EXPECT_NE(std::find(steps.begin(), steps.end(), "tray"), steps.end());
}

}  // namespace
}  // namespace tq
