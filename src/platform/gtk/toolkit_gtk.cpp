// The window module: GTK 3, WebKitGTK and the Ayatana tray behind the Toolkit interface. It is
// built as libtarnquiver-gtk.so and linked with no symbol of the executable, so everything it
// needs from the application arrives through ToolkitHooks.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/gtk/image.h"
#include "platform/gtk/indicator.h"
#include "platform/gtk/script_budget.h"
#include "platform/toolkit.h"

namespace tq::shell {
namespace {

// The caller owns the returned reference. g_bytes_new copies the pixels, so the Image may go away
// at once. Rows are taken as packed RGBA, four bytes a pixel: an image 32 wide has a row stride of
// 128.
GdkPixbuf* pixbuf_of(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                            image.height, image.width * 4);
  // The pixbuf keeps its own reference to the bytes, so only the local one is dropped here.
  g_bytes_unref(bytes);
  return pb;
}

// Consumes the error: the message is copied out before the GError is freed, so the caller must not
// touch it afterwards. A null error, or one without a message, yields the fallback.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

// G_SOURCE_REMOVE makes each posted function run once. GLib then drops the source and calls
// delete_function, which frees the heap copy.
gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Passed to GLib as the destroy notify, so the copy is also freed if its source is removed before
// it ever ran.
void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// With a window test's probe set, TARNQUIVER_GUI_PAGE_HOLD_MS (1 to 10,000) holds the page back
// that long after the window shows, so the test can act on the window before the page listens.
guint page_hold_ms() {
  const char* probe = std::getenv("TARNQUIVER_GUI_PROBE");
  const char* hold = std::getenv("TARNQUIVER_GUI_PAGE_HOLD_MS");
  // Both variables must be set and non-empty. A zero result means the page is loaded without
  // delay.
  if (!probe || !*probe || !hold || !*hold) return 0;
  char* end = nullptr;
  // strtoul reports overflow only through errno and leaves it alone on success, so an old value
  // has to be cleared first.
  errno = 0;
  const unsigned long ms = std::strtoul(hold, &end, 10);
  // The whole text must be a number in range: "250" gives 250, while "250ms" stops at the "m" and
  // gives 0, as does "20000".
  if (errno != 0 || *end != '\0' || ms > 10000) return 0;
  return static_cast<guint>(ms);
}

void post_load_after(guint ms, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_function, new std::function<void()>(std::move(fn)), delete_function);
}

// May be called from any thread, since GLib locks the main context when a source is added. The
// priority is G_PRIORITY_DEFAULT rather than the lower one idle callbacks usually get, so a busy
// loop does not keep putting these off.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                  delete_function);
}

// Delivers to the web view in call order from any thread: scripts queue here and one idle
// callback on the main thread evaluates them. What is queued or handed to the web view and not
// yet run there is held within a budget: a sender off the main thread waits while it is spent.
class ScriptQueue : public std::enable_shared_from_this<ScriptQueue> {
 public:
  // Enough for a burst of replies and records; a page taking records one by one catches up.
  static constexpr std::size_t kHeldBytes = 8u << 20;
  // The longest a sender off the main thread is held up by a page that takes nothing; after that
  // its script is queued anyway.
  static constexpr std::chrono::milliseconds kPatience{5000};

  // Drops the script, and its callback with it, when no view is attached. Otherwise it pays for
  // the script first and queues it second, so the wait happens before the queue grows.
  void push(std::string script, std::function<void()> after, bool may_wait) {
    {
      // Looked at before paying, so a sender without a page does not wait for budget. The lock is
      // released again before take, because flush and detach need it while a sender waits.
      std::lock_guard lock(mutex_);
      if (!view_) return;
    }
    const ScriptBudget::Ticket ticket = budget_.take(script.size(), may_wait);
    std::lock_guard lock(mutex_);
    // The view may have been detached during the wait. The ticket may also date from after the
    // reset in detach, so it is handed back here; one from before the reset counts nothing.
    if (!view_) {
      budget_.give_back(ticket);
      return;
    }
    queue_.push_back({std::move(script), std::move(after), ticket});
    // One flush serves everything queued before it runs: a hundred pushes in a row post a single
    // callback.
    if (scheduled_) return;
    scheduled_ = true;
    // The shared pointer keeps the queue alive until the callback has run, even if its owner is
    // destroyed first.
    post_to_main([self = shared_from_this()] { self->flush(); });
  }

