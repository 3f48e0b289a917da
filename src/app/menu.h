#pragma once

// The native surfaces besides the page: the application menu, the tray, bringing the window
// "main" forward, the request to the front end to check for updates, and the app icon.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/shell.h"
#include "platform/window.h"

namespace tq::menu {

inline constexpr std::string_view kTrayId = "tarnquiver-tray";

// The application menu: "Tarnquiver", "Edit" and "Window", with the standard items GTK can act on.
std::vector<shell::Submenu> app_menu();
// The tray's seven entries, in order.
std::vector<shell::MenuItem> tray_entries();

// Brings the window "main" forward; nothing when there is none.
void show_window(shell::App& app);
// show_window, then the event "check-for-updates" (null payload) to the front end.
void request_update_check(shell::App& app);

// Each handler acts on its own ids only and ignores every other.
void on_menu_event(shell::App& app, std::string_view id);
void on_tray_menu_event(shell::App& app, std::string_view id);

// Gives a window backend its menu and default icon; nothing for the headless shell.
void install(shell::App& app);
// Builds the tray at the end of setup; the headless shell has none.
Status build_tray(shell::App& app);

// The command `set_app_icon`: replaces the icon of the window "main" and of the tray.
Result<std::string> set_app_icon(shell::App& app, const std::string& icon_id);

}  // namespace tq::menu
