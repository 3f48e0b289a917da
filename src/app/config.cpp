/*
 * Answers what the front end may call and open, and parses release versions. Plug-in calls are
 * matched whole against a fixed list and tied to one window label, while opener addresses are
 * matched by prefix. The tables are compile-time constants and the functions keep no state, so
 * they can be called in any order and from any thread. A bad version comes back as a failed Result
 * that quotes the complete input.
 */
#include "app/config.h"

#include <algorithm>
#include <charconv>

namespace tq::config {

namespace {

// Resolved from the default sets of the core plug-ins, the two single window permissions
// (set_size, start_dragging), the opener's and the updater's default sets.
constexpr std::string_view kAllowedPluginCommands[] = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
    "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows", "plugin:app|shell_version", "plugin:app|version",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors",
    "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|set_size",
    "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
};

// Compared exactly as written: mail and telephone addresses need only the colon, web addresses
// also the two slashes.
constexpr std::string_view kOpenerSchemes[] = {"mailto:", "tel:", "http://", "https://"};

}  // namespace

// Each call builds a fresh record, so a caller may fill in its own copy, such as the updater
// settings, without changing what others get.
AppConfig app_config() { return AppConfig{}; }

// The span views static storage and stays valid for the life of the process.
std::span<const std::string_view> allowed_plugin_commands() { return kAllowedPluginCommands; }

// The label is tested first, so another window is refused even for a listed command.
bool plugin_command_allowed(std::string_view command, std::string_view window_label) {
  if (window_label != "main") return false;
  // The match covers the full name, prefix and case included: "plugin:window|set_size" is found,
  // "window|set_size" is not.
  return std::ranges::find(kAllowedPluginCommands, command) != std::end(kAllowedPluginCommands);
}

bool opener_url_allowed(std::string_view url) {
  return std::ranges::any_of(kOpenerSchemes, [&](std::string_view s) { return url.starts_with(s); });
}

// Eats the text from the left: "v1.2.3" loses its "v", then yields 1, 2 and 3. Exactly three
// numbers are required.
Result<Version> parse_version(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  Version v;
  // The order must follow the text, since the loop writes the i-th number through the i-th
  // pointer.
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const char* end = rest.data() + rest.size();
    // For an unsigned target from_chars takes neither sign nor leading space, so "-1.0.0" fails,
    // and a number beyond 64 bits is reported through ec.
    auto [ptr, ec] = std::from_chars(rest.data(), end, *parts[i]);
    if (ec != std::errc() || ptr == rest.data()) return fail(fmt::format("invalid version: {}", text));
    rest.remove_prefix(static_cast<std::size_t>(ptr - rest.data()));
    // A dot must follow the first two numbers only; "1.2" fails here at i = 1 because nothing is
    // left.
    if (i < 2) {
      if (!rest.starts_with('.')) return fail(fmt::format("invalid version: {}", text));
      rest.remove_prefix(1);
    }
  }
  if (!rest.empty()) return fail(fmt::format("invalid version: {}", text));
  return v;
}

}  // namespace tq::config
