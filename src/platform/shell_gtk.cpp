/*
 * Shows the application in one GTK window with a WebKit view and links the page's script to App.
 * Page messages arrive in on_script_message, are parsed and go to App::invoke; replies, channel
 * records and events become script text, which GtkPage queues and flush evaluates on the main
 * thread. GtkBackend works through Impl, whose address is the data of the signal handlers. Widgets
 * belong to the main thread, while GtkPage and the default icon have locks and the exit and window
 * flags are atomics. The menu and default icon must be set before create_windows, which reads them
 * once.
 */
#include "platform/shell_gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/process.h"
#include "core/tasks.h"

namespace tq::shell {

// ----- Pure pieces ---------------------------------------------------------------------------

bool is_app_origin(std::string_view uri) { return uri.starts_with(kAppOrigin); }

// The id has to be a non-negative integer, so -1 and 1.5 are refused; absent or null arguments
// leave m.args as it was built. id_out is filled as soon as the id is known: {"id":7} fails for
// want of a command but still yields 7, so the caller can answer that call.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::optional<std::uint64_t>* id_out) {
  json::Value v = TQ_TRY(json::parse(text));
  if (!v.is_object()) return fail("bridge message is not an object");
  auto id = v.find("id");
  if (id == v.end() || !id->is_number_unsigned()) return fail("bridge message has no call id");
  BridgeMessage m;
  m.id = id->get<std::uint64_t>();
  if (id_out) *id_out = m.id;
  auto cmd = v.find("cmd");
  if (cmd == v.end() || !cmd->is_string()) return fail("bridge message has no command name");
  m.cmd = cmd->get<std::string>();
  auto args = v.find("args");
  if (args != v.end() && !args->is_null()) {
    if (!args->is_object()) return fail("bridge message arguments are not an object");
    m.args = *args;
  }
  return m;
}

// `window.__tq` is missing only before our bridge script has run; nothing is waiting then.
std::string reply_script(std::uint64_t call_id, bool ok, std::string_view json_text) {
  // The JSON text goes in unquoted and is read as a JavaScript value, so it must be complete JSON:
  // call 7 with ok true and the text null gives window.__tq&&window.__tq.reply(7,true,null);
  return fmt::format("window.__tq&&window.__tq.reply({},{},{});", call_id, ok ? "true" : "false", json_text);
}

std::string channel_script(std::uint64_t channel_id, std::uint64_t index, std::string_view json_text) {
  return fmt::format("window.__tq&&window.__tq.channel({},{},{});", channel_id, index, json_text);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The name is written as a JSON string, so a quote in it cannot end the argument early; the
  // payload must already be JSON.
  return fmt::format("window.__tq&&window.__tq.event({},{});",
                     json::write(json::Value(std::string(event))), payload_json);
}

bool may_hand_to_opener(std::string_view uri) {
  for (std::string_view scheme : {"mailto:", "tel:", "http://", "https://"}) {
    // The address must be longer than the scheme: "mailto:" alone is refused, "mailto:a" passes.
    // The comparison is case-sensitive.
    if (uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

namespace {

// image.rgba must hold width * height * 4 bytes; at width 16 a row is 64 bytes, with no padding.
// g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so image need
// not outlive the result. The caller owns the pixbuf.
GdkPixbuf* pixbuf_of(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                            image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

void log_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Runs on the blocking pool: the opener may take a while, and its outcome is nobody's to report.
void open_external(std::string uri) {
  tasks::spawn_blocking([uri = std::move(uri)] {
    process::RunOptions opts;
    opts.timeout = std::chrono::seconds(30);
    (void)process::run({"xdg-open", uri}, opts);
  });
}

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Makes the idle source run once. GLib then calls delete_function, which frees the heap copy
  // made by post_to_main.
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// May be called from any thread. Functions posted at this one priority run in the order they were
// posted, and default priority keeps them from waiting behind ordinary idle work such as
// redrawing.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                  delete_function);
}

}  // namespace

// Turns an encoded image that gdk-pixbuf can read into tightly packed RGBA rows. Both the write
// and the close have to succeed, because truncated data may only be noticed at the close.
Result<Image> decode_image(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &error);
  if (!ok) {
    // The loader has to be closed before its last reference goes. Passing null keeps the write's
    // error as the one reported.
    gdk_pixbuf_loader_close(loader, nullptr);
  } else {
    ok = gdk_pixbuf_loader_close(loader, &error);
  }
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!decoded) {
    g_object_unref(loader);
    return fail(take_error(error, "not an image"));
  }
  // Adds an opaque alpha channel where there is none, turning no colour transparent, and returns a
  // new pixbuf. That lets the loader, which owns decoded, be released next.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.reserve(static_cast<std::size_t>(image.width) * image.height * 4);
  // Rows are copied singly because the stride may be larger than width * 4.
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + image.width * 4);
  }
  g_object_unref(rgba);
  return image;
}