  // Main thread only.
  void attach(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    view_ = view;
  }
  // Clears the view before the budget is reset. A sender woken by the reset then finds no view in
  // push and drops its script instead of queueing it for a page that is gone.
  void detach() {
    {
      std::lock_guard lock(mutex_);
      view_ = nullptr;
      uri_.clear();
      queue_.clear();
    }
    // Cancels what the cleared entries and the scripts still running had taken, so their tickets
    // need not be given back one by one. Done outside the lock, which the woken senders take next.
    budget_.reset();
  }
  void set_uri(std::string uri) {
    std::lock_guard lock(mutex_);
    // Ignored without a view, so a late change cannot bring back the address that detach cleared.
    if (view_) uri_ = std::move(uri);
  }
  // Returns a copy made under the lock, which lets any thread ask while the main thread changes
  // the address.
  std::string uri() const {
    std::lock_guard lock(mutex_);
    return uri_;
  }

 private:
  struct Pending {
    std::string script;
    std::function<void()> after;
    ScriptBudget::Ticket ticket;
  };
  // State of one call into the web view, owned by that call until evaluated frees it. A joined
  // batch carries many tickets and no callback; a script with a callback carries one ticket. The
  // shared pointer keeps the budget valid for a late result.
  struct Running {
    std::shared_ptr<ScriptQueue> queue;
    std::function<void()> after;
    std::vector<ScriptBudget::Ticket> tickets;
  };
  // Scripts waiting together are run by the page as one, up to this much text: a flood of
  // records costs the page one task per batch, not one per record, and every record still runs.
  static constexpr std::size_t kBatchBytes = 256u << 10;

  // Runs for every script handed over, whether it ran or failed (a page gone, a web process
  // ended), so what it held is always given back.
  static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Running> running(static_cast<Running*>(data));
    GError* error = nullptr;
    // The finish call is needed to collect the result and any error. Both are discarded, so a
    // script that failed is treated like one that ran.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    // Room is returned before the callback runs, so senders can go on without waiting for whatever
    // the callback does.
    for (const auto& ticket : running->tickets) running->queue->budget_.give_back(ticket);
    if (running->after) running->after();
  }

  // Runs on the main thread, posted by push. It takes the whole queue, joins neighbouring scripts
  // without a callback into batches and hands them over in the order they were pushed.
  void flush() {
    std::deque<Pending> batch;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(mutex_);
      // Swapping keeps the lock short: senders can queue again while this batch is evaluated.
      // Clearing scheduled_ under the same lock means that a later push posts a new flush, so no
      // script is left behind.
      batch.swap(queue_);
      scheduled_ = false;
      view = view_;
    }
    // Detached since the flush was posted. The view is used below without the lock, which holds
    // because only the main thread attaches and detaches.
    if (!view) return;
    // Releasing the pointer passes ownership to evaluated, which takes it back as its user data.
    // The length of -1 tells WebKit to read the text up to its terminating null.
    const auto run = [&](std::string script, std::unique_ptr<Running> running) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, evaluated,
                                          running.release());
    };
    std::string joined;
    auto joined_running = std::make_unique<Running>(Running{shared_from_this(), nullptr, {}});
    const auto run_joined = [&] {
      // No tickets means nothing has been joined since the last run, so no empty script is sent.
      if (joined_running->tickets.empty()) return;
      run(std::move(joined), std::move(joined_running));
      // A moved-from string has no promised content, so it is cleared before being filled again.
      // The next batch also needs a new Running, as the old one now belongs to the web view.
      joined.clear();
      joined_running = std::make_unique<Running>(Running{shared_from_this(), nullptr, {}});
    };
    for (auto& p : batch) {
      if (p.after) {
        // Its callback waits for this script alone.
        run_joined();
        // What was joined so far went first, which keeps call order. This script is sent without
        // the try block, with its own ticket and callback.
        run(std::move(p.script), std::make_unique<Running>(Running{shared_from_this(), std::move(p.after), {p.ticket}}));
        continue;
      }
      // Checked before adding: with 200,000 bytes joined, a script of 100,000 would pass 262,144,
      // so the 200,000 are sent first. A single script above the limit is never split; it starts a
      // batch and the next script sends it off.
      if (!joined.empty() && joined.size() + p.script.size() > kBatchBytes) run_joined();
      // Each in a block of its own: one that throws leaves the others to run, as it would alone.
      joined += "try{";
      joined += p.script;
      // The line break ends a trailing "//" comment in the script, which would otherwise swallow
      // the closing brace.
      joined += "\n}catch(_){}";
      joined_running->tickets.push_back(p.ticket);
    }
    // Sends the rest, which did not reach the batch limit.
    run_joined();
  }

  mutable std::mutex mutex_;  // guards everything below but the budget, which has its own
  WebKitWebView* view_ = nullptr;
  std::string uri_;
  std::deque<Pending> queue_;
  bool scheduled_ = false;
  ScriptBudget budget_{kHeldBytes, kPatience};
};

