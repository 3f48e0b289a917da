#pragma once

// The start-up sequence (the setup callback) and the exit sequence. Each neighbouring subsystem
// enters through one member of `Neighbours`; an empty member is a subsystem not in this build,
// and its step is skipped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "platform/shell.h"

namespace tq::setup {

// Registers one shared object with the application (done in the fixed order of step 8).
using Registration = std::function<void(shell::App&)>;

struct DetectedMachine {
  double memory_gb = 0;
  Registration register_machine;
};

struct OpenedStore {
  Registration register_db;
  // Dismisses active training threads untouched for this many hours; the count changed.
  std::function<Result<std::uint64_t>(std::int64_t hours)> reconcile;
};

struct Neighbours {
  // Step 2: the self-updater plug-in.
  std::function<Status(shell::App&)> register_updater;
  // Step 4: the machine's facts, then the residency supervisor built with the memory budget.
  std::function<DetectedMachine()> detect_machine;
  std::function<Registration(float budget_gib)> build_residency;
  // Step 5: the main window's sidebar vibrancy; an error is only reported.
  std::function<Status(shell::App&)> apply_vibrancy;
  // Step 6: the store in the application data directory.
  std::function<Result<OpenedStore>(const std::filesystem::path& app_data_dir)> open_store;
  // Step 8: the shared objects that are created at registration.
  Registration register_metrics_reader;
  Registration register_downloads;
  Registration register_bench_runs;
  Registration register_scan_job;
  // Step 9: the residency restore (blocking; runs on the blocking pool).
  std::function<void(shell::AppHandle)> restore_residency;
  // Step 10: the model catalogue refresh; its outcome is discarded.
  std::function<Status()> refresh_catalog;
  // Step 11: the local server, on a thread of its own; returns at once.
  std::function<Status(shell::AppHandle)> start_server;
  // Step 12: makes sure the conversation runtime is ready (blocking).
  std::function<Status(shell::AppHandle)> ensure_runtime_ready;
  // Step 13: the tray with its menu.
  std::function<Status(shell::App&)> build_tray;

  // The exit sequence, in this order.
  std::function<void(shell::App&)> shutdown_residency;
  std::function<void()> set_server_shutdown;
  std::function<void()> mark_agent_card_stopped;
  // Set once the server has been started; a start-up that failed before it leaves the card as
  // it was (it may describe another instance's server).
  std::shared_ptr<std::atomic<bool>> server_started = std::make_shared<std::atomic<bool>>(false);

  // Delays of the three background tasks, counted from their start.
  std::chrono::milliseconds restore_delay{500};
  std::chrono::milliseconds catalog_delay{1500};
  std::chrono::milliseconds runtime_delay{900};
};

// The subsystems present in this build.
Neighbours production_neighbours();

// The sidebar vibrancy on Linux: no desktop offers a behind-window blur material to a GTK window,
// so it reports itself unavailable and the window keeps its own dark background.
Status apply_vibrancy(shell::App& app);

// The memory the local models may use: the machine's memory minus 24 GiB, never below 0.
float residency_budget_gib(double memory_gb);

// A test hook read from the environment at start: TARNQUIVER_TEST_MEMORY_GB makes the program
// take the machine for one of that many GB, all of it available, so that slots can warm on a
// small test machine. The value when the text is a positive finite number of GB, else none (the
// hook is off and the detected memory is used).
std::optional<double> test_memory_gb(const char* text);

// A test hook read from the environment at start: TARNQUIVER_TEST_FIRST_SLOT_PORT moves the first
// port the local model servers try, so parallel tests do not all start at the same one. The port
// when the text is a whole number from 1024 to 65535, else none (the built-in first port is used).
std::optional<std::uint16_t> test_first_slot_port(const char* text);

// The setup callback.
Status run_setup(shell::App& app, const Neighbours& neighbours);

// The exit sequence of the run-event callback.
void run_exit_sequence(shell::App& app, const Neighbours& neighbours);

}  // namespace tq::setup
