#include "app/setup.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>

#include "app/config.h"
#include "app/plugs.h"
#include "shell/command_order.h"
#include "shell/metrics.h"
#include "app/updater.h"
#include "chat/benchmark_slot.h"
#include "core/admission.h"
#include "core/tasks.h"
#include "evals/oracle_dispatch.h"
#include "models/downloads.h"
#include "models/health.h"
#include "models/models.h"
#include "models/residency.h"
#include "models/residency_commands.h"
#include "models/status.h"
#include "runtime/conversation_sidecar.h"
#include "server/agent_card.h"
#include "server/server.h"
#include "store/db.h"
#include "traces/explore.h"
#include "training_runs/run_start.h"

namespace tq::setup {

namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Start-up stops here: the step's name and the cause, then the loop ends with a failure.
Status stop_startup(shell::App& app, std::string_view step, const std::string& error) {
  log_line(fmt::format("{}: {}", step, error));
  app.exit(1);
  return {};
}

}  // namespace

Status apply_vibrancy(shell::App&) {
  return fail("the sidebar material is not available on this platform");
}

float residency_budget_gib(double memory_gb) {
  float budget = static_cast<float>(memory_gb) - 24.0f;
  return budget < 0.0f ? 0.0f : budget;
}

std::optional<double> test_memory_gb(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> test_first_slot_port(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view s(text);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 1024 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Neighbours production_neighbours() {
  Neighbours n;
  const std::optional<double> test_memory = test_memory_gb(std::getenv("TARNQUIVER_TEST_MEMORY_GB"));
  const std::optional<std::uint16_t> test_first_port = test_first_slot_port(std::getenv("TARNQUIVER_TEST_FIRST_SLOT_PORT"));
  n.register_updater = [](shell::App&) {
    return updater::validate(updater::resolve(config::app_config().updater, nullptr));
  };
  n.open_store = [](const std::filesystem::path& dir) -> Result<OpenedStore> {
    const Db::Setting token{std::string(server::kTokenSetting), server::gen_token()};
    std::shared_ptr<Db> db = TQ_TRY(Db::open(dir, {&token, 1}));
    OpenedStore store;
    store.reconcile = [db](std::int64_t hours) { return db->reconcile_stale_training_threads(hours); };
    store.register_db = [db](shell::App& app) { app.manage<Db>(db); };
    return store;
  };
  n.detect_machine = [test_memory] {
    auto machine = std::make_shared<Machine>(metrics::detect_machine());
    double memory_gb = static_cast<double>(machine->memory_gb);
    if (test_memory) {
      // Loud, so a forgotten override is never mistaken for the machine.
      log_line(fmt::format("tarnquiver: TARNQUIVER_TEST_MEMORY_GB replaces the detected {:.1f} GB with {:.1f} GB",
                           memory_gb, *test_memory));
      memory_gb = *test_memory;
    }
    return DetectedMachine{memory_gb, [machine](shell::App& app) { app.manage<Machine>(machine); }};
  };
  n.register_metrics_reader = [](shell::App& app) { app.manage<MetricsReader>(std::make_shared<MetricsReader>()); };
  n.build_residency = [test_memory, test_first_port](float budget_gib) -> Registration {
    return [budget_gib, test_memory, test_first_port](shell::App& app) {
      auto options = residency::system_options();
      if (test_memory) options.available_memory_gb = [gb = static_cast<float>(*test_memory)] { return gb; };
      if (test_first_port) {
        log_line(fmt::format("tarnquiver: TARNQUIVER_TEST_FIRST_SLOT_PORT starts local model servers at port {}",
                             *test_first_port));
        options.first_port = *test_first_port;
      }
      // Commands wait for the delayed restore, so they never race the slots it rebuilds.
      options.restore_pending = true;
      if (auto dir = app.app_data_dir()) options.server_records = *dir / "model-servers.json";
      auto slots = std::make_shared<residency::Residency>(budget_gib, std::move(options));
      slots->attach(residency::app_host(app.handle(), [](const std::vector<residency::WarmModelEntry>& warm) {
        std::vector<agent_card::WarmModel> models;
        for (const auto& w : warm) models.push_back({w.id, w.model_path, w.port});
        agent_card::record_warm_models(models);
      }));
      app.manage<residency::Residency>(std::move(slots));
      connect_subsystems(app);
    };
  };
  n.restore_residency = [](shell::AppHandle app) {
    if (auto slots = app->try_state<residency::Residency>()) slots->restore();
  };
  n.shutdown_residency = [](shell::App& app) {
    if (auto slots = app.try_state<residency::Residency>()) slots->shutdown();
  };
  scarvane::set_status_snapshot([](shell::App& app) -> Result<json::Ordered> {
    return models::ordered(commands::status_snapshot(app));
  });
  // Downloads, BenchRuns and ScanJob plug in at their registrations.
  n.refresh_catalog = [] {
    // The fetch blocks for up to its 5 s timeout, so it leaves the worker pool; a failure only
    // leaves the built-in catalogue in place, silently.
    tasks::spawn_blocking([] { (void)models::refresh_catalog(); });
    return Status();
  };
  n.start_server = [](shell::AppHandle app) { return server::start(std::move(app)); };
  n.set_server_shutdown = [] { server::SHUTDOWN.store(true, std::memory_order_release); };
  n.mark_agent_card_stopped = [] { agent_card::mark_stopped(); };
  n.register_downloads = [](shell::App& app) { app.manage<agent_ops::Downloads>(std::make_shared<agent_ops::Downloads>()); };
  n.register_bench_runs = [](shell::App& app) { app.manage<agent_ops::BenchRuns>(std::make_shared<agent_ops::BenchRuns>()); };
  n.register_scan_job = explore::register_scan_job;
  n.ensure_runtime_ready = [](shell::AppHandle app) -> Status {
    if (auto ready = conversation_sidecar::ensure_ready(app); !ready) return fail(ready.error());
    return {};
  };
  bootstrap::set_runtime_health([](const shell::AppHandle& app) { return conversation_sidecar::health(app); });
  n.apply_vibrancy = apply_vibrancy;
  // The tray is built by the window backend at build_tray; the headless shell has none.
  return n;
}

Status run_setup(shell::App& app, const Neighbours& n) {
  const auto start = Clock::now();

  if (n.register_updater) TQ_CHECK(n.register_updater(app));

  auto data_dir = app.app_data_dir();
  if (!data_dir) return stop_startup(app, "app data dir resolved", data_dir.error());

  // The machine is looked at while the store opens: neither needs the other, and reading the
  // processor's description costs a start about a millisecond.
  Clock::duration machine_took{};
  auto detect = [&n, &machine_took] {
    const auto from = Clock::now();
    DetectedMachine detected = n.detect_machine();
    machine_took = Clock::now() - from;
    return detected;
  };
  std::future<DetectedMachine> detecting;
  if (n.detect_machine) {
    try {
      detecting = std::async(std::launch::async, detect);
    } catch (const std::system_error&) {
      detecting = std::async(std::launch::deferred, detect);  // no thread to spare: in turn
    }
  }

  const auto db_start = Clock::now();
  if (n.apply_vibrancy && app.has_window("main")) {
    if (auto s = n.apply_vibrancy(app); !s) {
      log_line(fmt::format("tarnquiver: sidebar vibrancy unavailable: {}", s.error()));
    }
  }
  OpenedStore store;
  if (n.open_store) {
    auto opened = n.open_store(*data_dir);
    if (!opened) return stop_startup(app, "tarnquiver database opened", opened.error());
    store = std::move(*opened);
  }
  const auto db_end = Clock::now();

  DetectedMachine machine;
  if (detecting.valid()) machine = detecting.get();
  Registration residency;
  if (n.detect_machine && n.build_residency) {
    residency = n.build_residency(residency_budget_gib(machine.memory_gb));
  }

  if (store.reconcile) {
    auto count = store.reconcile(24);
    if (!count) {
      log_line(fmt::format("tarnquiver: training-thread reconcile skipped: {}", count.error()));
    } else if (*count > 0) {
      log_line(fmt::format("tarnquiver: reconciled {} stale active training thread(s) to dismissed",
                           *count));
    }
  }

  // Every command and route reaches these through the application handle, in this order.
  for (const Registration* r : std::initializer_list<const Registration*>{&store.register_db, &n.register_metrics_reader,
                                &machine.register_machine, &residency, &n.register_downloads,
                                &n.register_bench_runs, &n.register_scan_job}) {
    if (*r) (*r)(app);
  }

  shell::AppHandle handle = app.handle();
  // The window shows each place where calls wait, and how many, so a waiting caller sees its turn.
  admission::set_wait_notice([weak = std::weak_ptr<shell::App>(handle)](const std::string& place, std::size_t running,
                                                                    std::size_t waiting) {
    if (auto app = weak.lock()) {
      app->emit("place-waiting", json::Value{{"place", place}, {"running", running}, {"waiting", waiting}});
    }
  });
  // The server first: the background work below starts its threads while the server binds.
  if (n.start_server) {
    TQ_CHECK(n.start_server(handle));
    n.server_started->store(true);
  }
  if (n.restore_residency) {
    tasks::spawn_after(n.restore_delay, [handle, restore = n.restore_residency] {
      tasks::spawn_blocking([handle, restore] { restore(handle); });
    });
  }
  if (n.refresh_catalog) {
    tasks::spawn_after(n.catalog_delay, [refresh = n.refresh_catalog] { (void)refresh(); });
  }
  // Oracle runs that a killed earlier instance left behind are ended and marked; private upload
  // copies it left in the temporary folder are removed. One thread does both, one after the other.
  tasks::spawn_blocking([] {
    (void)oracle_dispatch::recover_interrupted_runs();
    (void)remote_training::remove_stale_upload_copies();
  });
  if (n.ensure_runtime_ready) {
    tasks::spawn_after(n.runtime_delay, [handle, ensure = n.ensure_runtime_ready] {
      tasks::spawn_blocking([handle, ensure] {
        Status ready;
        try {
          ready = ensure(handle);
        } catch (const std::exception& e) {
          ready = fail(fmt::format("conversation runtime start task failed: {}", e.what()));
        }
        if (ready) {
          handle->emit("conversation-runtime-ready", nullptr);
        } else {
          log_line(fmt::format("tarnquiver runtime: automatic reconnect failed: {}", ready.error()));
        }
      });
    });
  }

  if (n.build_tray) TQ_CHECK(n.build_tray(app));

  const auto ready = Clock::now();
  log_line(fmt::format("tarnquiver startup: setup-ready={}ms machine={}ms db={}ms",
                       elapsed_ms(start, ready), std::chrono::duration_cast<std::chrono::milliseconds>(machine_took).count(),
                       elapsed_ms(db_start, db_end)));
  return {};
}

void run_exit_sequence(shell::App& app, const Neighbours& n) {
  // Oracle agents end with the application; their tasks are marked as interrupted.
  oracle_dispatch::end_runs_at_exit();
  // No synchronous command runs during or after the exit; the one running finishes first.
  dispatcher::stop_commands(app);
  // Model servers stop before the server is told not to restart; the card is marked last.
  if (n.shutdown_residency) n.shutdown_residency(app);
  if (n.set_server_shutdown) n.set_server_shutdown();
  if (n.mark_agent_card_stopped && n.server_started->load()) n.mark_agent_card_stopped();
}

}  // namespace tq::setup