// The Toolkit on GTK. Window, view and tray are touched on the loop's thread. The parts other
// threads may use go through post_to_main, the atomics or the ScriptQueue. GTK signals carry a
// bare pointer to this object or to its members, so it must not move and must outlive the widgets.
class GtkToolkit final : public Toolkit {
 public:
  explicit GtkToolkit(ToolkitHooks hooks) : hooks_(std::move(hooks)) {}

  // Blocks until the function posted by quit runs. The thread is recorded again here because the
  // loop may run on another thread than the one that made the object.
  int run_loop() override {
    loop_thread_ = std::this_thread::get_id();
    gtk_main();
    return exit_code_.load();
  }

  void post(std::function<void()> fn) override { post_to_main(std::move(fn)); }

  // The newest code is stored even when a quit is already under way, so a later call can still
  // change the result, but only the first one ends the loop. Posting lets any thread call this,
  // and a quit made before the loop starts takes effect once it runs.
  void quit(int code) override {
    exit_code_.store(code);
    if (quitting_.exchange(true)) return;
    post_to_main([] { gtk_main_quit(); });
  }

  bool on_loop_thread() const override { return loop_thread_ == std::this_thread::get_id(); }

  Status create_main_window(MainWindowSpec spec) override;

  bool has_main_window() const override { return window_alive_.load(); }

  void show_main_window() override {
    if (!window_) return;
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  Status set_window_icon(std::string_view png) override {
    if (!window_) return fail("window main not found");
    auto image = decode_image(png);
    if (!image) return fail("decode icon failed: " + image.error());
    GdkPixbuf* pb = pixbuf_of(*image);
    gtk_window_set_icon(GTK_WINDOW(window_), pb);
    g_object_unref(pb);
    return {};
  }

  // A caller on the loop's thread must not wait: that thread runs flush and evaluated, so waiting
  // would hold up the very work that frees the budget.
  void run_script(std::string script, std::function<void()> after) override {
    scripts_->push(std::move(script), std::move(after), !on_loop_thread());
  }

  std::string page_uri() const override { return scripts_->uri(); }

  void save_snapshot(std::string path, std::function<void(Status)> done) override {
    if (!view_) {
      done(fail("no page"));
      return;
    }
    // The job belongs to the pending call; on_snapshot frees it after calling done.
    auto* job = new SnapshotJob{std::move(path), std::move(done)};
    // The whole page, not just what fits the window: the page scrolls as one document.
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, job);
  }

