#pragma once

// The shell with a window: GTK 3 and WebKitGTK. The window "main" shows our own pages from the
// `tq` URI scheme; the page calls commands through the script message handler "tq" and hears
// back through `window.__tq` (reply, channel, event), evaluated on the GTK main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "platform/shell.h"

namespace tq::shell {

// The origin every page of ours is served from.
inline constexpr std::string_view kAppOrigin = "tq://app/";

// ----- Pure pieces of the bridge (no GTK needed) ---------------------------------------------

// True when a page address belongs to our own origin.
bool is_app_origin(std::string_view uri);

// One call posted by the page: {"id": u64, "cmd": "<name>", "args": {...}}.
struct BridgeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  json::Value args = json::Value::object();
};
// The error names what was wrong; `id_out` is set whenever the id could be read, so the page
// can still be answered.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::optional<std::uint64_t>* id_out);

// The scripts that deliver to the page; every JSON argument is already JSON text.
std::string reply_script(std::uint64_t call_id, bool ok, std::string_view json_text);
std::string channel_script(std::uint64_t channel_id, std::uint64_t index, std::string_view json_text);
std::string event_script(std::string_view event, std::string_view payload_json);

// Where navigation away from our origin may go: the system opener takes mail, telephone, HTTP
// and HTTPS addresses; anything else (file:, javascript:, data:, ...) goes nowhere.
bool may_hand_to_opener(std::string_view uri);

// ----- Native surfaces the menu module fills in ----------------------------------------------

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

// A decoded image: RGBA, 8 bits per channel, rows without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

// Decodes PNG (or any format the image loader knows); the error is the decoder's text.
Result<Image> decode_image(std::string_view bytes);

using MenuHandler = std::function<void(std::string_view id)>;

struct TraySpec {
  std::string id;
  std::string tooltip;
  Image icon;
  std::vector<MenuItem> items;  // text items and separators
  MenuHandler on_item;
};

// One file of our pages, as the asset protocol serves it.
struct ServedAsset {
  std::string bytes;
  std::string content_type;
};

struct GtkOptions {
  // Answers every request path of our origin (never fails: unknown paths get the start page).
  std::function<ServedAsset(std::string_view path)> serve_asset;
  // Sent with every page as its Content-Security-Policy header.
  std::string content_security_policy;
};

// Test hooks, read from the environment at start: TARNQUIVER_GUI_PROBE holds one bridge message
// that the page posts once it has loaded; when its reply has reached the page the reply is
// written to standard error ("tarnquiver probe: reply <id> <ok> <value>"), a snapshot of the page
// is saved to TARNQUIVER_GUI_SNAPSHOT when that is set, and the application exits.
class GtkBackend : public Backend {
 public:
  // Fails when no display can be opened; the caller then runs headless.
  static Result<std::unique_ptr<GtkBackend>> create(GtkOptions options);
  ~GtkBackend() override;

  Status create_windows() override;
  int run_loop() override;
  void post(std::function<void()> fn) override;
  void request_exit(int code) override;
  bool on_loop_thread() const override;
  void emit(std::string_view event, std::string payload_json) override;
  bool has_window(std::string_view label) const override;
  void show_window(std::string_view label) override;

  void cleanup() override;

  // Called before the loop starts. The app receives the page's calls; the menu bar is shown
  // above the page of window "main" once it exists.
  void attach(std::weak_ptr<App> app);
  void set_app_menu(std::vector<Submenu> menu, MenuHandler on_item);
  void set_default_icon(Image icon);
  std::optional<Image> default_icon() const;

  // The remaining calls run on the event-loop thread only.
  // Builds the tray; when no indicator host is running it simply stays unseen.
  Status build_tray(TraySpec spec);
  bool has_tray(std::string_view id) const;
  Status set_window_icon(std::string_view label, const Image& icon);
  Status set_tray_icon(std::string_view id, const Image& icon);

 private:
  explicit GtkBackend(GtkOptions options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::shell
