#pragma once

// The command thread: synchronous commands run here, one after another in the order they
// arrived, so that none of them holds the window's event loop. Each application has one, made
// on its first synchronous command and stopped by its exit sequence.
//
// A command that must touch the toolkit hands just that part to the event-loop thread with
// `on_main_thread`. The event loop never waits for the command thread; the one wait the other
// way, the exit sequence's `stop_command_thread`, runs such hand-overs itself while it waits.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/shell.h"

namespace tq::dispatcher {

// One thread that runs jobs strictly in order. The thread starts with the first job.
class CommandThread {
 public:
  CommandThread();
  // Stops the thread (see stop).
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `run`. Once stopped, `refuse` runs instead, at once on the caller's thread, and the
  // answer is false.
  bool post(std::function<void()> run, std::function<void()> refuse);

  // Refuses every queued job and every later one, then waits for the running job to finish,
  // running the toolkit work it hands over meanwhile. On the command thread itself it does not
  // wait. Safe to call more than once and from several threads.
  void stop();

  // True on this command thread.
  bool on_thread() const;

  // While the returned token lives, no further job starts: a command that goes on off the thread
  // (one awaiting a place or the tool) keeps its turn until it has answered, so commands run in
  // the order they were sent. Waiting so holds no thread.
  std::shared_ptr<void> hold();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The application's command thread, made on first use. The call's application may be null
// (a caller without one); such calls share one thread of their own.
std::shared_ptr<CommandThread> command_thread(const shell::AppHandle& app);

// The exit sequence's first step: no synchronous command of this application runs after it,
// a queued one is answered with an error, and the one running has finished (and replied).
void stop_command_thread(shell::App& app);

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
