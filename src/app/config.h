#pragma once

// The application's configuration record: its identity, the window "main", the front end's
// source, the shell switches, the updater settings and the front end's permission table. Every
// value is a constant of the build.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tq::config {

struct WindowConfig {
  std::string_view label = "main";
  bool create = true;
  std::string_view url = "index.html";
  std::string_view title = "Tarnquiver";
  double width = 1180;
  double height = 820;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true;
  bool transparent = true;
  std::string_view title_bar_style = "overlay";
  bool hidden_title = true;
  int traffic_light_x = 17, traffic_light_y = 25;
  std::string_view theme = "dark";
  bool shadow = true;
  bool accept_first_mouse = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool javascript = true;
  bool link_previews = true;
  bool autofill = true;
};

struct SecurityConfig {
  // Our pages carry a strict policy of their own (see assets::content_security_policy), which
  // replaces the record's "none".
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool isolation = false;
};

struct PackageInfo {
  std::string_view name = "Tarnquiver";
  std::string_view version = "0.3.44";
  std::string_view authors = "Tarnquiver Labs";
  std::string_view description = "Tarnquiver Desktop";
  std::string_view crate_name = "tarnquiver";
};

// The self-updater's feed and key. No feed and no key ship with the build: both come from the
// settings or the environment, and without both nothing is checked or installed.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string_view product_name = "Tarnquiver";
  std::string_view version = TQ_VERSION;
  std::string_view identifier = "com.glimmerast.app";
  std::vector<WindowConfig> windows{WindowConfig{}};
  SecurityConfig security;
  std::string_view frontend_dist = "../out";
  std::string_view dev_url = "http://localhost:1420/";
  std::vector<std::string_view> bundle_icons{"icons/32x32.png", "icons/128x128.png",
                                             "icons/128x128@2x.png", "icons/icon.icns",
                                             "icons/icon.ico"};
  std::vector<std::string_view> external_bin{"binaries/tarnquiver-node"};
  UpdaterConfig updater;
  PackageInfo package;
};

// The record as the build fixes it.
AppConfig app_config();

// The shell's plug-in commands the front end may call ("plugin:<plugin>|<command>"), 100 names.
std::span<const std::string_view> allowed_plugin_commands();
// A plug-in call passes only from window "main" and only for a listed command.
bool plugin_command_allowed(std::string_view command, std::string_view window_label);
// The opener may open mail, telephone, HTTP and HTTPS addresses only.
bool opener_url_allowed(std::string_view url);

// A release version "major.minor.patch", with an optional leading "v".
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
Result<Version> parse_version(std::string_view text);

}  // namespace tq::config
