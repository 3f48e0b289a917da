#pragma once

// The command dispatcher: matches a front-end call against the fixed table of command names,
// reads the named arguments, runs the owning subsystem's command function (on the application's
// command thread or as a task) and sends exactly one reply.
//
// A subsystem registers its functions from its own folder, with no edit of any central file:
//
//   TQ_COMMANDS(store) {
//     registry.command("get_setting", [](shell::App& app, std::string key) { ... });
//   }
//
// A function's parameters are matched by type: `shell::App&` or `shell::AppHandle` is the
// application handle; `T&` or `std::shared_ptr<T>` a shared object registered at start-up;
// `shell::Channel` the call's channel; `tasks::CancelToken` the caller's presence (cancelled when
// the page that sent the call has gone, so work bound to its caller ends); `std::optional<T>` an optional argument; any other type a
// required argument, read by `ArgReader<T>`. Payload parameters follow the table's keys in order;
// registration fails when the function's shape disagrees with the table.
//
// Results: nothing (or `Status`) replies null; `T` or `Result<T>` replies the value written by
// `write_reply`; `NoReply` sends nothing. A synchronous command runs on the blocking pool in the
// order of its application (shell/command_order.h): a read at once, a command that changes a
// thing after every one sent before it that changes the same thing; the caller's thread does not
// wait for it. An asynchronous command whose function is a plain function runs on the blocking
// pool; one that returns `boost::asio::awaitable<...>` runs on the worker pool (a synchronous one
// too, and the commands behind it on its thing wait for it to finish). Records with a `core/json/` field table read and write through it; other types
// provide `from_json_value(const json::Value&, std::type_identity<T>)` and `to_json_value(const T&)`.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "platform/shell.h"

