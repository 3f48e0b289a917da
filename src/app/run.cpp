#include "app/run.h"

#include "core/http/http_server.h"
#include "core/process/process.h"

#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "shell/dispatcher.h"
#include "app/instance.h"
#include "app/menu.h"
#include "app/setup.h"
#include "app/shell_commands.h"
#include "app/updater.h"
#include "platform/shell_headless.h"
#include "platform/window.h"

namespace tq {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  const std::function<Result<Context>()>* constructor;
  std::optional<Result<Context>> result;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace((*job->constructor)());
  } catch (const std::exception& e) {
    job->result.emplace(fail(e.what()));
  } catch (...) {
    job->result.emplace(fail("unknown exception"));
  }
  return nullptr;
}

[[noreturn]] void die(const std::string& line, int status) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

Result<Context> run_inner(std::span<const assets::CompressedAsset> assets) {
  Context c;
  c.config = config::app_config();
  c.package = c.config.package;
  c.allowed_plugin_commands = config::allowed_plugin_commands();
  c.assets = assets;
  TQ_TRY(config::parse_version(c.package.version));
  return c;
}

Context create_context_or_exit(const std::function<Result<Context>()>& constructor) {
  ContextJob job{&constructor, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) die(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)), 1);
  pthread_setname_np(thread, "tq-context");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    die("tarnquiver shell: the generated application context failed during creation", 101);
  }
  return std::move(**job.result);
}

bool wants_headless(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") return true;
  }
  auto unset = [](const char* name) {
    const char* v = std::getenv(name);
    return !v || !*v;
  };
  return unset("DISPLAY") && unset("WAYLAND_DISPLAY");
}

int run(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Every caller that waits for a place holds its connection: the system's limit on open
  // descriptors, not a number of ours, is the last bound on how many may wait. Children inherit the
  // raised limit; they start with only the descriptors they are given.
  http_server::raise_descriptor_limit();
  // A block of a mebibyte or more (a long line of a run, an answer, a piece of a journal) is given
  // back to the system when it is freed. Left to itself the allocator raises this threshold to
  // the largest block freed (up to 32 MiB) and keeps such blocks in its arenas: twelve lines of
  // 15.5 MiB left 360 MiB resident after their turn, against 23 MiB with it.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (auto args = instance::check_arguments({argv, argv + argc}); !args.start) {
    std::fputs(args.text.c_str(), args.status == 0 ? stdout : stderr);
    return args.status;
  }
  shell::remember_arguments(argc, argv);
  instance::remember_arguments(argc, argv);

  [[maybe_unused]] Context context = create_context_or_exit([] { return run_inner(assets::entries()); });

  // One instance per data directory, decided before anything reads or writes its files.
  if (auto dir = shell::resolve_app_data_dir()) {
    if (auto locked = instance::lock_data_dir(*dir); !locked) {
      std::fprintf(stderr, "tarnquiver: %s\n", locked.error().c_str());
      return 1;
    }
  }

  std::unique_ptr<shell::Backend> backend;
  shell::WindowBackend* window_backend = nullptr;
  if (!wants_headless(argc, argv)) {
    // The window module (and with it GTK and WebKitGTK) is loaded only here.
    shell::WindowOptions window;
    window.serve_asset = [](std::string_view path) {
      assets::Served served = assets::serve(path);
      return shell::ServedAsset{std::move(served.bytes), std::string(served.content_type)};
    };
    window.content_security_policy = std::string(assets::content_security_policy());
    if (auto made = shell::WindowBackend::open(std::move(window))) {
      window_backend = made->get();
      backend = std::move(*made);
    } else {
      std::fprintf(stderr, "tarnquiver: no window: %s; running headless\n", made.error().c_str());
    }
  }
  // The signals are handled below for either backend.
  if (!backend) backend = std::make_unique<shell::HeadlessBackend>(shell::HeadlessBackend::Options{.handle_signals = false});

  static setup::Neighbours* neighbours = [] {
    auto* n = new setup::Neighbours(setup::production_neighbours());
    n->build_tray = menu::build_tray;
    return n;
  }();
  shell::AppOptions options;
  options.commands = [](shell::Call&& call) { return dispatcher::dispatch(std::move(call)); };
  options.setup = [](shell::App& app) { return setup::run_setup(app, *neighbours); };
  options.on_event = [](shell::App& app, shell::RunEvent event) {
    if (event == shell::RunEvent::exit) setup::run_exit_sequence(app, *neighbours);
  };
  options.plugin_allowed = [](std::string_view command, std::string_view window) {
    return config::plugin_command_allowed(command, window);
  };
  options.plugin_commands = [](shell::Call&& call) {
    return shell_commands::handle_plugin_call(call) || updater::handle_plugin_call(std::move(call));
  };
  options.restarter = [] { instance::restart_program(); };
  shell::AppHandle app = shell::App::create(std::move(backend), std::move(options));
  if (window_backend) window_backend->attach(app);
  menu::install(*app);
  instance::end_on_signals(app, std::getenv("TARNQUIVER_TEST_RESTART_ON_SIGUSR1") != nullptr);
  const int code = app->run();
  // Every child started so far is watched, so each dies with the process below.
  process::end_starts();
  // The process ends here without running static destructors: the server's thread and the task
  // pools are still running and may touch process-wide objects until the very end.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tq
