#pragma once

// The shell with a window. The toolkit (GTK 3 and WebKitGTK) lives in the module
// libtarnquiver-gtk.so beside the executable and is loaded only here, when a window opens. This
// side holds what needs no toolkit: the bridge's formats, the page of window "main" and the
// window test's probe. The window "main" shows our own pages from the `tq` URI scheme; the page
// calls commands through the script message handler "tq" and hears back through `window.__tq`
// (reply, channel, event).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"
#include "platform/toolkit.h"

namespace tq::shell {

// The origin every page of ours is served from.
inline constexpr std::string_view kAppOrigin = "tq://app/";

// ----- The bridge's formats ----------------------------------------------------------------------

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
// Offers a held event, numbered `key`, to the page's listeners; a page that took it (now or at an
// earlier offer) answers {"tq_taken": key} through the message handler.
std::string held_event_script(std::uint64_t key, std::string_view event, std::string_view payload_json);

// Where navigation away from our origin may go: the system opener takes mail, telephone, HTTP
// and HTTPS addresses; anything else (file:, javascript:, data:, ...) goes nowhere.
bool may_hand_to_opener(std::string_view uri);

// Hands an address to the system opener (xdg-open) on the blocking pool, detached: what it
// starts is the user's. The caller has checked the address with may_hand_to_opener.
void open_external(std::string uri);

// ----- Finding the module ------------------------------------------------------------------------

inline constexpr std::string_view kToolkitModule = "libtarnquiver-gtk.so";

// Where the module may be, in order: beside the executable, then lib/tarnquiver-desktop/ beside
// the executable's bin/ (an installed tree).
std::vector<std::filesystem::path> toolkit_module_candidates(const std::filesystem::path& executable);

// ----- The backend -------------------------------------------------------------------------------

struct WindowOptions {
  // Answers every request path of our origin (never fails: unknown paths get the start page).
  std::function<ServedAsset(std::string_view path)> serve_asset;
  std::string content_security_policy;
  // Where to look for the module; empty for toolkit_module_candidates of the running program.
  std::vector<std::filesystem::path> module_candidates;
};

// ----- The window test's probe ------------------------------------------------------------------

// Test hooks, read from the environment at start. TARNQUIVER_GUI_PROBE holds either one bridge
// message or a JSON array of steps, run in order once the page has loaded, each after the
// previous one is done:
//   {"id": N, "cmd": "...", "args": {...}}   the page posts the message; done when its reply has
//                                            reached the page ("tarnquiver probe: reply <id>
//                                            <ok> <value>")
//   {"wait_event": "<name>", "contains": "<text>"}
//                                            done once a broadcast event of that name whose
//                                            payload holds the text has been sent after the
//                                            event that ended the previous wait (or since the
//                                            probe began), even before this step started
//   {"show": "#/<view>", "settle_ms": N}     sets the page's location hash, then waits N ms
//                                            (default 1500) so the view can load
//   {"reload": true, "settle_ms": N}         reloads the page, then waits N ms (default 1500) so
//                                            the new page can load
// The steps below act on the page as a user would. Each one retries every 100 ms until it can be
// done or "timeout_ms" (default 15000) has passed; "within" (optional) narrows the search to the
// element whose aria-label is that text. A control is found by the text of its <label> or by its
// aria-label, a button by its aria-label or its text.
//   {"click": "<button>", "within": "..."}   clicks the button once it is there and enabled
//   {"select": "<label>", "value": "..."}    picks the option of that value or text once the
//                                            select is enabled and the option may be chosen
//                                            (nothing is sent when it is already picked)
//   {"fill": "<label>", "text": "..."}       types the text into the input or text area
//   {"key": "Enter", "in": "<label>"}        presses the key in that control
//   {"wait_text": "...", "within": "..."}    done once the page shows the text
//   {"snapshot": "<path>"}                   saves what the page shows now as a PNG file
//   {"drop": ["/abs/path", ...]}             raises the "file-drop" event a real drop onto the
//                                            window raises, with those paths (absolute only)
// The page scripts answer through the page's message handler with a probe report
// ({"tq_probe": <step number>, "ok": ..., "detail": "..."}); while a probe runs the backend takes
// those messages for itself and never hands them to the commands.
// While the probe runs every channel record ("tarnquiver probe: channel <id> <index> <record>")
// and broadcast event ("tarnquiver probe: event <name> <payload>") is written to standard error.
// An event held for the page (WindowBackend::emit_held) counts as sent once the page takes it;
// while a probe is set, even before it runs, a held event the page did not take at once is
// written as "tarnquiver probe: holding <name> until the page listens", and its taking as the
// event line above.
// Once the steps are done, a snapshot of the page is saved to TARNQUIVER_GUI_SNAPSHOT when that
// is set, and the application exits with 0. In the array form a failed reply, a page step that
// timed out or a snapshot that could not be saved ends the steps: "tarnquiver probe: step <n>
// failed" (with the reason for a page step) is written, the snapshot taken, and the exit code is 1.
struct ProbeStep {
  enum class Kind { call, wait_event, show, reload, click, select, fill, key, wait_text, inside, snapshot, drop };
  Kind kind = Kind::call;
  std::string message;  // call: the message as posted
  std::uint64_t call_id = 0;
  std::string event;     // wait_event
  std::string contains;  // wait_event
  std::string hash;      // show
  std::uint64_t settle_ms = 1500;
  // The page steps: the button, control label or text sought; the option, text or key; the
  // container's aria-label (may be empty); how long to keep trying.
  std::string target;
  std::string value;
  std::string within;
  std::uint64_t timeout_ms = 15000;
  std::string path;  // snapshot
  std::vector<std::string> paths;  // drop
};

struct Probe {
  std::vector<ProbeStep> steps;
  bool sequence = false;  // the array form
};

// The error names the step that is malformed.
Result<Probe> parse_probe(std::string_view text);

// The script that raises "file-drop" with `paths` in the page, for a real drop and the probe's.
std::string file_drop_script(const std::vector<std::string>& paths);
// The probe's drop: the same event, raised once the page listens for it (within `patience`).
std::string probe_drop_script(const std::vector<std::string>& paths, std::chrono::milliseconds patience);

// The script a page step (click, select, fill, key, wait_text) runs; it reports as step `number`
// (counted from 1). Every text of the step reaches the script as JSON.
std::string probe_page_script(const ProbeStep& step, std::size_t number);

class WindowBackend : public Backend {
 public:
  // Loads the module and opens the display. Fails, saying why, when the module is missing or
  // cannot be loaded or no display can be opened; the caller then runs headless.
  static Result<std::unique_ptr<WindowBackend>> open(WindowOptions options);
  ~WindowBackend() override;