// ----- The page of window "main" ---------------------------------------------------------------

namespace {

// Delivers to the web view in call order from any thread: scripts queue here and one idle
// callback on the main thread evaluates them.
class GtkPage : public Page, public std::enable_shared_from_this<GtkPage> {
 public:
  using After = std::function<void(bool ok, std::string json_text)>;

  std::string label() const override { return "main"; }

  // May be called off the main thread, so it reads the copy of the address that set_uri keeps and
  // leaves the web view alone. attached_ is tested too, since uri_ keeps its last value after
  // detach.
  bool shows_app_origin() const override {
    std::lock_guard lock(mutex_);
    return attached_ && is_app_origin(uri_);
  }

  // Takes the probe callback out when its call is answered, so it runs at most once. The inner
  // scope gives up the lock before push, which locks the same non-recursive mutex.
  void reply(std::uint64_t call_id, bool ok, std::string json_text) override {
    std::function<void()> after;
    {
      std::lock_guard lock(mutex_);
      if (probe_id_ && *probe_id_ == call_id && probe_after_) {
        after = [f = probe_after_, ok, json_text] { f(ok, json_text); };
        probe_after_ = nullptr;
      }
    }
    push(reply_script(call_id, ok, json_text), std::move(after));
  }

  void channel(std::uint64_t channel_id, std::uint64_t index, std::string json_text) override {
    push(channel_script(channel_id, index, json_text), nullptr);
  }

  // Drops the script when no view is attached. Otherwise scheduled_ allows one outstanding
  // callback: three scripts pushed before flush runs share a single one and are evaluated in
  // order.
  void push(std::string script, std::function<void()> after) {
    std::lock_guard lock(mutex_);
    if (!attached_) return;
    queue_.push_back({std::move(script), std::move(after)});
    if (scheduled_) return;
    scheduled_ = true;
    post_to_main([self = shared_from_this()] { self->flush(); });
  }

  // Main thread only.
  void attach(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    view_ = view;
    attached_ = true;
  }
  // Forgets queued scripts along with their after functions. A flush already posted still runs,
  // finds view_ null and returns.
  void detach() {
    std::lock_guard lock(mutex_);
    view_ = nullptr;
    attached_ = false;
    queue_.clear();
  }
  void set_uri(std::string uri) {
    std::lock_guard lock(mutex_);
    uri_ = std::move(uri);
  }
  void watch_probe(std::uint64_t id, After after) {
    std::lock_guard lock(mutex_);
    probe_id_ = id;
    probe_after_ = std::move(after);
  }

 private:
  struct Pending {
    std::string script;
    std::function<void()> after;
  };

  // Finishes an evaluation that has an after function. A script error is dropped and after runs
  // regardless, so it marks the end of the attempt, not its success. flush allocated the function;
  // it is freed here.
  static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* after = static_cast<std::function<void()>*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    (*after)();
    delete after;
  }

