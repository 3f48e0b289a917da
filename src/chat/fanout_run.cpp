// Fan-out runs: batches of bounded quest turns on the warm slots, the reduce turn, progress
// records and the run summary.

#include "chat/fanout_run.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "chat/benchmark_slot.h"
#include "chat/routing_recommendation.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "runtime/conversation_sidecar.h"
#include "runtime/trace_store.h"

namespace tq::rlm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kShortenBytes = 6000;
// Used both for the "Error" record and for the returned failure, so the two agree.
constexpr std::string_view kNoWarmSlot =
    "no warm model slot; warm a slot (Status \xE2\x86\x92 Residency) or use the dry-run plan";

struct RunnerHook {
  std::mutex mutex;  // guards runner
  TurnRunner runner;
};

RunnerHook& runner_hook() {
  static auto* hook = new RunnerHook();  // never destroyed: a turn may still run at exit
  return *hook;
}

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One turn in flight on a thread of its own; the driver waits for it up to its deadline.
class BoundedTurn {
 public:
  // The thread starts here, so constructing several turns in a row runs them side by side. It is
  // detached and captures copies plus the shared state, never `this`, which lets a turn that
  // ignores its cancel outlive this object.
  BoundedTurn(TurnRequest request, std::chrono::milliseconds limit, const DriveOptions& options)
      : request_(std::move(request)), limit_(limit), start_(Clock::now()),
        state_(std::make_shared<State>()) {
    auto state = state_;
    auto runner = options.run_turn;
    auto req = request_;
    auto cancel = cancel_;
    std::thread([state, runner, req, cancel] {
      // Stays in place when no runner was given, so such a turn ends as an ordinary error.
      Result<TurnResult> result = fail("headless agent turns are not available in this build");
      // An exception leaving a thread's function would terminate the process, so whatever is
      // thrown becomes a failed result.
      try {
        if (runner) result = runner(req, cancel);
      } catch (const std::exception& e) {
        result = fail(fmt::format("internal error: {}", e.what()));
      } catch (...) {
        result = fail("internal error: unknown error");
      }
      // Result and flag change under the mutex that finish waits with, so the wake-up cannot be
      // missed and a set flag means the result is complete.
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  }

  // Waits for the turn and turns whatever happened into an outcome; failures and timeouts are
  // reported in the status and never thrown from here.
  QuestOutcome finish(const DriveOptions& options) {
    std::unique_lock lock(state_->mutex);
    // The deadline counts from the turn's start, not from this call, so waiting for a batch one
    // turn after another does not add up the limits. The condition is tested even when the
    // deadline has passed, so a turn that ended while an earlier one was awaited still counts.
    if (state_->cv.wait_until(lock, start_ + limit_, [&] { return state_->done; })) {
      if (!state_->result) {
        return QuestOutcome{"error", state_->result.error(), millis_since(start_), 0};
      }
      const TurnResult& r = *state_->result;
      // The runner's own status is passed on. "empty_final" therefore arrives here as a finished
      // turn, yet counts as failed later because it is not "ok".
      return QuestOutcome{r.status, r.content, r.elapsed_ms, r.completion_tokens};
    }
    // The thread needs this mutex to store its result, and the cancel calls below may take time,
    // so they run without it.
    lock.unlock();
    // Past the limit: stop the turn at the runtime as well, then give it a short while to wind
    // down so the next batch does not start beside it.
    cancel_.cancel();
    if (options.cancel_session) options.cancel_session(request_.session_id);
    lock.lock();
    // The answer is ignored on purpose: a turn that ends within the grace is still reported as a
    // timeout.
    state_->cv.wait_for(lock, options.cancel_grace, [&] { return state_->done; });
    // Rounds down to whole seconds: 240000 ms reads "240s", 1500 ms reads "1s".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    return QuestOutcome{"timeout", fmt::format("no result within {}s", secs), millis_since(start_),
                        0};
  }

 private:
  struct State {
    std::mutex mutex;  // guards done and result
    std::condition_variable cv;
    bool done = false;
    // Read only after done is set, so this initial failure never reaches an outcome.
    Result<TurnResult> result = fail("");
  };

  TurnRequest request_;
  std::chrono::milliseconds limit_;
  Clock::time_point start_;
  tasks::CancelToken cancel_;
  std::shared_ptr<State> state_;
};

void emit(const DriveOptions& options, const json::Ordered& record) {
  if (!options.emit) return;
  try {
    options.emit(record);
  } catch (...) {
    // A record that cannot be sent never stops the run.
  }
}

json::Ordered event(std::string_view type, const std::string& run_id) {
  json::Ordered e = json::Ordered::object();
  e["type"] = type;
  e["run_id"] = run_id;
  return e;
}

std::optional<std::string> capture_id(const DriveOptions& options) {
  return options.new_capture_id ? options.new_capture_id() : std::nullopt;
}

}  // namespace

void set_turn_runner(TurnRunner runner) {
  std::lock_guard lock(runner_hook().mutex);
  runner_hook().runner = std::move(runner);
}