  Status create_windows() override;
  int run_loop() override;
  void post(std::function<void()> fn) override;
  void request_exit(int code) override;
  bool on_loop_thread() const override;
  void emit(std::string_view event, std::string payload_json) override;
  // An event the user asked for (a menu or tray choice), which a page still loading must not
  // lose: offered to the page until a listener there takes it, every 100 ms for up to two
  // minutes. The same event with the same payload, held already, is one request and held once.
  void emit_held(std::string_view event, std::string payload_json);
  bool has_window(std::string_view label) const override;
  void show_window(std::string_view label) override;
  void cleanup() override;
  // The window's own commands: "plugin:window|title", "plugin:window|set_size" ({"width",
  // "height"} in logical pixels) and "plugin:window|start_dragging".
  bool handle_plugin(Call& call) override;

  // Called before the loop starts. The app receives the page's calls; the menu bar is shown
  // above the page of window "main" once it exists.
  void attach(std::weak_ptr<App> app);
  void set_app_menu(std::vector<Submenu> menu, MenuHandler on_item);
  void set_default_icon(std::string png);
  std::optional<std::string> default_icon() const;

  // The remaining calls run on the event-loop thread only.
  Status build_tray(TraySpec spec);
  bool has_tray(std::string_view id) const;
  Status set_window_icon(std::string_view label, std::string_view png);
  Status set_tray_icon(std::string_view id, std::string_view png);

 private:
  WindowBackend();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::shell