namespace tq::dispatcher {

enum class Mode : std::uint8_t { sync, async };
enum class ParamKind : std::uint8_t { required, optional, channel };

struct Param {
  std::string_view key;
  ParamKind kind;
};

// How a synchronous command keeps its order among the others. A read answers at once, never
// behind another command. A command that changes a thing runs after the commands sent before it
// that change the same thing (a slot: `thing` "slot" told apart by the payload key `by`,
// "slotId"), and beside the others: one waiting for a place holds only those behind it.
struct Order {
  std::string_view thing;  // empty: a read
  std::string_view by;     // the payload key whose value names which one, if any
};
inline constexpr Order reads{};

struct CommandInfo {
  std::string_view name;
  Mode mode;
  int subsystem;
  std::span<const Param> params;
  Order order = reads;  // synchronous commands only
};

// The 197 commands, grouped by owning subsystem.
std::span<const CommandInfo> command_table();
// Exact, case-sensitive match; null for any other name.
const CommandInfo* find_command(std::string_view name);

// A command that answers by other means (or never, as a restart does).
struct NoReply {};

// ---------------------------------------------------------------------------------------------
// Reading arguments. A reader's error is the cause in "invalid args `{}` for command `{}`: {}".

// The JSON reader's typed forms (strings, numbers, lists, records with a field table); a type
// with a reader of its own provides `from_json_value(const json::Value&, std::type_identity<T>)`.
template <class T>
struct ArgReader {
  static Result<T> read(const json::Value& v) {
    if constexpr (requires { from_json_value(v, std::type_identity<T>{}); }) {
      return from_json_value(v, std::type_identity<T>{});
    } else {
      return json::from_value<T>(v);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Writing replies.

template <class T>
std::string write_reply(const T& value) {
  if constexpr (std::is_same_v<T, json::Value> || std::is_same_v<T, json::Ordered>) {
    return json::write(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_arithmetic_v<T>) {
    return json::write(json::Value(value));
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return "null";
  } else if constexpr (json::detail::IsOptional<T>::value) {
    return value ? write_reply(*value) : std::string("null");
  } else if constexpr (json::detail::IsVector<T>::value) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      out += write_reply(value[i]);
    }
    return out + "]";
  } else if constexpr (requires { json::write(value); }) {
    return json::write(value);  // a record, in its declared field order
  } else {
    return json::write(to_json_value(value));
  }
}

// ---------------------------------------------------------------------------------------------
// The registry.

using Handler = std::function<void(const CommandInfo&, shell::Call&&)>;

namespace detail {

template <class T>
struct fn_traits : fn_traits<decltype(&T::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using result = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <class T>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<boost::asio::awaitable<T>> : std::true_type {};
template <class T>
struct awaitable_value {
  using type = T;
};
template <class T>
struct awaitable_value<boost::asio::awaitable<T>> {
  using type = T;
};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, std::string>> : std::true_type {};

// Where one function parameter comes from.
enum class Source { app, app_handle, state_ref, state_ptr, channel, leave, optional, required };

template <class P>
constexpr Source source_of() {
  using D = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<D, shell::App>) {
    return Source::app;
  } else if constexpr (std::is_same_v<D, shell::AppHandle>) {
    return Source::app_handle;
  } else if constexpr (std::is_same_v<D, shell::Channel>) {
    return Source::channel;
  } else if constexpr (std::is_same_v<D, tasks::CancelToken>) {
    return Source::leave;
  } else if constexpr (is_shared_ptr<D>::value) {
    return Source::state_ptr;
  } else if constexpr (std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>) {
    return Source::state_ref;
  } else if constexpr (json::detail::IsOptional<D>::value) {
    return Source::optional;
  } else {
    return Source::required;
  }
}

template <class D>
struct state_type {
  using type = D;
};
template <class T>
struct state_type<std::shared_ptr<T>> {
  using type = T;
};

// Holds one decoded parameter until the call.
template <class P, Source S = source_of<P>()>
struct Holder {
  std::optional<std::remove_cvref_t<P>> value;
  decltype(auto) get() { return std::move(*value); }
};
template <class P>
struct Holder<P, Source::app> {
  shell::App* value = nullptr;
  shell::App& get() { return *value; }
};
template <class P>
struct Holder<P, Source::state_ref> {
  std::shared_ptr<std::remove_reference_t<P>> value;
  std::remove_reference_t<P>& get() { return *value; }
};

struct Decoder {
  const CommandInfo& info;
  shell::Call& call;
  std::size_t next_key = 0;
  std::string error;

  // The payload member for the next key, or an error. Null when absent.
  const json::Value* member(std::string_view key);
  bool fail_arg(std::string_view key, std::string cause);
  bool channel(shell::Channel& out);
  std::string missing_state(const char* type_name);
};

template <class P>
bool decode_one(Decoder& d, Holder<P>& h) {
  constexpr Source s = source_of<P>();
  using D = std::remove_cvref_t<P>;
  if constexpr (s == Source::app) {
    h.value = d.call.app.get();
    return true;
  } else if constexpr (s == Source::app_handle) {
    h.value = d.call.app;
    return true;
  } else if constexpr (s == Source::leave) {
    h.value = d.call.leave;
    return true;
  } else if constexpr (s == Source::state_ptr || s == Source::state_ref) {
    using S = typename state_type<D>::type;
    auto state = d.call.app ? d.call.app->template try_state<S>() : nullptr;
    if (!state) {
      d.error = d.missing_state(typeid(S).name());
      return false;
    }
    h.value = std::move(state);
    return true;
  } else if constexpr (s == Source::channel) {
    shell::Channel channel;
    if (!d.channel(channel)) return false;
    h.value = std::move(channel);
    return true;
  } else {
    const std::string_view key = d.info.params[d.next_key].key;
    const json::Value* v = d.member(key);
    if (!d.error.empty()) return false;
    if constexpr (s == Source::optional) {
      if (!v || v->is_null()) {
        h.value = D(std::nullopt);
        return true;
      }
      auto read = ArgReader<typename D::value_type>::read(*v);
      if (!read) return d.fail_arg(key, std::move(read).error());
      h.value = D(std::move(*read));
    } else {
      if (!v) {
        return d.fail_arg(key, fmt::format("command {} missing required key {}", d.info.name, key));
      }
      auto read = ArgReader<D>::read(*v);
      if (!read) return d.fail_arg(key, std::move(read).error());
      h.value = std::move(*read);
    }
    return true;
  }
}

template <class P>
constexpr bool from_payload() {
  constexpr Source s = source_of<P>();
  return s == Source::channel || s == Source::optional || s == Source::required;
}

template <class... P>
std::vector<ParamKind> payload_kinds() {
  std::vector<ParamKind> kinds;
  (
      [&] {
        if constexpr (from_payload<P>()) {
          constexpr Source s = source_of<P>();
          kinds.push_back(s == Source::channel    ? ParamKind::channel
                          : s == Source::optional ? ParamKind::optional
                                                  : ParamKind::required);
        }
      }(),
      ...);
  return kinds;
}

template <class... P>
std::vector<ParamKind> kinds_of(std::tuple<P...>*) {
  return payload_kinds<P...>();
}

// Sends a finished result (a value, a Result, nothing) as the call's reply.
template <class R>
void send_result(const shell::Reply& reply, R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (is_result<D>::value) {
    if (!r) return reply.error(r.error());
    if constexpr (std::is_void_v<typename D::value_type>) {
      reply.ok("null");
    } else {
      send_result(reply, std::move(*r));
    }
  } else if constexpr (std::is_same_v<D, NoReply>) {
    // Answered elsewhere, or never.
  } else {
    reply.ok(write_reply(r));
  }
}

std::string internal_error(std::exception_ptr e);
void run_blocking(std::function<void()> job);
// What a synchronous call changes, as its command's order names it ("slot 1"); empty for a read.
std::string order_thing(const CommandInfo& info, const shell::Call& call);
// Runs a synchronous command's job in the order of the call's application, after the commands
// sent before it that change `thing`; when it cannot run any more, the call is answered with an
// error instead.
void run_in_order(const CommandInfo& info, std::string thing, const shell::AppHandle& app, const shell::Reply& reply,
                  std::function<void()> job);
void run_on_workers(std::function<boost::asio::awaitable<void>()> coroutine);
// For a synchronous command that changes a thing, started in its order, a token that keeps the
// commands sent after it on that thing from starting until it is let go; none otherwise.
std::shared_ptr<void> hold_order(const CommandInfo& info, const shell::AppHandle& app);

// An awaitable command is started here and answers when it has finished, holding no thread while
// it waits on something outside (the tool, a place among its calls). A synchronous one that
// changes a thing keeps its turn meanwhile: the commands sent after it on that thing start once
// it has answered.
template <class F, class... P, std::size_t... I>
void invoke(F& fn, const CommandInfo& info, shell::Call& call, std::index_sequence<I...>,
            std::tuple<P...>*) {
  using R = typename fn_traits<F>::result;
  try {
    std::tuple<Holder<P>...> holders;
    Decoder d{info, call, 0, {}};
    bool ok = true;
    ((ok = ok && decode_one<P>(d, std::get<I>(holders))), ...);
    if (!ok) return call.reply.error(d.error);
    if constexpr (std::is_void_v<R>) {
      fn(std::get<I>(holders).get()...);
      call.reply.ok("null");
    } else if constexpr (is_awaitable<R>::value) {
      auto reply = call.reply;
      run_on_workers([reply, turn = hold_order(info, call.app),
                      awaitable = std::make_shared<R>(fn(std::get<I>(holders).get()...))]()
                         -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<typename awaitable_value<R>::type>) {
            co_await std::move(*awaitable);
            reply.ok("null");
          } else {
            send_result(reply, co_await std::move(*awaitable));
          }
        } catch (...) {
          reply.error(internal_error(std::current_exception()));
        }
      });
    } else {
      send_result(call.reply, fn(std::get<I>(holders).get()...));
    }
  } catch (...) {
    call.reply.error(internal_error(std::current_exception()));
  }
}

}  // namespace detail

