// The routing commands: route recommendation and decisions, routing telemetry and feedback, and
// the fan-out runs, registered with the dispatcher.
#include "chat/fanout_plan.h"
#include "chat/fanout_run.h"
#include "chat/routing_recommendation.h"
#include "chat/routing_telemetry.h"
#include "shell/dispatcher.h"
#include "store/db.h"

namespace tq {

// The handlers pass an optional limit on untouched, so the default for a missing one is chosen in
// the commands functions: for example 100 for chat_runs and 250 for chat_route_metrics.
TQ_COMMANDS(routing) {
  using std::string;
  using OptU32 = std::optional<std::uint32_t>;

  registry.command("fusion_route_recommendation",
                   [](shell::AppHandle app, FusionRouteRecommendationRequest request) {
                     // The literal true asks for the decision to be recorded, so repeated calls
                     // add to the recorded decisions instead of just computing an answer.
                     return commands::fusion_route_recommendation_with_persist(app, request, true);
                   });
  registry.command("fusion_route_decisions", [](Db& db, OptU32 limit) {
    return commands::fusion_route_decisions(db, limit);
  });

  registry.command("chat_runs", [](Db& db, OptU32 limit) { return commands::chat_runs(db, limit); });
  registry.command("chat_route_metrics",
                   [](Db& db, OptU32 limit) { return commands::chat_route_metrics(db, limit); });
  registry.command("sidekick_metrics",
                   [](Db& db, OptU32 limit) { return commands::sidekick_metrics(db, limit); });
  registry.command("sidekick_runs",
                   [](Db& db, OptU32 limit) { return commands::sidekick_runs(db, limit); });
  registry.command("sidekick_events",
                   [](Db& db, OptU32 limit) { return commands::sidekick_events(db, limit); });
  registry.command("sidekick_decisions",
                   [](Db& db, OptU32 limit) { return commands::sidekick_decisions(db, limit); });
  registry.command("sidekick_session_summaries", [](Db& db, OptU32 limit) {
    return commands::sidekick_session_summaries(db, limit);
  });
  // The optional accepted has three states. In sidekick_metrics a stored true counts as useful,
  // false as a miss, and none as feedback still pending.
  registry.command("set_sidekick_run_feedback",
                   [](Db& db, std::uint64_t run_id, std::optional<bool> accepted) {
                     // The id arrives unsigned and is range-checked in the command before it is
                     // cast to the store's signed type.
                     return commands::set_sidekick_run_feedback(db, run_id, accepted);
                   });
  registry.command("supervisor_feedback_for_session", [](Db& db, string session_id) {
    return commands::supervisor_feedback_for_session(db, session_id);
  });
  // The request is checked before the write, so an unknown stage or a contradictory correct_action
  // comes back as an error and nothing is stored.
  registry.command("record_supervisor_feedback", [](Db& db, SupervisorFeedbackRequest feedback) {
    return commands::record_supervisor_feedback(db, feedback);
  });

  registry.command("rlm_demo_catalog", [] { return rlm::demo_catalog(); });
  registry.command("rlm_plan", [](rlm::RlmPlanRequest request) { return rlm::plan_rlm_run(request); });
  // Unlike rlm_plan, this takes the app handle and a channel, both handed on to the run.
  registry.command("run_rlm_live", [](shell::AppHandle app, rlm::RlmRunRequest request,
                                      shell::Channel on_event) {
    return rlm::run_rlm_live(app, request, on_event);
  });
}

}  // namespace tq
