#pragma once

// What the window module (libtarnquiver-gtk.so) provides: the toolkit's event loop, the window
// "main" with its web view, and the tray. The module is loaded only when a window opens, so the
// headless application maps no GUI library. This header is all the module and the application
// share: standard types only, no function of either side, so the module needs no symbol of the
// executable and the executable none of the module's beyond its one entry point.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tq::shell {

struct MenuItem {
  enum class Kind { text, separator, standard };
  enum class Standard {
    none, about, quit, undo, redo, cut, copy, paste, select_all, minimize, full_screen,
    bring_all_to_front,
  };
  Kind kind = Kind::text;
  Standard standard = Standard::none;
  std::string id;     // text items
  std::string title;  // text items
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

using MenuHandler = std::function<void(std::string_view id)>;

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::string icon_png;  // encoded image bytes
  std::vector<MenuItem> items;  // text items and separators
  MenuHandler on_item;
};

// One file of our pages, as the asset protocol serves it.
struct ServedAsset {
  std::string bytes;
  std::string content_type;
};

// What the toolkit asks of the application. Every callback runs on the loop thread.
struct ToolkitHooks {
  // Answers every request path of the `tq` scheme.
  std::function<ServedAsset(std::string_view path)> serve_asset;
  // Sent with every page as its Content-Security-Policy header.
  std::string content_security_policy;
  // A string the page posted to the script message handler "tq".
  std::function<void(std::string text)> on_message;
  // Whether the web view may go to an address; false keeps it where it is.
  std::function<bool(const std::string& uri, bool new_window)> allow_navigation;
  // The page of window "main" finished loading for the first time.
  std::function<void()> on_first_load;
  // The page shown in window "main" went: another page took its place (a reload or a load of
  // another address), its web process ended, or the window closed.
  std::function<void()> on_page_gone;
  // The window "main" showed the files dropped on it (absolute paths).
  std::function<void(std::vector<std::string> paths)> on_file_drop;
};

struct MainWindowSpec {
  std::string title;
  std::string version;
  std::string start_uri;
  std::vector<Submenu> menu;  // shown in the title bar; empty for none
  MenuHandler on_menu;
  std::string icon_png;  // empty for the toolkit's default
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Runs the loop on the calling thread until quit; returns the code quit was given.
  virtual int run_loop() = 0;
  // From any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual void quit(int code) = 0;
  virtual bool on_loop_thread() const = 0;

  // Loop thread only.
  virtual Status create_main_window(MainWindowSpec spec) = 0;
  // From any thread: false once the window is gone.
  virtual bool has_main_window() const = 0;
  virtual void show_main_window() = 0;
  virtual Status set_window_icon(std::string_view png) = 0;

  // From any thread: scripts reach the page of "main" in the order of the calls; `after` (may
  // be empty) runs on the loop thread once its script has run. Nothing runs while no page is
  // attached.
  virtual void run_script(std::string script, std::function<void()> after) = 0;
  // From any thread: the address the page shows, empty while there is no page.
  virtual std::string page_uri() const = 0;
  // Saves what the page shows as a PNG file; `done` runs on the loop thread.
  virtual void save_snapshot(std::string path, std::function<void(Status)> done) = 0;

  // Loop thread only. When no indicator host is running the tray simply stays unseen.
  virtual Status build_tray(TraySpec spec) = 0;
  virtual bool has_tray(std::string_view id) const = 0;
  virtual Status set_tray_icon(std::string_view id, std::string_view png) = 0;

  // Closes the window and the tray at the end of the process.
  virtual void cleanup() = 0;

  // From any thread: runs fn on the loop thread once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  // Loop thread only: the window "main"'s title; its size in logical pixels; a move of the
  // window by the pointer, as a press on its title bar starts one. Each fails once the window
  // is gone.
  virtual Result<std::string> window_title() const = 0;
  virtual Status set_window_size(int width, int height) = 0;
  virtual Status start_window_drag() = 0;
};

// The module's one entry point, looked up by this name. It answers null with *error set when
// the module was built for another interface or no display can be opened.
inline constexpr unsigned kToolkitAbi = 3;
inline constexpr const char* kToolkitEntry = "tarnquiver_toolkit_open";
using ToolkitEntry = Toolkit* (*)(unsigned abi, const ToolkitHooks* hooks, std::string* error);

}  // namespace tq::shell