  // Takes the whole queue under the lock and evaluates it outside, so other threads can push
  // meanwhile. scheduled_ is cleared in the same locked step as the swap: a script pushed later
  // then posts a new callback and is not left stranded in the queue.
  void flush() {
    std::deque<Pending> batch;
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      scheduled_ = false;
      view = view_;
    }
    if (!view) return;
    for (auto& p : batch) {
      if (p.after) {
        webkit_web_view_evaluate_javascript(view, p.script.c_str(), -1, nullptr, nullptr, nullptr,
                                            evaluated, new std::function<void()>(std::move(p.after)));
      } else {
        webkit_web_view_evaluate_javascript(view, p.script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
      }
    }
  }

  mutable std::mutex mutex_;  // guards everything below
  WebKitWebView* view_ = nullptr;
  bool attached_ = false;
  std::string uri_;
  std::deque<Pending> queue_;
  bool scheduled_ = false;
  std::optional<std::uint64_t> probe_id_;
  After probe_after_;
};

}  // namespace

// ----- The backend -----------------------------------------------------------------------------

struct GtkBackend::Impl {
  GtkOptions options;
  std::weak_ptr<App> app;
  std::thread::id loop_thread = std::this_thread::get_id();
  std::atomic<int> exit_code{0};
  std::atomic<bool> quitting{false};

  GtkWidget* window = nullptr;  // null once destroyed
  std::atomic<bool> window_alive{false};  // readable from any thread
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::shared_ptr<GtkPage> page = std::make_shared<GtkPage>();

  std::vector<Submenu> menu;
  // Menu items hold this member's address, so it must stay in place while they exist.
  MenuHandler menu_handler;
  mutable std::mutex icon_mutex;  // guards default_icon
  std::optional<Image> default_icon;

  AppIndicator* indicator = nullptr;
  std::string tray_id;
  MenuHandler tray_handler;
  std::filesystem::path icon_dir;  // private directory for the tray's image files
  unsigned icon_serial = 0;

  bool load_seen = false;
  bool dropping = false;
  std::optional<std::string> probe;
  std::optional<std::string> snapshot_path;

  // Callable from any thread. The last code stored wins while gtk_main_quit is posted once:
  // quit(0) followed by quit(1) before the loop ends returns 1. Posting also covers a request made
  // before gtk_main runs, when a direct gtk_main_quit would find no loop to end.
  void quit(int code) {
    exit_code.store(code);
    if (quitting.exchange(true)) return;
    post_to_main([] { gtk_main_quit(); });
  }

  // ----- menu -----
  static void on_item_activate(GtkMenuItem* item, gpointer data) {
    // The handler is looked up at each click through its address, so one that is empty makes the
    // item do nothing.
    auto* handler = static_cast<MenuHandler*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tq-id"));
    if (handler && *handler && id) (*handler)(id);
  }