  // The image is written first because the indicator takes its icon as a file path.
  Status build_tray(TraySpec spec) override {
    std::string icon_path = TQ_TRY(write_tray_image(spec.icon_png));
    tray_id_ = spec.id;
    // Stored in the member before the menu is built, since the items keep a pointer to
    // tray_handler_ and outlive spec.
    tray_handler_ = std::move(spec.on_item);
    // No accelerator group is passed, so standard items in the tray menu get no keyboard
    // shortcuts.
    GtkWidget* menu = build_menu(spec.items, &tray_handler_, nullptr);
    indicator_ = app_indicator_new(spec.id.c_str(), icon_path.c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // The indicator protocol has no tooltip; its title is what hosts show on hover.
    app_indicator_set_title(indicator_, spec.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  bool has_tray(std::string_view id) const override { return indicator_ != nullptr && tray_id_ == id; }

  Status set_tray_icon(std::string_view id, std::string_view png) override {
    if (!has_tray(id)) return fail("tray " + std::string(id) + " not found");
    std::string path = TQ_TRY(write_tray_image(png));
    app_indicator_set_icon_full(indicator_, path.c_str(), "Tarnquiver");
    return {};
  }

  // Detaches the scripts first, which frees waiting senders and stops flush from using the view
  // about to be destroyed. Each part is cleared once released, so a second call finds nothing to
  // do.
  void cleanup() override {
    scripts_->detach();
    if (window_) {
      // Closing here is the end of the process, not the user closing the window.
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
      window_ = nullptr;
      view_ = nullptr;
      window_alive_.store(false);
    }
    if (indicator_) {
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    if (!icon_dir_.empty()) {
      std::error_code ec;
      // The error code overload is used so that a directory that cannot be removed does not throw
      // during shutdown.
      std::filesystem::remove_all(icon_dir_, ec);
      icon_dir_.clear();
    }
  }

  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    // A negative delay becomes 0 and one beyond GLib's unsigned range becomes G_MAXUINT; a plain
    // cast would wrap instead, turning -1 into about 49 days.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), run_function,
                       new std::function<void()>(std::move(fn)), delete_function);
  }

  Result<std::string> window_title() const override {
    if (!window_) return fail("window main not found");
    const char* title = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(title ? title : "");
  }

  Status set_window_size(int width, int height) override {
    if (!window_) return fail("window main not found");
    gtk_window_resize(GTK_WINDOW(window_), width, height);
    return {};
  }

  // Hands the move to the window manager, starting from the pointer's present position on the
  // screen. There is no event to take a timestamp from, hence GDK_CURRENT_TIME.
  Status start_window_drag() override {
    if (!window_) return fail("window main not found");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer to move the window with");
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The move follows the pointer until its button is released, as a drag of the title bar does.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return {};
  }

 private:
  struct SnapshotJob {
    std::string path;
    std::function<void(Status)> done;
  };

  // ----- menu -----
  static void on_item_activate(GtkMenuItem* item, gpointer data) {
    // The data is the address of a handler member, read at the moment of the click, so the handler
    // in place then is the one called.
    auto* handler = static_cast<MenuHandler*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tq-id"));
    if (handler && *handler && id) (*handler)(id);
  }

  void run_standard(MenuItem::Standard s) {
    if (!window_) return;
    switch (s) {
      case MenuItem::Standard::about:
        gtk_show_about_dialog(GTK_WINDOW(window_), "program-name", title_.c_str(), "version",
                              version_.c_str(), nullptr);
        break;
      case MenuItem::Standard::quit: quit(0); break;
      case MenuItem::Standard::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case MenuItem::Standard::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case MenuItem::Standard::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case MenuItem::Standard::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case MenuItem::Standard::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case MenuItem::Standard::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case MenuItem::Standard::minimize: gtk_window_iconify(GTK_WINDOW(window_)); break;
      case MenuItem::Standard::full_screen: {
        GdkWindow* w = gtk_widget_get_window(window_);
        // The GdkWindow is null until the window is realized; that case counts as not full screen.
        // The state is read from GDK each time, so it also follows changes made by the window
        // manager.
        if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN)) {
          gtk_window_unfullscreen(GTK_WINDOW(window_));
        } else {
          gtk_window_fullscreen(GTK_WINDOW(window_));
        }
        break;
      }
      case MenuItem::Standard::bring_all_to_front: gtk_window_present(GTK_WINDOW(window_)); break;
      case MenuItem::Standard::none: break;
    }
  }

  void edit(const char* command) {
    if (view_) webkit_web_view_execute_editing_command(view_, command);
  }