// Returns a copy, so no turn runs under the lock and replacing the runner does not disturb a run
// that already fetched it.
TurnRunner turn_runner() {
  std::lock_guard lock(runner_hook().mutex);
  return runner_hook().runner;
}

std::string shorten(std::string_view text) {
  // Exactly 6000 bytes pass unchanged; 6001 are cut and get the three-byte ellipsis, so the result
  // is at most 6003 bytes.
  if (text.size() <= kShortenBytes) return std::string(text);
  return fmt::format("{}\xE2\x80\xA6", text::truncate_bytes(text, kShortenBytes));
}

namespace {

// A run id may hold any text; a session id must be a plain agent id, so turns take a digest.
std::string run_digest(const std::string& run_id) { return crypto::sha256_hex(run_id).substr(0, 32); }

}  // namespace

// The same run id and index give the same session again, so separate runs need different run ids.
// For index 0 the id has 44 characters.
std::string quest_session_id(const std::string& run_id, std::uint32_t index) {
  return fmt::format("rlm-{}-quest-{}", run_digest(run_id), index);
}

std::string reduce_session_id(const std::string& run_id) { return fmt::format("rlm-{}-reduce", run_digest(run_id)); }

// Runs on the calling thread and blocks until the summary is ready. The assignments must match the
// plan's quests in number and order; they are indexed without a check.
RlmRunSummary drive_rlm_run(const RlmPlan& plan, const std::string& run_id,
                            const std::vector<QuestAssignment>& assignments,
                            std::uint32_t concurrency, const DriveOptions& options) {
  const auto start = Clock::now();
  // A batch size of 0 would keep the loop below from ever advancing.
  const std::uint32_t batch_size = std::max<std::uint32_t>(concurrency, 1);
  auto is_cancelled = [&] { return options.cancelled && options.cancelled(); };

  json::Ordered started = event("RunStarted", run_id);
  started["task_id"] = plan.task_id;
  started["task_label"] = plan.task_label;
  started["quest_count"] = plan.quest_count;
  started["concurrency"] = batch_size;
  json::Ordered models = json::Ordered::array();
  for (const auto& quest : plan.quests) models.push_back(assignments[quest.index].model);
  started["models"] = std::move(models);
  emit(options, started);

  // An entry stays empty for a quest whose batch never started.
  std::vector<std::optional<QuestOutcome>> outcomes(plan.quests.size());
  bool cancel_seen = false;
  for (std::size_t first = 0; first < plan.quests.size(); first += batch_size) {
    // A cancel is looked for only between batches; turns already started run to their end or their
    // limit.
    if (is_cancelled()) {
      cancel_seen = true;
      break;
    }
    // Five quests at a batch size of 2 give the ranges 0-1, 2-3 and 4.
    const std::size_t last = std::min(plan.quests.size(), first + batch_size);
    for (std::size_t i = first; i < last; ++i) {
      const auto& quest = plan.quests[i];
      const auto& slot = assignments[i];
      json::Ordered e = event("QuestStarted", run_id);
      e["index"] = quest.index;
      e["title"] = quest.title;
      e["slot_id"] = slot.slot_id;
      e["model"] = slot.model;
      emit(options, e);
    }
    std::vector<std::unique_ptr<BoundedTurn>> turns;
    // The whole batch is launched before the first wait; calling finish inside this loop would run
    // the quests one by one.
    for (std::size_t i = first; i < last; ++i) {
      const auto& quest = plan.quests[i];
      turns.push_back(std::make_unique<BoundedTurn>(
          TurnRequest{assignments[i].slot_id, assignments[i].model,
                      quest_session_id(run_id, quest.index), quest.prompt, plan.quest_max_tokens,
                      capture_id(options)},
          options.quest_timeout, options));
    }
    std::vector<QuestOutcome> batch;
    for (auto& turn : turns) batch.push_back(turn->finish(options));
    // Reported only once the whole batch has ended, so the records come in quest order, not in
    // order of completion.
    for (std::size_t i = first; i < last; ++i) {
      const auto& quest = plan.quests[i];
      const auto& slot = assignments[i];
      const QuestOutcome& outcome = batch[i - first];
      json::Ordered e = event("QuestFinished", run_id);
      e["index"] = quest.index;
      e["title"] = quest.title;
      e["slot_id"] = slot.slot_id;
      e["model"] = slot.model;
      e["status"] = outcome.status;
      e["output"] = shorten(outcome.output);
      e["elapsed_ms"] = outcome.elapsed_ms;
      e["completion_tokens"] = outcome.completion_tokens;
      emit(options, e);
      // Keeps the full output for the reduce prompt; only the record was shortened.
      outcomes[i] = outcome;
    }
  }

  RlmRunSummary summary;
  summary.run_id = run_id;
  summary.task_id = plan.task_id;
  for (const auto& o : outcomes) summary.quests_ok += (o && o->status == "ok");
  // With 5 quests and 3 "ok" this gives 2, whether the others failed, timed out or never started.
  summary.quests_failed = plan.quest_count - summary.quests_ok;

  // Asked once more, since a cancel may have come during the last batch; no reduce turn is started
  // then.
  if (cancel_seen || is_cancelled()) {
    summary.status = "cancelled";
  } else if (summary.quests_ok == 0) {
    summary.status = "error";
  } else {
    std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
    for (std::size_t i = 0; i < plan.quests.size(); ++i) {
      const auto& o = outcomes[i];
      // A failed quest keeps its title and place but passes no output, so an error message is
      // never handed over as an answer.
      pairs.emplace_back(plan.quests[i].title,
                         o && o->status == "ok" ? std::optional(o->output) : std::nullopt);
    }
    const std::string prompt = build_reduce_prompt(plan.reduce_instruction, pairs);
    // At least one quest succeeded on this path, so there is a first assignment.
    const QuestAssignment& slot = assignments.front();
    json::Ordered e = event("ReduceStarted", run_id);
    e["slot_id"] = slot.slot_id;
    e["model"] = slot.model;
    e["prompt"] = shorten(prompt);
    emit(options, e);
    BoundedTurn turn(TurnRequest{slot.slot_id, slot.model, reduce_session_id(run_id), prompt,
                                 plan.reduce_max_tokens, capture_id(options)},
                     options.reduce_timeout, options);
    const QuestOutcome reduce = turn.finish(options);
    json::Ordered done = event("ReduceFinished", run_id);
    done["status"] = reduce.status;
    done["output"] = shorten(reduce.output);
    done["elapsed_ms"] = reduce.elapsed_ms;
    done["completion_tokens"] = reduce.completion_tokens;
    emit(options, done);
    if (reduce.status == "ok") {
      summary.status = summary.quests_failed > 0 ? "partial" : "ok";
    } else {
      summary.status = "error";
    }
    summary.reduce_status = reduce.status;
    summary.reduce_output = reduce.output;
  }

  summary.total_elapsed_ms = millis_since(start);
  json::Ordered finished = event("RunFinished", run_id);
  finished["status"] = summary.status;
  finished["quests_ok"] = summary.quests_ok;
  finished["quests_failed"] = summary.quests_failed;
  finished["total_elapsed_ms"] = summary.total_elapsed_ms;
  emit(options, finished);
  return summary;
}