  void run_standard(MenuItem::Standard s) {
    if (!window) return;
    switch (s) {
      case MenuItem::Standard::about:
        gtk_show_about_dialog(GTK_WINDOW(window), "program-name", "Tarnquiver", "version", TQ_VERSION,
                              nullptr);
        break;
      case MenuItem::Standard::quit: quit(0); break;
      case MenuItem::Standard::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case MenuItem::Standard::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case MenuItem::Standard::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case MenuItem::Standard::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case MenuItem::Standard::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case MenuItem::Standard::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case MenuItem::Standard::minimize: gtk_window_iconify(GTK_WINDOW(window)); break;
      case MenuItem::Standard::full_screen: {
        GdkWindow* w = gtk_widget_get_window(window);
        // Asks the window for its current state, so leaving full screen through the window manager
        // does not put the toggle out of step.
        if (w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_FULLSCREEN)) {
          gtk_window_unfullscreen(GTK_WINDOW(window));
        } else {
          gtk_window_fullscreen(GTK_WINDOW(window));
        }
        break;
      }
      case MenuItem::Standard::bring_all_to_front: gtk_window_present(GTK_WINDOW(window)); break;
      case MenuItem::Standard::none: break;
    }
  }

  void edit(const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  }

  // An underscore in label marks the letter for keyboard access, and key 0 means no accelerator.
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

  // Carries both values through the one data pointer of a signal. GLib calls free_standard when
  // the connection goes, so the closure lives as long as its menu item.
  struct StandardClosure {
    Impl* impl;
    MenuItem::Standard standard;
  };
  static void on_standard_activate(GtkMenuItem*, gpointer data) {
    auto* c = static_cast<StandardClosure*>(data);
    c->impl->run_standard(c->standard);
  }
  static void free_standard(gpointer data, GClosure*) { delete static_cast<StandardClosure*>(data); }

  // Builds a drop-down for the window's menu bar or the tray. Text items report their id through
  // handler, whose address is kept and must outlive the menu; standard items are carried out by
  // run_standard. A null group, as the tray passes, leaves out the shortcuts.
  GtkWidget* build_menu(const std::vector<MenuItem>& items, MenuHandler* handler, GtkAccelGroup* group) {
    GtkWidget* menu_widget = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* w = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::separator: w = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::text:
          w = gtk_menu_item_new_with_label(item.title.c_str());
          // The widget keeps its own copy of the id and frees it when destroyed, so items may go
          // once the menu is built.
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
    for (const auto& sub : menu) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), build_menu(sub.items, &menu_handler, accel));
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }

  // ----- page -----
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Other JavaScript values are ignored without an answer, so the page has to serialise its
    // message to text first.
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    impl->deliver(text);
  }

  // Hands one page message to the App, which the locked pointer keeps alive for the whole call;
  // once the App has gone, messages are dropped. A bad message is answered only if its id could be
  // read, since without one there is no call to settle.
  void deliver(const std::string& text) {
    AppHandle handle = app.lock();
    if (!handle) return;
    std::optional<std::uint64_t> id;
    auto message = parse_bridge_message(text, &id);
    if (!message) {
      if (id) Reply(page, *id).error(fmt::format("invalid bridge message: {}", message.error()));
      return;
    }
    Call call;
    call.name = std::move(message->cmd);
    call.payload = std::move(message->args);
    call.page = page;
    call.app = handle;
    call.reply = Reply(page, message->id);
    handle->invoke(std::move(call));
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the other decisions, such as how to treat a response, to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = uri_c ? uri_c : "";
    // Our pages stay in the one window; everything else leaves for the system opener.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // Returning TRUE tells WebKit that the decision has been made. A new-window request for a tq
    // address is ignored here too and, as may_hand_to_opener does not take that scheme, goes
    // nowhere.
    webkit_policy_decision_ignore(decision);
    if (may_hand_to_opener(uri)) open_external(uri);
    return TRUE;
  }

  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<Impl*>(data)->page->set_uri(uri ? uri : "");
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Only the first finished load starts the probe, so a reload does not send it twice.
    if (event != WEBKIT_LOAD_FINISHED || impl->load_seen) return;
    impl->load_seen = true;
    if (impl->probe) impl->start_probe();
  }

  // Sends the probe text through the page's own message handler, so it takes the same path as a
  // real call. The parse here is for the id, which tells GtkPage which reply to wait for.
  void start_probe() {
    std::optional<std::uint64_t> id;
    if (!parse_bridge_message(*probe, &id) || !id) {
      log_line("tarnquiver probe: the probe is not a bridge message");
      quit(1);
      return;
    }
    // Registered before the script runs, or a quick reply could pass unnoticed.
    page->watch_probe(*id, [this, call = *id](bool ok, std::string value) {
      log_line(fmt::format("tarnquiver probe: reply {} {} {}", call, ok, value));
      take_snapshot();
    });
    // Writing the text as a JSON string makes it a JavaScript string literal, and
    // on_script_message accepts nothing but strings.
    std::string script = fmt::format("window.webkit.messageHandlers.tq.postMessage({});",
                                     json::write(json::Value(*probe)));
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Last step of a probe run, reached after the reply's script has been evaluated. Without a path
  // or a view the run ends here with code 0.
  void take_snapshot() {
    if (!snapshot_path || !view) {
      quit(0);
      return;
    }
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, this);
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
      log_line(fmt::format("tarnquiver probe: snapshot failed: {}", take_error(error, "no image")));
      impl->quit(1);
      return;
    }
    cairo_status_t status = cairo_surface_write_to_png(surface, impl->snapshot_path->c_str());
    // Released before the status is examined, so the failure path needs no release of its own.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      log_line(fmt::format("tarnquiver probe: snapshot failed: {}", cairo_status_to_string(status)));
      impl->quit(1);
      return;
    }
    log_line(fmt::format("tarnquiver probe: snapshot {}", *impl->snapshot_path));
    impl->quit(0);
  }

  // Files dropped on the window reach the page as the event "file-drop" {"paths": [...]}; the
  // web view never sees them, so a drop cannot navigate away to a file address.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                               gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    // A drag without a file list stays with the web view.
    if (!g_list_find(gdk_drag_context_list_targets(context), uri_list)) return FALSE;
    // Marks the data about to arrive as requested here, since the web view's own requests end in
    // the same signal. It must be set before gtk_drag_get_data.
    impl->dropping = true;
    gtk_drag_get_data(widget, context, uri_list, time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->dropping) return;  // the web view's own drag handling
    impl->dropping = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    json::Value paths = json::Value::array();
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** u = uris; *u; ++u) {
        if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
          paths.push_back(std::string(path));
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    // Sent even when no path was found, so the drag's source is not left waiting for the drop to
    // end.
    gtk_drag_finish(context, TRUE, FALSE, time);
    if (paths.empty()) return;
    json::Value payload = json::Value::object();
    payload["paths"] = std::move(paths);
    impl->page->push(event_script("file-drop", json::write(payload)), nullptr);
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The widgets are going away, so the pointers are cleared; code that tests them, such as
    // show_window and edit, then does nothing.
    impl->window = nullptr;
    impl->window_alive.store(false);
    impl->view = nullptr;
    impl->page->detach();
    // Without a tray nothing could bring the application back, so closing the window ends it.
    if (!impl->indicator) impl->quit(0);
  }

  // Answers requests for the tq scheme from serve_asset. An address outside the application's
  // origin, or a missing serve_asset, gets a not-found error. A served asset carries the content
  // security policy in its headers.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_origin(uri) || !impl->options.serve_asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    ServedAsset served = impl->options.serve_asset(path ? path : "");
    // Copies the asset, so served may go when this function returns while WebKit is still reading
    // the stream.
    GBytes* bytes = g_bytes_new(served.bytes.data(), served.bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                impl->options.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of headers, which is why they are not freed below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ----- tray -----
  Result<std::string> write_tray_image(const Image& icon) {
    if (icon_dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tarnquiver-tray-XXXXXX").string();
      // mkdtemp replaces the X's in place and creates the directory with access for its owner
      // only. It is made for the first icon and reused afterwards, until cleanup removes it.
      if (!::mkdtemp(tmpl.data())) return fail(fmt::format("tray icon directory: {}", std::strerror(errno)));
      icon_dir = tmpl;
    }
    // A new name each time: the indicator host caches images by name.
    std::string path = (icon_dir / fmt::format("icon-{}.png", ++icon_serial)).string();
    GdkPixbuf* pb = pixbuf_of(icon);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pb, path.c_str(), "png", &error, nullptr);
    g_object_unref(pb);
    if (!saved) return fail(take_error(error, "cannot write the tray icon"));
    return path;
  }
};

