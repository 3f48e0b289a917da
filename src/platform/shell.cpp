/*
 * Carries calls from a page to the application's handlers, and replies and channel records back to
 * the page. App::invoke checks where a call came from, offers it to the handlers and refuses what
 * none of them takes; Reply and Channel keep their state shared, so a copy can answer later from
 * another thread. Both stop sending once the page's presence token is cancelled, which Page::gone
 * does. App::run posts on_ready before the loop starts and, once it has ended, sends the exit
 * event, cleans up the backend and carries out a pending restart, in that order.
 */
#include "platform/shell.h"

#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace tq::shell {

namespace {

constexpr std::string_view kIdentifier = "com.glimmerast.app";

std::vector<std::string>& saved_arguments() {
  static auto* args = new std::vector<std::string>();  // never destroyed: read at exit
  return *args;
}

// Replaces the process in place, so the lines after execv run only when it has failed. The
// pointers in argv lead into the local copy of the arguments, which must not change before the
// call.
void default_restart() {
  std::vector<std::string> args = saved_arguments();
  if (args.empty()) args.push_back("tarnquiver-desktop");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "tarnquiver: restart failed: %s\n", std::strerror(errno));
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

tasks::CancelToken Page::presence() const {
  std::lock_guard lock(presence_mutex_);
  return presence_;
}

void Page::gone() {
  tasks::CancelToken left;
  {
    std::lock_guard lock(presence_mutex_);
    // Swapped under the lock, so a call arriving from now on takes the next page's token. The
    // cancel comes after the lock is released, so whatever it sets off can call presence() without
    // a deadlock.
    left = std::exchange(presence_, tasks::CancelToken());
  }
  left.cancel();
}

Reply::Reply(std::shared_ptr<Page> page, std::uint64_t call_id)
    : state_(std::make_shared<State>()) {
  if (page) state_->sender = page->presence();
  state_->page = std::move(page);
  state_->call_id = call_id;
}

void Reply::ok(std::string json_text) const {
  // The flag is set before the page is checked, so a reply dropped because its page has gone still
  // counts as sent. The exchange lets only one of several racing copies through.
  if (!state_ || state_->sent.exchange(true)) return;
  if (state_->page && !state_->sender.cancelled()) state_->page->reply(state_->call_id, true, std::move(json_text));
}

void Reply::error(std::string_view message) const {
  if (!state_ || state_->sent.exchange(true)) return;
  if (state_->page && !state_->sender.cancelled()) {
    state_->page->reply(state_->call_id, false, json::write(json::Value(std::string(message))));
  }
}

bool Reply::sent() const { return state_ && state_->sent.load(); }

Channel::Channel(std::shared_ptr<Page> page, std::uint64_t id, tasks::CancelToken sender)
    : state_(std::make_shared<State>()) {
  state_->sender = std::move(sender);
  state_->page = std::move(page);
  state_->id = id;
}

std::uint64_t Channel::id() const { return state_ ? state_->id : 0; }

void Channel::send(const json::Value& record) const { send_text(json::write(record)); }
void Channel::send(const json::Ordered& record) const { send_text(json::write(record)); }

void Channel::send_text(std::string json_text) const {
  if (!state_ || !state_->page || state_->sender.cancelled()) return;
  std::lock_guard lock(state_->mutex);
  state_->page->channel(state_->id, state_->next_index++, std::move(json_text));
}

void send_event(const Channel& channel, std::string_view phase, std::uint64_t current,
                std::uint64_t total, std::string_view message) {
  json::Value record = json::Value::object();
  record["type"] = "phase";
  record["phase"] = std::string(phase);
  record["current"] = current;
  record["total"] = total;
  record["message"] = std::string(message);
  channel.send(record);
}

// ---------------------------------------------------------------------------------------------

AppHandle App::create(std::unique_ptr<Backend> backend, AppOptions options) {
  return AppHandle(new App(std::move(backend), std::move(options)));
}

App::App(std::unique_ptr<Backend> backend, AppOptions options)
    : backend_(std::move(backend)), options_(std::move(options)) {
  if (!options_.restarter) options_.restarter = default_restart;
}

int App::run() {
  backend_->post([this] { on_ready(); });
  int code = backend_->run_loop();
  // The exit event goes out before cleanup takes the backend's windows down. The restart comes
  // last because the default one does not return.
  if (!exit_sequence_done_.exchange(true) && options_.on_event) {
    options_.on_event(*this, RunEvent::exit);
  }
  backend_->cleanup();
  if (pending_restart_.load()) options_.restarter();
  return code;
}

void App::on_ready() {
  Status windows = backend_->create_windows();
  // A window failure is passed on as the setup result, so setup does not run without windows.
  // Either failure ends the loop with code 1.
  Status setup = windows ? (options_.setup ? options_.setup(*this) : Status{}) : windows;
  if (!setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    std::fflush(stderr);
    backend_->request_exit(1);
    return;
  }
  if (options_.on_event) options_.on_event(*this, RunEvent::ready);
}

void App::invoke(Call call) {
  if (!call.app) call.app = handle();
  if (call.page) call.leave = call.page->presence();
  const std::string label = call.page ? call.page->label() : std::string();
  // A call without a page fails this test and is refused on both paths below.
  const bool own_page = call.page && label == "main" && call.page->shows_app_origin();
  if (call.name.starts_with("plugin:")) {
    if (!own_page || !options_.plugin_allowed || !options_.plugin_allowed(call.name, label)) {
      call.reply.error(fmt::format("Command {} not allowed", call.name));
      return;
    }
    // Copied first, because the handler gets the call as an rvalue and may move from it. A plug-in
    // handler that returns false must leave the call intact, since handle_plugin is given the same
    // object next.
    std::string name = call.name;
    Reply reply = call.reply;
    if (options_.plugin_commands && options_.plugin_commands(std::move(call))) return;
    if (!backend_->handle_plugin(call)) reply.error(fmt::format("Command {} not found", name));
    return;
  }
  // Our own commands answer only our own pages in window "main".
  if (!own_page) {
    call.reply.error(fmt::format("Command {} not allowed", call.name));
    return;
  }
  std::string name = call.name;
  Reply reply = call.reply;
  if (!options_.commands || !options_.commands(std::move(call))) {
    reply.error(fmt::format("Command {} not found", name));
  }
}

bool App::manage_erased(const std::type_info& type, std::any object) {
  std::lock_guard lock(state_mutex_);
  if (states_.contains(std::type_index(type))) return false;
  // A map node keeps its address when others are added, so the pointer published below stays good.
  const auto it = states_.emplace(std::type_index(type), std::move(object)).first;
  state_order_.push_back(type.name());
  // Past the list's end, the type is found in the map.
  (void)published_.push(Published{&type, &it->second});
  return true;
}

const std::any* App::find_erased(const std::type_info& type) const {
  for (const Published& entry : published_.entries()) {
    if (entry.type == &type) return entry.holder;
  }
  std::lock_guard lock(state_mutex_);
  // type_index compares the types themselves, so it also matches a type_info that lives at another
  // address.
  auto it = states_.find(std::type_index(type));
  return it == states_.end() ? nullptr : &it->second;
}

std::vector<std::string> App::state_order() const {
  std::lock_guard lock(state_mutex_);
  return state_order_;
}

Result<std::filesystem::path> App::app_data_dir() const { return resolve_app_data_dir(); }

void App::emit(std::string_view event, const json::Value& payload) {
  backend_->emit(event, json::write(payload));
}

void App::post(std::function<void()> fn) { backend_->post(std::move(fn)); }
bool App::has_window(std::string_view label) const { return backend_->has_window(label); }
void App::show_window(std::string_view label) { backend_->show_window(label); }
void App::exit(int code) { backend_->request_exit(code); }

void App::restart() {
  if (backend_->on_loop_thread()) {
    // The event-loop thread restarts at once, without the exit sequence: the next instance's
    // residency restore stops whatever model servers this one leaves running.
    backend_->cleanup();
    options_.restarter();
    return;
  }
  // Set before the exit is asked for, since run reads the flag once the loop has ended.
  pending_restart_.store(true);
  backend_->request_exit(0);
}

Result<std::filesystem::path> resolve_app_data_dir() {
  namespace fs = std::filesystem;
  fs::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME is ignored. With it unset and HOME=/home/u, the base
  // becomes /home/u/.local/share.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("no home directory: HOME is not set");
    base = fs::path(home) / ".local" / "share";
  }
  fs::path dir = base / kIdentifier;
  // Whatever of the path is missing is created owner-only, parents included.
  TQ_CHECK(files::ensure_private_dir(dir));
  return dir;
}

// The list has no lock, so this must not run beside a restart that reads it.
void remember_arguments(int argc, char** argv) {
  auto& args = saved_arguments();
  args.assign(argv, argv + argc);
}

}  // namespace tq::shell