// Planning and the id check come before the benchmark-run slot is taken, so a bad request never
// occupies it. Those failures, and a refused slot, return without a progress record.
Result<RlmRunSummary> run_rlm_live(const shell::AppHandle& app, const RlmRunRequest& request,
                                   const std::optional<shell::Channel>& on_event,
                                   DriveOptions options) {
  const RlmPlan plan = TQ_TRY(plan_rlm_run(RlmPlanRequest{
      request.task_id, request.quest_count, request.concurrency, request.quest_max_tokens,
      request.reduce_max_tokens}));
  const std::string run_id =
      request.run_id.value_or(fmt::format("rlm-{}", time::unix_millis(time::now())));
  if (text::is_blank(run_id)) return fail("run_id is required");
  // Freed on every way out of this function.
  auto guard = TQ_TRY(agent_ops::begin_benchmark_run(app, run_id));

  // An emit function set by the caller wins over the channel.
  if (!options.emit && on_event) {
    options.emit = [channel = *on_event](const json::Ordered& record) { channel.send(record); };
  }
  std::vector<QuestAssignment> warm;
  for (const auto& slot : routing::slot_snapshot(app)) {
    if (slot.state == "running") {
      warm.push_back(QuestAssignment{slot.model_id.value_or("unknown-model"), slot.id});
    }
  }
  if (warm.empty()) {
    json::Ordered e = event("Error", run_id);
    e["message"] = kNoWarmSlot;
    emit(options, e);
    return fail(std::string(kNoWarmSlot));
  }
  // A plan asking for 4 with 2 warm slots runs 2 at a time.
  const auto concurrency = std::max<std::uint32_t>(
      1, std::min<std::uint32_t>(plan.concurrency, static_cast<std::uint32_t>(warm.size())));
  std::vector<QuestAssignment> assignments;
  // Slots are dealt in turn: five quests on two slots get 0, 1, 0, 1, 0. As the concurrency never
  // exceeds the number of warm slots, the quests of one batch land on different slots.
  for (std::size_t i = 0; i < plan.quests.size(); ++i) assignments.push_back(warm[i % warm.size()]);

  // From here on only options the caller left unset are filled in.
  if (!options.run_turn) options.run_turn = turn_runner();
  if (!options.cancelled) {
    options.cancelled = [app, run_id] { return agent_ops::benchmark_run_cancelled(app, run_id); };
  }
  if (!options.cancel_session) {
    options.cancel_session = [](const std::string& session_id) {
      (void)conversation_sidecar::conversation_runtime_cancel(session_id);
    };
  }
  if (!options.new_capture_id) {
    options.new_capture_id = []() -> std::optional<std::string> {
      auto id = conversation_runtime::new_run_id();
      // Failing to make an id does not fail the run; the turn just goes without one.
      return id ? std::optional(*id) : std::nullopt;
    };
  }
  return drive_rlm_run(plan, run_id, assignments, concurrency, options);
}

}  // namespace tq::rlm
