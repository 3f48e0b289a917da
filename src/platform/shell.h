#pragma once

// The window shell: the frame every front-end call, reply, channel record and broadcast event
// passes through, with the shared state registered at start-up and the app data directory.
// Backends (headless here, GTK beside it) supply the event loop and the pages.

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "core/published_list.h"
#include "core/result.h"
#include "core/tasks.h"

namespace tq::shell {

// One web view that calls commands. Implementations may be called from any thread and must
// deliver to the page in the order of the calls made to them.
class Page {
 public:
  virtual ~Page() = default;
  // The label of the window showing the page ("main").
  virtual std::string label() const = 0;
  // True while the page shows the application's own origin.
  virtual bool shows_app_origin() const = 0;
  virtual void reply(std::uint64_t call_id, bool ok, std::string json_text) = 0;
  virtual void channel(std::uint64_t channel_id, std::uint64_t index, std::string json_text) = 0;

  // The presence of the page shown now, which every call it sends carries as its caller's: it is
  // cancelled when that page goes (another one loads in its place, or its window closes), and the
  // calls sent after that carry the next page's.
  tasks::CancelToken presence() const;
  // The page shown went: every call it sent that still runs is told its caller left.
  void gone();

 private:
  mutable std::mutex presence_mutex_;  // guards presence_
  tasks::CancelToken presence_;
};

// The one reply of a call. Copies share one state: only the first send of any copy goes out, and
// none once the page that sent the call has gone (the page in its place numbers its own calls).
class Reply {
 public:
  Reply() = default;
  // Made when the call arrives: the sender is the page the web view shows then.
  Reply(std::shared_ptr<Page> page, std::uint64_t call_id);

  void ok(std::string json_text) const;
  // The message goes to the page as a JSON string, unchanged.
  void error(std::string_view message) const;
  bool sent() const;

 private:
  struct State {
    std::shared_ptr<Page> page;
    std::uint64_t call_id = 0;
    tasks::CancelToken sender;
    std::atomic<bool> sent{false};
  };
  std::shared_ptr<State> state_;
};

// A per-call channel: records reach the page in the order they are sent, numbered from 0, while
// the page that sent the call (`sender`, its presence) is there.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<Page> page, std::uint64_t id, tasks::CancelToken sender = {});

  std::uint64_t id() const;
  void send(const json::Value& record) const;
  void send(const json::Ordered& record) const;
  void send_text(std::string json_text) const;

 private:
  struct State {
    std::shared_ptr<Page> page;
    std::uint64_t id = 0;
    tasks::CancelToken sender;
    std::mutex mutex;  // guards next_index and keeps numbering and delivery in one order
    std::uint64_t next_index = 0;
  };
  std::shared_ptr<State> state_;
};

// One progress record of a long step: {"current","message","phase","total","type":"phase"}.
// A channel without a page swallows it; sending never fails the caller.
void send_event(const Channel& channel, std::string_view phase, std::uint64_t current,
                std::uint64_t total, std::string_view message);

class App;
// The application handle: cheap to copy, valid for the life of the process.
using AppHandle = std::shared_ptr<App>;

// One call from the front end, as the shell delivers it.
struct Call {
  std::string name;
  // A JSON object of named arguments, or a raw byte payload.
  std::variant<json::Value, std::string> payload = json::Value::object();
  std::shared_ptr<Page> page;
  AppHandle app;
  Reply reply;
  // The caller's presence, cancelled when the page that sent the call has gone; App::invoke
  // takes it from the page.
  tasks::CancelToken leave;
};

// Takes one call and answers whether it handled it; an unhandled call is refused by the shell.
using CommandHandler = std::function<bool(Call&&)>;

enum class RunEvent { ready, exit };

// What a backend provides: the event loop, the windows and the delivery of broadcast events.
class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the windows the configuration declares (the headless backend creates none).
  virtual Status create_windows() = 0;
  // Runs the event loop on the calling thread until exit is requested; returns the exit code.
  virtual int run_loop() = 0;
  // Runs fn on the event-loop thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual void request_exit(int code) = 0;
  virtual bool on_loop_thread() const = 0;
  // Sends a broadcast event to every page. Failures are the backend's to swallow.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Brings a window forward and gives it focus; failures are discarded.
  virtual void show_window(std::string_view) {}
  // The backend's own clean-up after the exit sequence.
  virtual void cleanup() {}
  // A call to one of the shell's own plug-in commands that the permission check let through;
  // false when the backend has no such command.
  virtual bool handle_plugin(Call&) { return false; }
};