GtkBackend::GtkBackend(GtkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (const char* p = std::getenv("TARNQUIVER_GUI_PROBE"); p && *p) impl_->probe = p;
  if (const char* s = std::getenv("TARNQUIVER_GUI_SNAPSHOT"); s && *s) impl_->snapshot_path = s;
}

// gtk_init_check returns false where gtk_init would end the process, so a missing display becomes
// an ordinary error. It has to come before the other GTK calls, including those in create_windows.
Result<std::unique_ptr<GtkBackend>> GtkBackend::create(GtkOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  g_set_application_name("Tarnquiver");
  // The window is dark whatever the desktop's own appearance.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::move(options)));
}

GtkBackend::~GtkBackend() = default;

// Held weakly because the App owns this backend; a strong pointer would keep both alive for ever.
void GtkBackend::attach(std::weak_ptr<App> app) { impl_->app = std::move(app); }

void GtkBackend::set_app_menu(std::vector<Submenu> menu, MenuHandler on_item) {
  impl_->menu = std::move(menu);
  impl_->menu_handler = std::move(on_item);
}

void GtkBackend::set_default_icon(Image icon) {
  std::lock_guard lock(impl_->icon_mutex);
  impl_->default_icon = std::move(icon);
}

std::optional<Image> GtkBackend::default_icon() const {
  std::lock_guard lock(impl_->icon_mutex);
  return impl_->default_icon;
}