class Registry {
 public:
  // Registers the function of a command in the table. Fails (and remembers the failure) for a
  // name outside the table, a second registration, or a shape that disagrees with the table.
  template <class F>
  Status command(std::string_view name, F fn);

  // Runs one call: false, sending nothing, when the name is not in the table.
  bool dispatch(shell::Call&& call) const;

  bool has(std::string_view name) const;
  // Registration failures so far, one line each.
  std::vector<std::string> errors() const;

 private:
  Status add(const CommandInfo* info, std::string_view name, std::vector<ParamKind> kinds,
             Handler handler);

  mutable std::mutex mutex_;  // guards handlers_ and errors_
  std::unordered_map<std::string_view, Handler> handlers_;
  std::vector<std::string> errors_;
};

template <class F>
Status Registry::command(std::string_view name, F fn) {
  using Args = typename detail::fn_traits<F>::args;
  const CommandInfo* info = find_command(name);
  auto kinds = detail::kinds_of(static_cast<Args*>(nullptr));
  // Synchronous calls, one at a time, share the registered function object; each blocking call
  // gets a copy of it.
  Handler handler = [fn = std::make_shared<F>(std::move(fn))](const CommandInfo& info, shell::Call&& call) {
    constexpr std::size_t n = std::tuple_size_v<Args>;
    using R = typename detail::fn_traits<F>::result;
    if (info.mode == Mode::sync) {
      shell::AppHandle app = call.app;
      shell::Reply reply = call.reply;
      std::string thing = detail::order_thing(info, call);
      detail::run_in_order(info, std::move(thing), app, reply, [fn, &info, call = std::move(call)]() mutable {
        detail::invoke(*fn, info, call, std::make_index_sequence<n>{}, static_cast<Args*>(nullptr));
      });
    } else if constexpr (detail::is_awaitable<R>::value) {
      detail::invoke(*fn, info, call, std::make_index_sequence<n>{}, static_cast<Args*>(nullptr));
    } else {
      detail::run_blocking([f = *fn, &info, call = std::move(call)]() mutable {
        detail::invoke(f, info, call, std::make_index_sequence<n>{}, static_cast<Args*>(nullptr));
      });
    }
  };
  return add(info, name, std::move(kinds), std::move(handler));
}

// The process-wide registry that every subsystem's registrations fill, created on first use.
Registry& global();
// Dispatches on the process-wide registry; this is the shell's command handler.
bool dispatch(shell::Call&& call);

// Runs a registration function on the global registry during static initialisation.
bool add_registrar(const char* group, void (*registrar)(Registry&));

}  // namespace tq::dispatcher

#define TQ_COMMANDS(group)                                                              \
  static void tq_register_commands_##group(::tq::dispatcher::Registry& registry);       \
  [[maybe_unused]] static const bool tq_commands_registered_##group =                   \
      ::tq::dispatcher::add_registrar(#group, &tq_register_commands_##group);           \
  static void tq_register_commands_##group([[maybe_unused]] ::tq::dispatcher::Registry& registry)