// Whether a page may call a plug-in command of the shell ("plugin:<name>|<command>").
using PluginPermission = std::function<bool(std::string_view command, std::string_view window)>;

// Replaces the current process with a fresh start of the same program.
using Restarter = std::function<void()>;

struct AppOptions {
  CommandHandler commands;
  // The setup callback, run once on the event-loop thread when the loop is ready.
  std::function<Status(App&)> setup;
  // The run-event callback; only ready and exit reach it.
  std::function<void(App&, RunEvent)> on_event;
  PluginPermission plugin_allowed;
  // The plug-in commands the application itself provides (the updater, the opener), offered
  // each permitted plug-in call before the backend's own.
  CommandHandler plugin_commands;
  // Starts the program anew; the default re-executes /proc/self/exe with the saved arguments.
  Restarter restarter;
};

class App : public std::enable_shared_from_this<App> {
 public:
  static AppHandle create(std::unique_ptr<Backend> backend, AppOptions options);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppHandle handle() { return shared_from_this(); }

  // Runs the application: windows, setup, the event loop, then the exit sequence, the
  // backend's clean-up and a pending restart. Returns the exit code.
  int run();

  // Delivers one call from a page: the shell's own refusals, else the command handler.
  void invoke(Call call);

  // Registers a shared object once per type; false when that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return manage_erased(typeid(T), std::move(object));
  }
  // The registered object of a type, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    const std::any* found = find_erased(typeid(T));
    if (!found) return nullptr;
    return std::any_cast<const std::shared_ptr<T>&>(*found);
  }
  // The same object without taking a share in it, for hot routes where every thread's share
  // would count on one line: a registered object stays until the App goes, so the pointer is
  // good for as long as the caller's hold on the App.
  template <class T>
  T* state() const {
    const std::any* found = find_erased(typeid(T));
    return found ? std::any_cast<const std::shared_ptr<T>&>(*found).get() : nullptr;
  }
  // Mangled type names in registration order.
  std::vector<std::string> state_order() const;

  // The per-user application data directory ($XDG_DATA_HOME or ~/.local/share, then the
  // identifier), created 0700.
  Result<std::filesystem::path> app_data_dir() const;

  // Sends an event to every page; null payload when none.
  void emit(std::string_view event, const json::Value& payload = nullptr);
  void post(std::function<void()> fn);
  bool has_window(std::string_view label) const;
  void show_window(std::string_view label);
  // Ends the event loop; the exit sequence runs.
  void exit(int code);
  // On the event-loop thread: clean up and restart at once. Elsewhere: mark a restart pending
  // and end the loop, so the exit sequence runs first.
  void restart();

  Backend& backend() { return *backend_; }

 private:
  App(std::unique_ptr<Backend> backend, AppOptions options);

  bool manage_erased(const std::type_info& type, std::any object);
  // The registered holder, or null. Holders never move or leave before the App does.
  const std::any* find_erased(const std::type_info& type) const;
  void on_ready();

  std::unique_ptr<Backend> backend_;
  AppOptions options_;
  std::atomic<bool> pending_restart_{false};
  std::atomic<bool> exit_sequence_done_{false};

  mutable std::mutex state_mutex_;  // guards states_ and state_order_, and every registration
  std::map<std::type_index, std::any> states_;
  std::vector<std::string> state_order_;
  // Lookups come from every server thread at once: they read this list, which only grows (each
  // entry written before the count that shows it), instead of meeting on the lock. A type whose
  // identity is not found here (past the list's end, or named from another library) is looked
  // up in the map under the lock.
  struct Published {
    const std::type_info* type = nullptr;
    const std::any* holder = nullptr;
  };
  PublishedList<Published, 64> published_;
};

// The directory rule on its own, for callers without an App (tests, the CLI).
Result<std::filesystem::path> resolve_app_data_dir();

// Saves the program's arguments for the default restarter.
void remember_arguments(int argc, char** argv);

}  // namespace tq::shell