// The order matters: the tq scheme and the message handler are registered before the view loads a
// page, the accelerator group exists before the menu bar uses it, and loading comes last. App::run
// posts this to the loop, which puts it on the thread GTK requires. When it fails, no window has
// been made.
Status GtkBackend::create_windows() {
  Impl& d = *impl_;
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tq");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tq");
  webkit_web_context_register_uri_scheme(context, "tq", Impl::on_scheme_request, &d, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can come in unheard. The name tq has
  // to match the one in window.webkit.messageHandlers.tq.
  g_signal_connect(content, "script-message-received::tq", G_CALLBACK(Impl::on_script_message), &d);
  if (!webkit_user_content_manager_register_script_message_handler(content, "tq")) {
    g_object_unref(content);
    return fail("cannot register the script message handler");
  }

  d.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds its own reference
  WebKitSettings* settings = webkit_web_view_get_settings(d.view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The view paints this colour behind the page, so it is dark before the page has drawn.
  const GdkRGBA dark{0.07, 0.07, 0.08, 1.0};
  webkit_web_view_set_background_color(d.view, &dark);

  g_signal_connect(d.view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &d);
  g_signal_connect(d.view, "notify::uri", G_CALLBACK(Impl::on_uri_changed), &d);
  g_signal_connect(d.view, "load-changed", G_CALLBACK(Impl::on_load_changed), &d);
  g_signal_connect(d.view, "drag-drop", G_CALLBACK(Impl::on_drag_drop), &d);
  g_signal_connect(d.view, "drag-data-received", G_CALLBACK(Impl::on_drag_data_received), &d);

  d.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(d.window), "Tarnquiver");
  gtk_window_set_default_size(GTK_WINDOW(d.window), 1180, 820);
  d.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(d.window), d.accel);
  if (auto icon = default_icon()) {
    GdkPixbuf* pb = pixbuf_of(*icon);
    gtk_window_set_icon(GTK_WINDOW(d.window), pb);
    g_object_unref(pb);
  }

  // The title bar carries the menu and no title text; the window keeps its title for the task
  // bar and the window list.
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), gtk_label_new(nullptr));
  if (!d.menu.empty()) gtk_header_bar_pack_start(GTK_HEADER_BAR(header), d.build_menu_bar());
  gtk_window_set_titlebar(GTK_WINDOW(d.window), header);

  gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));
  g_signal_connect(d.window, "destroy", G_CALLBACK(Impl::on_window_destroy), &d);
  // Attached before the load starts, since without a view shows_app_origin is false and scripts
  // are dropped.
  d.page->attach(d.view);
  d.window_alive.store(true);
  gtk_widget_show_all(d.window);
  webkit_web_view_load_uri(d.view, "tq://app/index.html");
  return {};
}