  // How a standard item looks: an underscore in the label marks its mnemonic letter, and a key of
  // 0 means no shortcut.
  struct StandardLook {
    const char* label;
    guint key;
    GdkModifierType mods;
  };
  static StandardLook look_of(MenuItem::Standard s) {
    const auto ctrl = GDK_CONTROL_MASK;
    switch (s) {
      case MenuItem::Standard::about: return {"_About Tarnquiver", 0, GdkModifierType(0)};
      case MenuItem::Standard::quit: return {"_Quit", GDK_KEY_q, ctrl};
      case MenuItem::Standard::undo: return {"_Undo", GDK_KEY_z, ctrl};
      case MenuItem::Standard::redo: return {"_Redo", GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
      case MenuItem::Standard::cut: return {"Cu_t", GDK_KEY_x, ctrl};
      case MenuItem::Standard::copy: return {"_Copy", GDK_KEY_c, ctrl};
      case MenuItem::Standard::paste: return {"_Paste", GDK_KEY_v, ctrl};
      case MenuItem::Standard::select_all: return {"Select _All", GDK_KEY_a, ctrl};
      case MenuItem::Standard::minimize: return {"_Minimize", GDK_KEY_m, ctrl};
      case MenuItem::Standard::full_screen: return {"_Full Screen", GDK_KEY_F11, GdkModifierType(0)};
      case MenuItem::Standard::bring_all_to_front: return {"_Bring All to Front", 0, GdkModifierType(0)};
      case MenuItem::Standard::none: break;
    }
    return {"", 0, GdkModifierType(0)};
  }

  // Made on the heap for each standard item. GLib frees it through free_standard when the signal's
  // closure goes away, so it lives as long as its item's connection.
  struct StandardClosure {
    GtkToolkit* self;
    MenuItem::Standard standard;
  };
  static void on_standard_activate(GtkMenuItem*, gpointer data) {
    auto* c = static_cast<StandardClosure*>(data);
    c->self->run_standard(c->standard);
  }
  static void free_standard(gpointer data, GClosure*) { delete static_cast<StandardClosure*>(data); }

  // Text items report their id to the handler, while standard items act through run_standard. The
  // handler is kept by address and must outlive the menu. With a null group the shortcuts are left
  // out.
  GtkWidget* build_menu(const std::vector<MenuItem>& items, MenuHandler* handler, GtkAccelGroup* group) {
    GtkWidget* menu_widget = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* w = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::separator: w = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::text:
          w = gtk_menu_item_new_with_label(item.title.c_str());
          // The item owns a copy of the id, freed with it, so the vector passed in need not
          // outlive the menu.
          g_object_set_data_full(G_OBJECT(w), "tq-id", g_strdup(item.id.c_str()), g_free);
          g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), handler);
          break;
        case MenuItem::Kind::standard: {
          StandardLook look = look_of(item.standard);
          w = gtk_menu_item_new_with_mnemonic(look.label);
          g_signal_connect_data(w, "activate", G_CALLBACK(on_standard_activate),
                                new StandardClosure{this, item.standard}, free_standard, GConnectFlags(0));
          if (group && look.key) {
            gtk_widget_add_accelerator(w, "activate", group, look.key, look.mods, GTK_ACCEL_VISIBLE);
          }
          break;
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget), w);
    }
    gtk_widget_show_all(menu_widget);
    return menu_widget;
  }

  GtkWidget* build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& sub : menu_) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
      // accel_ has to exist by now: create_main_window makes the group before it builds the bar,
      // or the shortcuts would be left out.
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), build_menu(sub.items, &menu_handler_, accel_));
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }

  // ----- page -----
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Only strings are passed on; a page posting a number or an object is ignored.
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    if (self->hooks_.on_message) self->hooks_.on_message(std::move(text));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Other decisions, such as those about responses, are left to WebKit's default handling.
      // Returning TRUE further down tells it that the decision has been made here.
      return FALSE;
    }
    auto* self = static_cast<GtkToolkit*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = uri_c ? uri_c : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // Without a hook the answer is no, so nothing is loaded that the application has not allowed.
    if (self->hooks_.allow_navigation && self->hooks_.allow_navigation(uri, new_window)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<GtkToolkit*>(data)->scripts_->set_uri(uri ? uri : "");
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    // Once a load is committed the page before it no longer runs; until then it still may (a
    // load that fails before it commits leaves it in place).
    if (event == WEBKIT_LOAD_COMMITTED && self->hooks_.on_page_gone) self->hooks_.on_page_gone();
    // on_first_load is called once per toolkit. A reload still reports the old page gone at its
    // commit, but does not count as a first load again.
    if (event != WEBKIT_LOAD_FINISHED || self->load_seen_) return;
    self->load_seen_ = true;
    if (self->hooks_.on_first_load) self->hooks_.on_first_load();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    if (self->hooks_.on_page_gone) self->hooks_.on_page_gone();
  }

  // Takes the job back from the pending call. Each path calls done once: with WebKit's error, with
  // cairo's, or with success.
  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
      job->done(fail(take_error(error, "no image")));
      return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, job->path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      job->done(fail(cairo_status_to_string(status)));
      return;
    }
    job->done({});
  }

  // Files dropped on the window go to the application; the web view never sees them, so a drop
  // cannot navigate away to a file address.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                               gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // Drags that offer no file list go on to the web view's own handler.
    if (!g_list_find(gdk_drag_context_list_targets(context), uri_list)) return FALSE;
    // Marks the data asked for next as this window's own. on_drag_data_received uses the flag to
    // tell it from data the web view requested for itself, so it must be set before the request.
    self->dropping_ = true;
    gtk_drag_get_data(widget, context, uri_list, time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    if (!self->dropping_) return;  // the web view's own drag handling
    self->dropping_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    // The drag is finished even when no path came out of it, as the source waits for the answer.
    // The FALSE says that a dragged file is not to be deleted by its source.
    gtk_drag_finish(context, TRUE, FALSE, time);
    if (paths.empty() || !self->hooks_.on_file_drop) return;
    self->hooks_.on_file_drop(std::move(paths));
  }

  // Runs when the window is destroyed other than by cleanup. The pointers are cleared and the
  // scripts detached before the hook is called, so code it runs already sees no window and no
  // page.
  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    self->window_ = nullptr;
    self->window_alive_.store(false);
    self->view_ = nullptr;
    self->scripts_->detach();
    if (self->hooks_.on_page_gone) self->hooks_.on_page_gone();
    // Without a tray that someone shows, nothing could bring the application back, so closing
    // the window ends it; the host is asked now, since it may have come or gone since start-up.
    const bool has_tray = self->indicator_ != nullptr;
    // The host is probed only if there is a tray.
    if (close_ends_application(has_tray, has_tray ? probe_indicator_host() : IndicatorHost{})) self->quit(0);
  }

  // Answers requests for the start page's scheme. Anything outside origin_ fails as not found; the
  // rest goes to serve_asset by path and is answered with status 200 and the application's content
  // policy.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !self->hooks_.serve_asset ||
        !std::string_view(uri).starts_with(self->origin_)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    ServedAsset served = self->hooks_.serve_asset(path ? path : "");
    // Copies the asset, since WebKit reads the stream after this function has returned and served
    // is gone.
    GBytes* bytes = g_bytes_new(served.bytes.data(), served.bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                self->hooks_.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The local references are dropped here; the request and the stream hold what they still need.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ----- tray -----
  Result<std::string> write_tray_image(std::string_view png) {
    auto image = decode_image(png);
    if (!image) return fail("decode icon failed: " + image.error());
    // The directory is made for the first icon and reused after that. mkdtemp replaces the X's in
    // tmpl itself, so the real name is read from tmpl only once the call has succeeded.
    if (icon_dir_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tarnquiver-tray-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) return fail(std::string("tray icon directory: ") + std::strerror(errno));
      icon_dir_ = tmpl;
    }
    // A new name each time: the indicator host caches images by name.
    std::string path = (icon_dir_ / ("icon-" + std::to_string(++icon_serial_) + ".png")).string();
    GdkPixbuf* pb = pixbuf_of(*image);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr);
    g_object_unref(pb);
    if (!saved) return fail(take_error(error, "cannot write the tray icon"));
    return path;
  }

  const ToolkitHooks hooks_;
  // Set to the constructing thread until run_loop records its own, so on_loop_thread also works
  // during set-up.
  std::thread::id loop_thread_ = std::this_thread::get_id();
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quitting_{false};

  std::string title_;
  std::string version_;
  std::string origin_;  // the start address up to and including its first path "/"
  GtkWidget* window_ = nullptr;  // null once destroyed
  std::atomic<bool> window_alive_{false};  // readable from any thread
  // Belongs to the window, which destroys it; cleared together with window_.
  WebKitWebView* view_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  std::shared_ptr<ScriptQueue> scripts_ = std::make_shared<ScriptQueue>();

  std::vector<Submenu> menu_;
  // Menu items hold the address of this member, so it may be given a new value but must stay where
  // it is.
  MenuHandler menu_handler_;

  AppIndicator* indicator_ = nullptr;
  std::string tray_id_;
  MenuHandler tray_handler_;
  std::filesystem::path icon_dir_;  // private directory for the tray's image files
  unsigned icon_serial_ = 0;

  bool load_seen_ = false;
  // True between accepting a drop and receiving its data.
  bool dropping_ = false;
};

