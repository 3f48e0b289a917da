#include "app/menu.h"

#include <cerrno>
#include <cstring>

#include "app/assets.h"
#include "core/process/process.h"
#include "core/tasks.h"
#include "shell/bin.h"
#include "shell/command_order.h"
#include "shell/dispatcher.h"

namespace tq::menu {

namespace {

using shell::MenuItem;
using Standard = MenuItem::Standard;

MenuItem text(std::string id, std::string title) {
  return MenuItem{MenuItem::Kind::text, Standard::none, std::move(id), std::move(title)};
}
MenuItem separator() { return MenuItem{MenuItem::Kind::separator, Standard::none, {}, {}}; }
MenuItem standard(Standard s) { return MenuItem{MenuItem::Kind::standard, s, {}, {}}; }

constexpr std::string_view kIconIds[] = {"stamp", "paper", "graphite", "classic"};
// The window icon when nothing else was chosen.
constexpr std::string_view kDefaultIcon = "stamp";

shell::WindowBackend* window_of(shell::App& app) { return dynamic_cast<shell::WindowBackend*>(&app.backend()); }

// The tray's trace-tool items run `scarvane up` / `scarvane down` on the blocking pool, so the
// window never waits for them; their outcome, a failure to start included, is not reported.
void run_trace_tool(std::string argument) {
  tasks::spawn_blocking([argument = std::move(argument)] {
    process::Command cmd = bin::command("scarvane");
    cmd.arg(argument);
    process::RunOptions options;
    options.timeout = std::chrono::minutes(10);
    try {
      (void)process::run(std::move(cmd), options);
    } catch (...) {
    }
  });
}

// The encoded image; the window decodes it, so the headless application needs no image loader.
Result<std::string> load_icon(std::string_view icon_id) {
  auto bytes = assets::get(fmt::format("/brand/app-icons/{}.png", icon_id));
  if (!bytes) return fail(fmt::format("read icon failed: {}", std::strerror(ENOENT)));
  return std::move(*bytes);
}

}  // namespace

std::vector<shell::Submenu> app_menu() {
  // The platform's About/Services/Hide group has no GTK counterpart beyond About and Quit.
  return {
      {"Tarnquiver",
       {standard(Standard::about), text("check-for-updates", "Check for Updates…"), separator(),
        standard(Standard::quit)}},
      {"Edit",
       {standard(Standard::undo), standard(Standard::redo), separator(), standard(Standard::cut),
        standard(Standard::copy), standard(Standard::paste), standard(Standard::select_all)}},
      {"Window",
       {standard(Standard::minimize), standard(Standard::full_screen), separator(),
        standard(Standard::bring_all_to_front)}},
  };
}

std::vector<shell::MenuItem> tray_entries() {
  return {
      text("show", "Show Tarnquiver"),
      text("tray-check-for-updates", "Check for Updates…"),
      separator(),
      text("connect", "Connect (start Scarvane)"),
      text("disconnect", "Disconnect (stop Scarvane)"),
      separator(),
      text("quit", "Quit Tarnquiver"),
  };
}

void show_window(shell::App& app) {
  if (!app.has_window("main")) return;
  app.show_window("main");
}

void request_update_check(shell::App& app) {
  show_window(app);
  // A choice made while the page still loads is kept for it; without a window there is no page.
  if (shell::WindowBackend* window = window_of(app)) {
    window->emit_held("check-for-updates", "null");
  } else {
    app.emit("check-for-updates", nullptr);
  }
}

void on_menu_event(shell::App& app, std::string_view id) {
  if (id == "check-for-updates") request_update_check(app);
}

void on_tray_menu_event(shell::App& app, std::string_view id) {
  if (id == "show") {
    show_window(app);
  } else if (id == "tray-check-for-updates") {
    request_update_check(app);
  } else if (id == "connect" || id == "disconnect") {
    run_trace_tool(id == "connect" ? "up" : "down");
  } else if (id == "quit") {
    app.exit(0);
  }
}

void install(shell::App& app) {
  shell::WindowBackend* window = window_of(app);
  if (!window) return;
  shell::AppHandle handle = app.handle();
  std::weak_ptr<shell::App> weak = handle;
  window->set_app_menu(app_menu(), [weak](std::string_view id) {
    if (auto a = weak.lock()) on_menu_event(*a, id);
  });
  if (auto icon = load_icon(kDefaultIcon)) window->set_default_icon(std::move(*icon));
}

Status build_tray(shell::App& app) {
  shell::WindowBackend* window = window_of(app);
  if (!window) return {};
  auto icon = window->default_icon();
  if (!icon) return fail("no default window icon");
  shell::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.tooltip = "Tarnquiver";
  spec.icon_png = std::move(*icon);
  spec.items = tray_entries();
  std::weak_ptr<shell::App> weak = app.handle();
  spec.on_item = [weak](std::string_view id) {
    if (auto a = weak.lock()) on_tray_menu_event(*a, id);
  };
  return window->build_tray(std::move(spec));
}

Result<std::string> set_app_icon(shell::App& app, const std::string& icon_id) {
  if (std::find(std::begin(kIconIds), std::end(kIconIds), icon_id) == std::end(kIconIds)) {
    return fail(fmt::format("unknown app icon: {}", icon_id));
  }
  const std::string image = TQ_TRY(load_icon(icon_id));
  if (shell::WindowBackend* window = window_of(app)) {
    // The command runs on a thread of its own; only the toolkit calls go to the event loop.
    Status shown = dispatcher::on_main_thread(app, [&]() -> Status {
      if (window->has_window("main")) TQ_CHECK(window->set_window_icon("main", image));
      // Linux trays have no template images, so the icon always shows in its own colours.
      if (window->has_tray(kTrayId)) TQ_CHECK(window->set_tray_icon(kTrayId, image));
      return {};
    });
    TQ_CHECK(shown);
  }
  return icon_id;
}

TQ_COMMANDS(menu) {
  registry.command("set_app_icon", [](shell::App& app, std::string icon_id) {
    return set_app_icon(app, icon_id);
  });
}

}  // namespace tq::menu
