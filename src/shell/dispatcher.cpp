/*
 * Turns a named call into a run of its registered function, with one table entry per command as
 * the common key. `Registry::dispatch` looks the name up with `find_command`, finds the handler
 * under the registry's lock and runs it after letting go. The handler, built in the header, uses
 * the `detail` functions here to decode arguments and to place the work: in the application's
 * command order, on the blocking pool or on the worker pool. Registrars are added to a deferred
 * table that `global()` turns into the process-wide registry.
 */
#include "shell/dispatcher.h"

#include "core/registrars.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include "core/tasks.h"
#include "shell/command_order.h"

namespace tq::dispatcher {

// The index is built once, on the first call, and never freed, so lookups still work while the
// process exits. Its keys are views into the table's own names.
const CommandInfo* find_command(std::string_view name) {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const CommandInfo*>();
    for (const CommandInfo& info : command_table()) map->emplace(info.name, &info);
    return map;
  }();
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------

namespace detail {

// Steps to the next key even when the value is absent, so callers read `info.params[next_key].key`
// before calling this. Null has two meanings: with `error` set the payload was bytes; with `error`
// empty the key is just absent, which an optional argument accepts. The pointer refers into
// `call.payload`.
const json::Value* Decoder::member(std::string_view key) {
  ++next_key;
  if (std::holds_alternative<std::string>(call.payload)) {
    fail_arg(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              info.name, key));
    return nullptr;
  }
  const json::Value& payload = std::get<json::Value>(call.payload);
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(std::string(key));
  return it == payload.end() ? nullptr : &*it;
}

// The constant false lets a decoding step record its error and stop in one return statement.
bool Decoder::fail_arg(std::string_view key, std::string cause) {
  error = fmt::format("invalid args `{}` for command `{}`: {}", key, info.name, cause);
  return false;
}

bool Decoder::channel(shell::Channel& out) {
  const std::string_view key = info.params[next_key].key;
  const json::Value* v = member(key);
  if (!error.empty()) return false;
  if (!v) return fail_arg(key, fmt::format("command {} missing required key {}", info.name, key));
  // A page passes a channel as {"__tq_channel": <id>}.
  if (!v->is_object()) return fail_arg(key, "expected a channel {\"__tq_channel\": <id>}");
  auto it = v->find("__tq_channel");
  if (it == v->end()) return fail_arg(key, "missing field `__tq_channel`");
  auto id = json::from_value<std::uint64_t>(*it);
  if (!id) return fail_arg(key, std::move(id).error());
  out = shell::Channel(call.page, *id, call.leave);
  return true;
}

std::string Decoder::missing_state(const char* type_name) {
  return fmt::format("internal error: state {} is not registered", type_name);
}

std::string internal_error(std::exception_ptr e) { return tasks::detail::describe_exception(e); }

void run_blocking(std::function<void()> job) {
  tasks::spawn_blocking([job = std::move(job)] { job(); });
}

// With thing "slot" and by "slotId", the payload {"slotId":1} gives "slot 1", while {"slotId":"1"}
// gives `slot "1"`, a different thing. Without a usable key value the bare "slot" is used.
std::string order_thing(const CommandInfo& info, const shell::Call& call) {
  const Order& order = info.order;
  if (order.thing.empty() || order.by.empty()) return std::string(order.thing);
  // The value as sent ("slot 1"): a value that does not decode fails the command at once anyway.
  const auto* payload = std::get_if<json::Value>(&call.payload);
  if (!payload || !payload->is_object()) return std::string(order.thing);
  auto it = payload->find(std::string(order.by));
  if (it == payload->end()) return std::string(order.thing);
  return fmt::format("{} {}", order.thing, json::write(*it));
}

void run_in_order(const CommandInfo& info, std::string thing, const shell::AppHandle& app, const shell::Reply& reply,
                  std::function<void()> job) {
  auto order = command_order(app);
  // A synchronous command that dispatches another runs it in place: queued behind its caller it
  // would wait for it forever.
  if (order->inside()) return job();
  // The refusal holds only a view of the name, so the command's table entry must outlive the
  // queued job.
  order->post(std::move(thing), std::move(job), [reply, name = info.name] {
    reply.error(fmt::format("command {} was not run: the application is exiting", name));
  });
}

// `invoke` calls this while the job still has its turn, so the token is taken before the job
// returns and no later command on the same thing can slip in between.
std::shared_ptr<void> hold_order(const CommandInfo& info, const shell::AppHandle& app) {
  if (info.mode != Mode::sync) return nullptr;
  auto order = command_order(app);
  return order->inside() ? order->hold() : nullptr;
}

// Takes a callable, not a started awaitable: `co_spawn` keeps the callable until the coroutine
// ends, and with it the reply and the turn token that `invoke` captured.
void run_on_workers(std::function<boost::asio::awaitable<void>()> coroutine) {
  // Each command on a strand of its own: one step of it runs at a time, so a cancellation posted
  // to its executor never runs beside it.
  boost::asio::co_spawn(boost::asio::make_strand(tasks::worker_executor()), std::move(coroutine),
                        boost::asio::detached);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Status Registry::add(const CommandInfo* info, std::string_view name, std::vector<ParamKind> kinds,
                     Handler handler) {
  std::string problem;
  if (!info) {
    problem = fmt::format("command {} is not in the command table", name);
  } else {
    // Sizes are compared first, and `same` guards the loop, so a function with too many parameters
    // never indexes past the table's list.
    bool same = kinds.size() == info->params.size();
    for (std::size_t i = 0; same && i < kinds.size(); ++i) same = kinds[i] == info->params[i].kind;
    if (!same) problem = fmt::format("command {}: the function's parameters disagree with the table", name);
  }
  std::lock_guard lock(mutex_);
  // An empty `problem` also means `info` is not null, so this test must stay first.
  if (problem.empty() && handlers_.contains(info->name)) {
    problem = fmt::format("command {} is registered twice", name);
  }
  if (!problem.empty()) {
    errors_.push_back(problem);
    return fail(problem);
  }
  // The key is the table's own name, not the caller's `name`, whose characters may not last as
  // long as the map.
  handlers_.emplace(info->name, std::move(handler));
  return {};
}

bool Registry::dispatch(shell::Call&& call) const {
  const CommandInfo* info = find_command(call.name);
  if (!info) return false;
  const Handler* handler = nullptr;
  {
    // The lock covers the lookup only. The handler runs without it, so a command may itself
    // dispatch another; a rehash by a later registration does not move the element either.
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(info->name);
    // Handlers are never removed, so the pointer outlives the lock.
    if (it != handlers_.end()) handler = &it->second;
  }
  // A name in the table without a function still counts as handled: the caller gets an error reply
  // and true, unlike an unknown name.
  if (!handler) {
    call.reply.error(fmt::format("command {} is not available in this build", info->name));
    return true;
  }
  (*handler)(*info, std::move(call));
  return true;
}

bool Registry::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(name);
}

std::vector<std::string> Registry::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

namespace {
// A function-local static, so registrars called from other files' static initialisers find it
// ready whatever order those files are initialised in.
registrars::Deferred<Registry>& deferred() {
  // Never destroyed: tasks may dispatch at exit.
  static auto* table = new registrars::Deferred<Registry>([] { return new Registry(); }, "commands");
  return *table;
}
}  // namespace

Registry& global() { return deferred().get(); }

bool dispatch(shell::Call&& call) { return global().dispatch(std::move(call)); }

// The constant true gives `TQ_COMMANDS` a value to initialise its static bool with, which is what
// makes the registration run.
bool add_registrar(const char* group, void (*registrar)(Registry&)) {
  deferred().add(group, registrar);
  return true;
}

}  // namespace tq::dispatcher