// Registers the scheme and the message handler, then builds the view and the window, and starts
// the load last. By then the signals are connected and the queue is attached, so the first page's
// events and scripts are not missed.
Status GtkToolkit::create_main_window(MainWindowSpec spec) {
  title_ = spec.title;
  version_ = spec.version;
  menu_ = std::move(spec.menu);
  menu_handler_ = std::move(spec.on_menu);
  // The scheme and host of the start page, e.g. "tq://app/": requests to anything else fail.
  const std::size_t scheme_end = spec.start_uri.find("://");
  if (scheme_end == std::string::npos) return fail("start page has no scheme: " + spec.start_uri);
  const std::size_t host_end = spec.start_uri.find('/', scheme_end + 3);
  origin_ = host_end == std::string::npos ? spec.start_uri + "/" : spec.start_uri.substr(0, host_end + 1);
  const std::string scheme = spec.start_uri.substr(0, scheme_end);

  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The context keeps this pointer for later requests, so the toolkit has to live as long as pages
  // may load from the scheme.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so a message cannot arrive with nobody listening.
  g_signal_connect(content, "script-message-received::tq", G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, "tq")) {
    g_object_unref(content);
    return fail("cannot register the script message handler");
  }

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds its own reference
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const GdkRGBA dark{0.07, 0.07, 0.08, 1.0};
  webkit_web_view_set_background_color(view_, &dark);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), title_.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), 1180, 820);
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  if (!spec.icon_png.empty()) {
    // An icon that cannot be decoded is passed over here, and the window opens without it;
    // set_window_icon reports the same failure instead.
    if (auto icon = decode_image(spec.icon_png)) {
      GdkPixbuf* pb = pixbuf_of(*icon);
      gtk_window_set_icon(GTK_WINDOW(window_), pb);
      g_object_unref(pb);
    }
  }

  // The title bar carries the menu and no title text; the window keeps its title for the task
  // bar and the window list.
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  // The window takes its title from the bar it is given, so the bar carries it too; the empty
  // custom title is what the bar shows instead.
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), title_.c_str());
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
  if (!menu_.empty()) gtk_header_bar_pack_start(GTK_HEADER_BAR(header), build_menu_bar());
  gtk_window_set_titlebar(GTK_WINDOW(window_), header);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
  // Until this call push drops scripts and set_uri is ignored, so it has to come before the load.
  scripts_->attach(view_);
  window_alive_.store(true);
  gtk_widget_show_all(window_);
  if (const guint hold = page_hold_ms(); hold > 0) {
    // The user may close the window during the hold. The extra reference keeps the view object
    // valid for the delayed call, which releases it.
    g_object_ref(view_);
    post_load_after(hold, [view = view_, uri = spec.start_uri] {
      webkit_web_view_load_uri(view, uri.c_str());
      g_object_unref(view);
    });
  } else {
    webkit_web_view_load_uri(view_, spec.start_uri.c_str());
  }
  return {};
}

}  // namespace
}  // namespace tq::shell

