/*
 * Routes calls from the front end to handlers by command name, and turns their JSON arguments into
 * typed values. Registration checks a handler's parameter kinds against the command table before
 * storing it; dispatch looks up the table entry, then the handler, and runs it. While arguments
 * are decoded, a cursor moves through the table's parameters, and a failure leaves its message in
 * the decoder's error. The registry's handlers and its list of registration problems share one
 * mutex.
 */
#include "app/dispatcher.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/tasks.h"

namespace tq::dispatcher {

// The index is built once, on the first call, and never freed, so lookups still work during exit.
// Its keys are the table's own names; an unknown name gives null.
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

std::string describe_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::Value::value_t::number_float:
      return fmt::format("floating point `{}`", json::write(v));
    case json::Value::value_t::string:
      return fmt::format("string {}", json::write(v));
    case json::Value::value_t::array:
      return "sequence";
    // Arrays and objects are named by kind only, which keeps their contents out of the message.
    case json::Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For the value true where a string is wanted: "invalid type: boolean `true`, expected a string".
std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
}

// Nothing is converted: the number 5 is refused, not turned into "5".
Result<std::string> read_string(const json::Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> read_bool(const json::Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {

template <class T>
Result<T> read_unsigned(const json::Value& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Checked before the cast, which would otherwise wrap: 4294967296 as u32 would become 0.
    if (n > std::numeric_limits<T>::max()) {
      return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    }
    return static_cast<T>(n);
  }
  // Unsigned values have already returned, so this catches signed ones such as -1: the right type
  // with an unusable value, hence the different wording.
  if (v.is_number_integer()) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
  }
  // Floating-point numbers end here too, so 1.5 is an invalid type and is not rounded.
  return fail(invalid_type(v, name));
}

}  // namespace

Result<std::uint32_t> read_u32(const json::Value& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const json::Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Result<std::int64_t> read_i64(const json::Value& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i64", n));
    }
    return static_cast<std::int64_t>(n);
  }
  return fail(invalid_type(v, "i64"));
}

// Integers are accepted as well; those beyond 2^53 may lose precision in a double.
Result<double> read_f64(const json::Value& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

// ---------------------------------------------------------------------------------------------

namespace detail {

// Moves the cursor even when the lookup fails, so a caller must read its key from the table first.
// Null has two meanings: with error set, the payload was bytes; with error empty, the key is
// absent or the payload is no object.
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

// Returns false so that a decoding step can record the cause and leave in one statement.
bool Decoder::fail_arg(std::string_view key, std::string cause) {
  error = fmt::format("invalid args `{}` for command `{}`: {}", key, info.name, cause);
  return false;
}

bool Decoder::channel(shell::Channel& out) {
  const std::string_view key = info.params[next_key].key;
  const json::Value* v = member(key);
  // Keeps the bytes-payload message from being overwritten by the "missing required key" one
  // below.
  if (!error.empty()) return false;
  if (!v) return fail_arg(key, fmt::format("command {} missing required key {}", info.name, key));
  // A channel arrives as an object such as {"__tq_channel": 7}. The contains test must precede the
  // indexing, because reading an absent key of a const value is not allowed.
  auto id = v->is_object() && v->contains("__tq_channel") ? read_u64((*v)["__tq_channel"])
                                                          : Result<std::uint64_t>(fail(invalid_type(*v, "a channel")));
  if (!id) return fail_arg(key, std::move(id).error());
  // Reached only with a valid id, so out is left untouched on failure.
  out = shell::Channel(call.page, *id);
  return true;
}

std::string Decoder::missing_state(const char* type_name) {
  return fmt::format("internal error: state {} is not registered", type_name);
}

// Rethrowing is how the stored exception's type is recovered. The pointer must not be null.
std::string internal_error(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("internal error: {}", ex.what());
  } catch (...) {
    return "internal error: unknown exception";
  }
}

void run_blocking(std::function<void()> job) {
  tasks::spawn_blocking([job = std::move(job)] { job(); });
}

// The completion is detached, so nobody receives an exception that leaves the coroutine; it has to
// report its own outcome.
void run_on_workers(std::function<boost::asio::awaitable<void>()> coroutine) {
  boost::asio::co_spawn(tasks::worker_executor(), std::move(coroutine), boost::asio::detached);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Status Registry::add(const CommandInfo* info, std::string_view name, std::vector<ParamKind> kinds,
                     Handler handler) {
  std::string problem;
  if (!info) {
    problem = fmt::format("command {} is not in the command table", name);
  } else {
    // The counts are compared first, which keeps the index into the table's parameters in range;
    // the kinds must then agree position by position.
    bool same = kinds.size() == info->params.size();
    for (std::size_t i = 0; same && i < kinds.size(); ++i) same = kinds[i] == info->params[i].kind;
    if (!same) problem = fmt::format("command {}: the function's parameters disagree with the table", name);
  }
  std::lock_guard lock(mutex_);
  // The problem test comes first because info may be null when one has already been found.
  if (problem.empty() && handlers_.contains(info->name)) {
    problem = fmt::format("command {} is registered twice", name);
  }
  if (!problem.empty()) {
    // The message is both kept for errors() and returned, so a caller that ignores the status does
    // not lose it.
    errors_.push_back(problem);
    return fail(problem);
  }
  handlers_.emplace(info->name, std::move(handler));
  return {};
}

// False means the name is not in the table, and the call has not been consumed then. True means it
// was handed to a handler or answered with an error.
bool Registry::dispatch(shell::Call&& call) const {
  const CommandInfo* info = find_command(call.name);
  if (!info) return false;
  const Handler* handler = nullptr;
  {
    // The lock covers the lookup alone, so a handler can run long or use the registry itself
    // without deadlock.
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(info->name);
    // Handlers are never removed, so the pointer outlives the lock.
    if (it != handlers_.end()) handler = &it->second;
  }
  if (!handler) {
    call.reply.error(fmt::format("command {} is not available in this build", info->name));
    return true;
  }
  (*handler)(*info, std::move(call));
  return true;
}

// A table entry is not enough: this is true only once a handler has been registered.
bool Registry::has(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return handlers_.contains(name);
}

// Returns a copy, since the list may grow once the lock is released.
std::vector<std::string> Registry::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

Registry& global() {
  static auto* registry = new Registry();  // never destroyed: tasks may dispatch at exit
  return *registry;
}

bool dispatch(shell::Call&& call) { return global().dispatch(std::move(call)); }

// Problems are not fatal: the result is true regardless. Comparing the count before and after
// prints just the new ones: with 2 before and 3 after, only index 2 is shown.
bool add_registrar(const char* group, void (*registrar)(Registry&)) {
  auto before = global().errors().size();
  registrar(global());
  auto errors = global().errors();
  for (auto i = before; i < errors.size(); ++i) {
    std::fprintf(stderr, "tarnquiver: %s commands: %s\n", group, errors[i].c_str());
  }
  return true;
}

}  // namespace tq::dispatcher