int GtkBackend::run_loop() {
  impl_->loop_thread = std::this_thread::get_id();
  gtk_main();
  return impl_->exit_code.load();
}

void GtkBackend::post(std::function<void()> fn) { post_to_main(std::move(fn)); }

void GtkBackend::request_exit(int code) { impl_->quit(code); }

bool GtkBackend::on_loop_thread() const { return impl_->loop_thread == std::this_thread::get_id(); }

void GtkBackend::emit(std::string_view event, std::string payload_json) {
  impl_->page->push(event_script(event, payload_json), nullptr);
}

bool GtkBackend::has_window(std::string_view label) const {
  return label == "main" && impl_->window_alive.load();
}

// Off the loop thread it posts itself there and returns at once. The label is copied, because the
// text behind the string_view may be gone by the time the posted call runs.
void GtkBackend::show_window(std::string_view label) {
  if (!on_loop_thread()) {
    post([this, l = std::string(label)] { show_window(l); });
    return;
  }
  if (label != "main" || !impl_->window) return;
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

// The page is detached first, so a flush still waiting finds no view. A second call finds the
// window, indicator and icon directory already cleared and skips them.
void GtkBackend::cleanup() {
  Impl& d = *impl_;
  d.page->detach();
  if (d.window) {
    // Closing here is the end of the process, not the user closing the window.
    g_signal_handlers_disconnect_by_data(d.window, &d);
    gtk_widget_destroy(d.window);
    d.window = nullptr;
    d.window_alive.store(false);
  }
  if (d.indicator) {
    g_object_unref(d.indicator);
    d.indicator = nullptr;
  }
  if (!d.icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(d.icon_dir, ec);
    d.icon_dir.clear();
  }
}

// The image is written first, so a failure there leaves no half-built tray. The handler is moved
// into Impl before build_menu takes its address; a pointer into spec would dangle after the
// return. Once indicator is set, closing the window no longer ends the application, since
// on_window_destroy looks at it.
Status GtkBackend::build_tray(TraySpec spec) {
  Impl& d = *impl_;
  std::string icon_path = TQ_TRY(d.write_tray_image(spec.icon));
  d.tray_id = spec.id;
  d.tray_handler = std::move(spec.on_item);
  GtkWidget* menu = d.build_menu(spec.items, &d.tray_handler, nullptr);
  d.indicator = app_indicator_new(spec.id.c_str(), icon_path.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The indicator protocol has no tooltip; its title is what hosts show on hover.
  app_indicator_set_title(d.indicator, spec.tooltip.c_str());
  app_indicator_set_menu(d.indicator, GTK_MENU(menu));
  app_indicator_set_status(d.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

bool GtkBackend::has_tray(std::string_view id) const {
  return impl_->indicator != nullptr && impl_->tray_id == id;
}

Status GtkBackend::set_window_icon(std::string_view label, const Image& icon) {
  if (label != "main" || !impl_->window) return fail(fmt::format("window {} not found", label));
  GdkPixbuf* pb = pixbuf_of(icon);
  gtk_window_set_icon(GTK_WINDOW(impl_->window), pb);
  g_object_unref(pb);
  return {};
}

// A change of icon writes another file: after build_tray wrote icon-1.png, the first call here
// writes icon-2.png. The older ones stay until cleanup.
Status GtkBackend::set_tray_icon(std::string_view id, const Image& icon) {
  if (!has_tray(id)) return fail(fmt::format("tray {} not found", id));
  std::string path = TQ_TRY(impl_->write_tray_image(icon));
  app_indicator_set_icon_full(impl_->indicator, path.c_str(), "Tarnquiver");
  return {};
}

}  // namespace tq::shell
