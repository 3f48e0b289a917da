#pragma once

// The order of synchronous commands. A read runs at once; a command that changes a thing runs
// after every command sent before it that changes the same thing, and beside the rest (the table
// of commands says which thing each changes). None of them runs on the window's event loop: each
// runs on a thread of the blocking pool. Each application has one order, made on its first
// synchronous command and stopped by its exit sequence.
//
// A command that must touch the toolkit hands just that part to the event-loop thread with
// `on_main_thread`. The event loop never waits for a command; the one wait the other way, the exit
// sequence's `stop_commands`, runs such hand-overs itself while it waits.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/shell.h"

namespace tq::dispatcher {

class CommandOrder {
 public:
  CommandOrder();
  // Stops (see stop).
  ~CommandOrder();
  CommandOrder(const CommandOrder&) = delete;
  CommandOrder& operator=(const CommandOrder&) = delete;

  // Runs `run` once every command posted before it on `thing` has finished (an empty thing: a
  // read, at once). Once stopped, `refuse` runs instead, at once on the caller's thread, and the
  // answer is false.
  bool post(std::string thing, std::function<void()> run, std::function<void()> refuse);

  // Refuses every queued command and every later one, then waits for the running ones to finish,
  // running the toolkit work they hand over meanwhile. From inside a command it does not wait.
  // Safe to call more than once and from several threads.
  void stop();

  // True on a thread while it runs one of this order's commands.
  bool inside() const;

  // Called from inside a command: while the returned token lives, no later command on its thing
  // starts, so a command that goes on off the thread (one awaiting a place or the tool) keeps its
  // turn until it has answered. Waiting so holds no thread. A read holds nothing: none.
  std::shared_ptr<void> hold();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The application's order, made on first use. The call's application may be null (a caller
// without one); such calls share one order of their own.
std::shared_ptr<CommandOrder> command_order(const shell::AppHandle& app);

// The exit sequence's first step: no synchronous command of this application starts after it, a
// queued one is answered with an error, and the ones running have finished (and replied).
void stop_commands(shell::App& app);

// Runs `fn` on the event-loop thread and waits for it; at once when already there. An
// exception from `fn` is thrown here.
void run_on_main_thread(shell::App& app, std::function<void()> fn);

template <class F>
std::invoke_result_t<F&> on_main_thread(shell::App& app, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    run_on_main_thread(app, [&] { fn(); });
  } else {
    std::optional<R> out;
    run_on_main_thread(app, [&] { out.emplace(fn()); });
    return std::move(*out);
  }
}

}  // namespace tq::dispatcher