// The module's one entry point. Opening the display happens here, so a failure leaves the
// application free to run headless.
extern "C" __attribute__((visibility("default"))) tq::shell::Toolkit* tarnquiver_toolkit_open(
    unsigned abi, const tq::shell::ToolkitHooks* hooks, std::string* error) {
  // Accepts a null error pointer, so a caller that wants no reason still gets the null result.
  auto refuse = [error](std::string why) -> tq::shell::Toolkit* {
    if (error) *error = std::move(why);
    return nullptr;
  };
  // Checked before hooks is touched: with another interface number its layout may differ, and
  // reading it would go wrong.
  if (abi != tq::shell::kToolkitAbi) {
    return refuse("the window module was built for interface " + std::to_string(tq::shell::kToolkitAbi) +
                  ", the application asks for " + std::to_string(abi));
  }
  if (!hooks) return refuse("the window module needs its hooks");
  if (!gtk_init_check(nullptr, nullptr)) return refuse("cannot open a display");
  g_set_application_name("Tarnquiver");
  // The window is dark whatever the desktop's own appearance.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The caller reaches this through a C entry point, so a standard exception from construction is
  // turned into a refusal rather than thrown across the module's edge.
  try {
    // The hooks are copied into the toolkit, so the caller's structure is needed only during this
    // call.
    return new tq::shell::GtkToolkit(*hooks);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
}
