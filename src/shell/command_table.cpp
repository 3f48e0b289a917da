// The front end's command names: which subsystem owns each, whether it is synchronous (answered in
// order with the others that change the same thing; a read at once) or a task, the payload keys
// it reads, in parameter order, and for a synchronous command what it changes.
#include "shell/dispatcher.h"

namespace tq::dispatcher {

namespace {

using enum Mode;
using enum ParamKind;

// Builds the last field of a row that changes something. The thing is matched as text, so rows
// that must keep order with one another need the same words. The optional second argument is a
// payload key that narrows the thing to one item: changes("slot", "slotId") speaks of one slot,
// changes("settings") of all settings at once. Each key named this way in the table is a required
// parameter of its own command, which keeps the item known for every valid payload. The views own
// no text, so pass string literals.
constexpr Order changes(std::string_view thing, std::string_view by = {}) { return Order{thing, by}; }

// Each parameter array stands before the table because the table's initializer refers to it, and
// it has static storage, so a view of it stays valid for the whole run. A command without a
// payload has no array, since C++ allows no array of length zero; its row says {} instead.
constexpr Param set_app_icon_params[] = {{"iconId", required}};
// The key comes first and the value second, in the order of the handler's parameters. Both entries
// have the same kind, so swapping them would still compile; check the handler before changing the
// order here.
constexpr Param set_setting_params[] = {{"key", required}, {"value", required}};
constexpr Param get_setting_params[] = {{"key", required}};
// The spelling of threadId matters twice: it is the payload key and also the key by which the rows
// for archive and save order their changes. Rename it in both arrays and both rows together.
constexpr Param training_thread_archive_params[] = {{"threadId", required}};
constexpr Param training_threads_list_params[] = {{"limit", optional}};
constexpr Param training_thread_get_params[] = {{"threadId", required}};
// Saving needs all six keys, so a caller sends the full record even when only the status has
// changed. The threadId is among them, so the caller names the thread itself.
constexpr Param training_thread_save_params[] = {{"threadId", required}, {"title", required}, {"artifactRoot", required}, {"workload", required}, {"flow", required}, {"status", required}};
constexpr Param chat_session_restore_params[] = {{"sessionId", required}};
constexpr Param chat_session_archive_params[] = {{"sessionId", required}};
// Although a save names one session, its row orders by "chat sessions" as a whole. Archiving all
// sessions carries no sessionId, so a row narrowed to that key would have nothing in common with
// it, and a save could no longer be kept in order with it.
constexpr Param chat_session_save_params[] = {{"sessionId", required}, {"messages", required}};
constexpr Param chat_session_get_params[] = {{"sessionId", required}};
// With both keys optional, an empty payload is enough to list sessions. The limit stands before
// archived here, while the list of local classification runs has them the other way round, so
// don't copy one array for the other.
constexpr Param chat_sessions_list_params[] = {{"limit", optional}, {"archived", optional}};
// The commands that act on an existing slot all require slotId, because their rows order changes
// slot by slot. For example, warming and then cooling slot 2 keeps its order without involving
// slot 1. Adding a slot has no id to offer yet, so its row names the slot list instead.
constexpr Param remove_slot_params[] = {{"slotId", required}};
constexpr Param cool_slot_params[] = {{"slotId", required}};
constexpr Param set_slot_thinking_params[] = {{"slotId", required}, {"thinking", required}};
constexpr Param warm_slot_params[] = {{"slotId", required}};
constexpr Param assign_slot_params[] = {{"slotId", required}, {"modelId", required}};
// Cancel and status name a download by downloadId, while start takes only a modelId. Start and
// cancel therefore have no key in common, and both rows order by "downloads" as a whole.
constexpr Param cancel_snapshot_download_params[] = {{"downloadId", required}};
constexpr Param snapshot_download_status_params[] = {{"downloadId", required}};
constexpr Param start_snapshot_download_params[] = {{"modelId", required}};
constexpr Param conversation_runtime_cancel_params[] = {{"sessionId", required}};
// Where a command takes one key called request, the table knows only that this key must be there.
// Fields inside the object are not listed, so a new field in it needs no change here, and a
// missing one can't be told from this table.
constexpr Param rlm_plan_params[] = {{"request", required}};
constexpr Param sidekick_session_summaries_params[] = {{"limit", optional}};
constexpr Param sidekick_events_params[] = {{"limit", optional}};
constexpr Param sidekick_decisions_params[] = {{"limit", optional}};
constexpr Param supervisor_feedback_for_session_params[] = {{"sessionId", required}};
// This payload has no runId at its top level, while the feedback on a sidekick run does. The two
// rows share the plain thing "feedback", which orders them together without needing a common key.
constexpr Param record_supervisor_feedback_params[] = {{"feedback", required}};
// Only accepted may be left out, so a payload of just a runId is well formed and the handler has
// to cope with a missing verdict.
constexpr Param set_sidekick_run_feedback_params[] = {{"runId", required}, {"accepted", optional}};
constexpr Param sidekick_metrics_params[] = {{"limit", optional}};
constexpr Param sidekick_runs_params[] = {{"limit", optional}};
constexpr Param chat_attachments_delete_session_params[] = {{"sessionId", required}};
constexpr Param chat_route_metrics_params[] = {{"limit", optional}};
constexpr Param chat_runs_params[] = {{"limit", optional}};
constexpr Param fusion_route_decisions_params[] = {{"limit", optional}};
// The name reads like a query, but the row declares a change to "route decisions". It is therefore
// ordered as a change and not answered at once like a read; dropping that field would alter when
// it runs.
constexpr Param fusion_route_recommendation_params[] = {{"request", required}};
// Here key stands alone with no value beside it, unlike in set_setting. The row orders it under
// "settings", so it keeps its place among the other setting changes even though another subsystem
// owns it.
constexpr Param anthropic_key_set_params[] = {{"key", required}};
// The channel kind marks the key through which a command reports while it runs. It comes last in
// each array that has one, and the commands concerned are all async. Of the other keys, slotId and
// sessionId may be missing, so the handler can't count on having either.
constexpr Param chat_stream_params[] = {{"messages", required}, {"route", required}, {"slotId", optional}, {"sessionId", optional}, {"onEvent", channel}};
constexpr Param run_rlm_live_params[] = {{"request", required}, {"onEvent", channel}};
constexpr Param chat_attachments_hydrate_params[] = {{"sessionId", required}, {"attachments", required}};
constexpr Param chat_attachments_store_params[] = {{"sessionId", required}, {"attachments", required}};
constexpr Param export_automationbench_handoff_params[] = {{"request", required}};
constexpr Param export_fusion_benchmark_comparison_params[] = {{"request", required}};
constexpr Param fusion_benchmark_run_summary_params[] = {{"limit", optional}};
constexpr Param fusion_benchmark_summary_params[] = {{"limit", optional}};
constexpr Param fusion_benchmark_results_params[] = {{"limit", optional}};
constexpr Param record_fusion_benchmark_params[] = {{"result", required}};
// This differs from the next array only by the channel: both take the same request, and only the
// live command has somewhere to send events. The two custom eval commands form the same kind of
// pair, so a change to one request usually concerns its partner too.
constexpr Param run_fusion_benchmark_matrix_live_params[] = {{"request", required}, {"onEvent", channel}};
constexpr Param run_fusion_benchmark_matrix_params[] = {{"request", required}};
constexpr Param run_fusion_benchmark_params[] = {{"request", required}};
// Optional keys may stand between required ones, as mapping does in third place. The list follows
// the handler's parameters, so don't sort it to bring the required keys to the front.
constexpr Param compile_custom_training_plan_params[] = {{"artifactRoot", required}, {"sourcePath", required}, {"mapping", optional}, {"modelProfile", required}, {"outputModelName", optional}, {"onEvent", channel}};
// The source's SHA-256 is required, so a caller must already have it when it asks for the recipe.
// The spending limit is required as well: leaving it out is an incomplete payload and not a
// request without a limit.
constexpr Param prepare_remote_training_recipe_params[] = {{"sourcePath", required}, {"artifactRoot", required}, {"expectedSourceSha256", required}, {"recipeId", required}, {"modelProfile", required}, {"maximumSpendUsd", required}};
constexpr Param prepare_remote_classification_training_params[] = {{"manifestPath", required}, {"modelProfile", required}, {"maximumSpendUsd", required}};
// Of the fourteen entries, ten are required, three are optional (model, slotId and evaluator) and
// the last is the channel. The optional ones are spread through the list, so when adding a key,
// put it at the place of the matching handler parameter and not simply before onEvent.
constexpr Param propose_training_environment_with_vesk_params[] = {{"sourcePath", required}, {"artifactRoot", required}, {"expectedSourceSha256", required}, {"route", required}, {"model", optional}, {"slotId", optional}, {"detectedUseCase", required}, {"taskKind", required}, {"evaluator", optional}, {"totalRows", required}, {"sourceFormat", required}, {"artifactKind", required}, {"fieldNames", required}, {"onEvent", channel}};
constexpr Param remote_training_examples_params[] = {{"planPath", required}};
// The previewLimit is required here, whereas a key called plain limit is optional wherever it
// appears in these arrays. Callers can't rely on a default size for the goal card.
constexpr Param automatic_training_goal_card_params[] = {{"planPath", required}, {"previewLimit", required}};
constexpr Param inspect_remote_training_recipe_params[] = {{"path", required}};
constexpr Param cancel_local_sft_training_params[] = {{"runId", required}};
constexpr Param summarize_training_outcome_params[] = {{"runManifestPath", required}};
// A remote run is named by the path of its manifest, for cancelling as for polling. Local runs are
// cancelled by runId, so the two kinds of cancel command can't take each other's payload.
constexpr Param cancel_remote_training_params[] = {{"runManifestPath", required}};
constexpr Param remote_training_poll_params[] = {{"runManifestPath", required}};
// Upload, spending and temporary deployment are confirmed by separate required keys. A caller that
// leaves one out has sent an incomplete payload, which keeps silence from counting as consent; the
// values themselves are for the handler to judge.
constexpr Param start_remote_classification_training_params[] = {{"planPath", required}, {"confirmUpload", required}, {"confirmSpend", required}, {"confirmTemporaryDeployment", required}, {"onEvent", channel}};
// Beyond the three confirmations, this start also requires the lineage directory and experiment id
// of an approval. The classification start has neither, so its payload isn't enough here.
constexpr Param start_remote_training_params[] = {{"planPath", required}, {"confirmUpload", required}, {"confirmSpend", required}, {"confirmTemporaryDeployment", required}, {"approvalLineageDir", required}, {"approvalExperimentId", required}, {"onEvent", channel}};
constexpr Param existing_remote_classification_training_params[] = {{"manifestPath", required}};
constexpr Param existing_remote_training_params[] = {{"planPath", required}};
// The caller picks the runId before the run begins. Since the start is a task that may take long
// to answer, this lets cancel_local_sft_training name the run while the start is still under way.
constexpr Param start_local_sft_training_params[] = {{"planPath", required}, {"runId", required}, {"onEvent", channel}};
constexpr Param compile_remote_training_backends_params[] = {{"planPath", required}};
constexpr Param training_artifact_ref_params[] = {{"runManifestPath", required}};
constexpr Param benchmark_run_requests_params[] = {{"benchmarkDir", required}};
// The experimentId and lineageDir are optional one by one. The table can't say that two keys
// belong together, so the handler may receive either without the other.
constexpr Param queue_benchmark_comparison_run_params[] = {{"benchmarkDir", required}, {"localArmLabel", required}, {"localArmRef", required}, {"incumbentModel", required}, {"experimentId", optional}, {"lineageDir", optional}};
constexpr Param create_benchmark_from_dataset_params[] = {{"artifactRoot", required}};
constexpr Param benchmark_bridge_status_params[] = {{"artifactRoot", required}};
constexpr Param training_experiment_lineage_params[] = {{"lineageDir", required}};
// An update names an existing experiment by experimentId and sends its changes as patch. Recording
// a new one, in the next array, has no such key beside lineageDir and input.
constexpr Param update_training_experiment_params[] = {{"lineageDir", required}, {"experimentId", required}, {"patch", required}};
constexpr Param record_training_experiment_params[] = {{"lineageDir", required}, {"input", required}};
constexpr Param plan_lineage_context_params[] = {{"planPath", required}};
constexpr Param dataset_lineage_context_params[] = {{"datasetManifestPath", required}};
// The key is called runId as for fine-tuning, but the row orders by "classifier training run".
// Equal ids of the two kinds therefore stay apart, because the thing differs.
constexpr Param cancel_local_classification_training_params[] = {{"runId", required}};
constexpr Param install_task_model_params[] = {{"path", required}};
constexpr Param inspect_task_model_params[] = {{"path", required}};
constexpr Param export_local_classification_predictions_params[] = {{"runManifestPath", required}};
constexpr Param repeat_local_classification_evaluation_params[] = {{"runManifestPath", required}};
// The name and the archived flag can be changed independently: a payload with only archived
// archives or restores a run without sending its displayName again.
constexpr Param update_local_classification_run_params[] = {{"runManifestPath", required}, {"displayName", optional}, {"archived", optional}};
constexpr Param list_local_classification_runs_params[] = {{"archived", optional}, {"limit", optional}};
constexpr Param predict_local_classification_params[] = {{"runManifestPath", required}, {"text", required}};
// Both confirmations and a budget are required, so a caller has to settle the cost before asking.
// The budget is called budgetUsd here but maximumSpendUsd when remote training is prepared; keep
// the spelling each command uses.
constexpr Param compare_local_classification_with_frontier_params[] = {{"runManifestPath", required}, {"modelId", required}, {"confirmRemote", required}, {"confirmSpend", required}, {"budgetUsd", required}, {"onEvent", channel}};
constexpr Param start_local_classification_training_params[] = {{"manifestPath", required}, {"runId", required}, {"modelId", required}, {"onEvent", channel}};
constexpr Param local_classification_training_examples_params[] = {{"manifestPath", required}};
// The column choices are required here but absent from inspect_dropped_csv, which takes just the
// path and artifactRoot. A caller can thus inspect a file first and choose its columns from what
// it learns.
constexpr Param prepare_dropped_csv_classification_params[] = {{"path", required}, {"artifactRoot", required}, {"inputColumns", required}, {"labelColumn", required}, {"groupColumn", required}};
constexpr Param inspect_dropped_csv_params[] = {{"path", required}, {"artifactRoot", required}};
constexpr Param compile_dropped_workload_params[] = {{"path", required}, {"onEvent", channel}};
constexpr Param run_task_model_eval_params[] = {{"request", required}};
constexpr Param run_task_model_file_params[] = {{"request", required}};
constexpr Param run_task_model_params[] = {{"request", required}};
constexpr Param supervision_tiebreaker_set_enabled_params[] = {{"enabled", required}};
// All three parts of the route are required, so a caller sends the route as a whole and can't
// change the project alone.
constexpr Param supervision_tiebreaker_set_route_params[] = {{"provider", required}, {"project", required}, {"workload", required}};
constexpr Param delete_custom_eval_params[] = {{"evalId", required}};
constexpr Param import_custom_eval_params[] = {{"request", required}};
constexpr Param gepa_load_run_params[] = {{"path", required}};
constexpr Param run_oracle_task_params[] = {{"taskPath", required}, {"onEvent", channel}};
constexpr Param propose_oracle_task_params[] = {{"kind", required}, {"artifactRoot", required}, {"customPrompt", optional}};
constexpr Param desktop_tool_proof_prepare_params[] = {{"proofId", required}};
constexpr Param desktop_tool_proof_run_params[] = {{"request", required}};
constexpr Param record_tiebreaker_feedback_params[] = {{"feedback", required}};
constexpr Param supervision_tiebreaker_analyze_params[] = {{"markerId", required}, {"force", optional}};
constexpr Param run_custom_eval_live_params[] = {{"request", required}, {"onEvent", channel}};
constexpr Param run_custom_eval_params[] = {{"request", required}};
constexpr Param explore_scan_start_params[] = {{"limit", optional}};
constexpr Param explore_read_json_params[] = {{"kind", required}, {"name", required}};
// The params key is required even for a statement without placeholders, so callers must still send
// it. The ClickHouse query below takes only the statement.
constexpr Param explore_sqlite_query_params[] = {{"db", required}, {"sql", required}, {"params", required}};
constexpr Param explore_clickhouse_query_params[] = {{"sql", required}};
constexpr Param open_trace_params[] = {{"id", required}};
constexpr Param search_traces_params[] = {{"query", required}};
constexpr Param list_traces_params[] = {{"limit", optional}};
// The code arrives without the email address given to account_login_send. Both rows change
// "account", so a code posted after a send is handled after it, and a logout keeps its place among
// them too.
constexpr Param account_login_code_params[] = {{"code", required}};
constexpr Param account_login_send_params[] = {{"email", required}};
constexpr Param settings_project_delete_params[] = {{"slug", required}};
// The settings commands name a project by slug, while the workload, capture and reporting commands
// use projectId. Don't pass one where the other is expected.
constexpr Param settings_project_rename_params[] = {{"slug", required}, {"name", required}};
constexpr Param billing_topup_checkout_params[] = {{"amountUsd", required}};
constexpr Param billing_overview_params[] = {{"from", required}, {"to", required}};
constexpr Param api_keys_revoke_params[] = {{"keyId", required}};
constexpr Param api_keys_create_params[] = {{"name", optional}};
constexpr Param capture_get_params[] = {{"projectId", required}, {"requestId", required}, {"workloadId", optional}};
// Leaving out the cursor makes a first request possible, before any earlier answer could have
// supplied one. Filter and limit are optional too, so projectId alone is a complete payload.
constexpr Param captures_list_params[] = {{"projectId", required}, {"workloadId", optional}, {"cursor", optional}, {"limit", optional}};
constexpr Param workload_capture_set_params[] = {{"projectId", required}, {"workloadId", required}, {"captureEnabled", required}};
constexpr Param workload_routing_apply_params[] = {{"projectId", required}, {"workloadId", required}, {"body", required}};
constexpr Param workload_config_load_params[] = {{"projectId", required}, {"workloadId", required}};
constexpr Param reporting_usage_summary_params[] = {{"projectId", required}, {"window", required}};
constexpr Param reporting_workload_status_params[] = {{"projectId", required}};
// Both changes are optional, so a rename need not mention captureEnabled. The key is required in
// workload_capture_set, whose only purpose is that flag, and in workload_create, where no earlier
// value exists to keep.
constexpr Param mgmt_workload_update_params[] = {{"projectId", required}, {"workloadId", required}, {"name", optional}, {"captureEnabled", optional}};
constexpr Param mgmt_workload_create_params[] = {{"projectId", required}, {"name", required}, {"captureEnabled", required}};
constexpr Param mgmt_usage_summary_params[] = {{"projectId", required}, {"window", required}, {"groupBy", required}};
constexpr Param mgmt_workload_status_params[] = {{"projectId", required}};
constexpr Param mgmt_workloads_list_params[] = {{"projectId", required}};
constexpr Param org_reporting_params[] = {{"query", required}};
constexpr Param admin_get_params[] = {{"path", required}};

// A row gives name, mode, owning subsystem, parameters and, for a synchronous change, its order.
// Leave the last field out only for a read or a task: a synchronous command that changes something
// but lacks it would be treated as a read. Things cross subsystems, so "settings" joins rows of 2,
// 6 and 12. Rows are grouped by subsystem, synchronous ones first, and not sorted by name, so a
// binary search by name won't work.
constexpr CommandInfo kCommands[] = {
    {"restart_app", sync, 1, {}, changes("application")},
    {"get_scarvane_state", sync, 1, {}},
    {"set_app_icon", sync, 1, set_app_icon_params, changes("app icon")},
    {"scarvane_start", async, 1, {}},
    {"set_setting", sync, 2, set_setting_params, changes("settings")},
    {"get_setting", sync, 2, get_setting_params},
    {"training_thread_archive", sync, 2, training_thread_archive_params, changes("training thread", "threadId")},
    {"training_threads_list", sync, 2, training_threads_list_params},
    {"training_thread_get", sync, 2, training_thread_get_params},
    {"training_thread_save", sync, 2, training_thread_save_params, changes("training thread", "threadId")},
    {"chat_sessions_archive_all", sync, 2, {}, changes("chat sessions")},
    {"chat_session_restore", sync, 2, chat_session_restore_params, changes("chat sessions")},
    {"chat_session_archive", sync, 2, chat_session_archive_params, changes("chat sessions")},
    {"chat_session_save", sync, 2, chat_session_save_params, changes("chat sessions")},
    {"chat_session_get", sync, 2, chat_session_get_params},
    {"chat_sessions_list", sync, 2, chat_sessions_list_params},
    {"chat_session_latest", sync, 2, {}},
    {"aa_attribution", sync, 3, {}},
    {"local_benchmarks", sync, 3, {}},
    {"knowledge_dossiers", sync, 3, {}},
    {"remove_slot", sync, 3, remove_slot_params, changes("slot", "slotId")},
    {"cool_slot", sync, 3, cool_slot_params, changes("slot", "slotId")},
    {"set_slot_thinking", sync, 3, set_slot_thinking_params, changes("slot", "slotId")},
    {"warm_slot", sync, 3, warm_slot_params, changes("slot", "slotId")},
    {"assign_slot", sync, 3, assign_slot_params, changes("slot", "slotId")},
    {"add_slot", sync, 3, {}, changes("slot list")},
    {"get_residency", sync, 3, {}},
    {"cancel_snapshot_download", sync, 3, cancel_snapshot_download_params, changes("downloads")},
    {"snapshot_download_status", sync, 3, snapshot_download_status_params},
    {"list_snapshot_downloads", sync, 3, {}},
    {"start_snapshot_download", sync, 3, start_snapshot_download_params, changes("downloads")},
    {"install_uv", sync, 3, {}, changes("uv")},
    {"mlx_runtime_status", sync, 3, {}},
    {"list_snapshot_models", sync, 3, {}},
    {"list_models", sync, 3, {}},
    {"aa_models", async, 3, {}},
    {"install_tarnquiver_agent_tools", async, 3, {}},
    {"install_mlx_runtime", async, 3, {}},
    {"desktop_health", async, 3, {}},
    {"bootstrap_status", async, 3, {}},
    {"prepare_default_local_model", async, 3, {}},
    {"runtime_cache_health", async, 3, {}},
    {"get_status", async, 3, {}},
    {"server_info", sync, 4, {}},
    {"conversation_runtime_cancel", async, 5, conversation_runtime_cancel_params},
    {"conversation_runtime_repair", async, 5, {}},
    {"conversation_runtime_start", async, 5, {}},
    {"rlm_plan", sync, 6, rlm_plan_params},
    {"rlm_demo_catalog", sync, 6, {}},
    {"sidekick_session_summaries", sync, 6, sidekick_session_summaries_params},
    {"sidekick_events", sync, 6, sidekick_events_params},
    {"sidekick_decisions", sync, 6, sidekick_decisions_params},
    {"supervisor_feedback_for_session", sync, 6, supervisor_feedback_for_session_params},
    {"record_supervisor_feedback", sync, 6, record_supervisor_feedback_params, changes("feedback")},
    {"set_sidekick_run_feedback", sync, 6, set_sidekick_run_feedback_params, changes("feedback")},
    {"sidekick_metrics", sync, 6, sidekick_metrics_params},
    {"sidekick_runs", sync, 6, sidekick_runs_params},
    {"chat_attachments_delete_session", sync, 6, chat_attachments_delete_session_params, changes("chat attachments", "sessionId")},
    {"chat_route_metrics", sync, 6, chat_route_metrics_params},
    {"chat_runs", sync, 6, chat_runs_params},
    {"fusion_route_decisions", sync, 6, fusion_route_decisions_params},
    {"fusion_route_recommendation", sync, 6, fusion_route_recommendation_params, changes("route decisions")},
    {"anthropic_key_set", sync, 6, anthropic_key_set_params, changes("settings")},
    {"anthropic_status", sync, 6, {}},
    {"anthropic_models", sync, 6, {}},
    {"chat_stream", async, 6, chat_stream_params},
    {"run_rlm_live", async, 6, run_rlm_live_params},
    {"chat_attachments_hydrate", async, 6, chat_attachments_hydrate_params},
    {"chat_attachments_store", async, 6, chat_attachments_store_params},
    {"export_automationbench_handoff", sync, 8, export_automationbench_handoff_params, changes("exports")},
    {"export_fusion_benchmark_comparison", sync, 8, export_fusion_benchmark_comparison_params, changes("exports")},
    {"fusion_benchmark_run_summary", sync, 8, fusion_benchmark_run_summary_params},
    {"fusion_benchmark_summary", sync, 8, fusion_benchmark_summary_params},
    {"fusion_benchmark_results", sync, 8, fusion_benchmark_results_params},
    {"record_fusion_benchmark", sync, 8, record_fusion_benchmark_params, changes("fusion results")},
    {"fusion_benchmark_matrix", sync, 8, {}},
    {"run_fusion_benchmark_matrix_live", async, 8, run_fusion_benchmark_matrix_live_params},
    {"run_fusion_benchmark_matrix", async, 8, run_fusion_benchmark_matrix_params},
    {"run_fusion_benchmark", async, 8, run_fusion_benchmark_params},
    {"compile_custom_training_plan", async, 9, compile_custom_training_plan_params},
    {"prepare_remote_training_recipe", async, 9, prepare_remote_training_recipe_params},
    {"prepare_remote_classification_training", async, 9, prepare_remote_classification_training_params},
    {"propose_training_environment_with_vesk", async, 9, propose_training_environment_with_vesk_params},
    {"remote_training_examples", async, 9, remote_training_examples_params},
    {"automatic_training_goal_card", async, 9, automatic_training_goal_card_params},
    {"inspect_remote_training_recipe", async, 9, inspect_remote_training_recipe_params},
    {"cancel_local_sft_training", sync, 10, cancel_local_sft_training_params, changes("fine-tuning run", "runId")},
    {"experiment_approver_identity", sync, 10, {}},
    {"summarize_training_outcome", async, 10, summarize_training_outcome_params},
    {"cancel_remote_training", async, 10, cancel_remote_training_params},
    {"remote_training_poll", async, 10, remote_training_poll_params},
    {"start_remote_classification_training", async, 10, start_remote_classification_training_params},
    {"start_remote_training", async, 10, start_remote_training_params},
    {"existing_remote_classification_training", async, 10, existing_remote_classification_training_params},
    {"existing_remote_training", async, 10, existing_remote_training_params},
    {"start_local_sft_training", async, 10, start_local_sft_training_params},
    {"compile_remote_training_backends", async, 10, compile_remote_training_backends_params},
    {"remote_training_capabilities", async, 10, {}},
    {"training_artifact_ref", async, 10, training_artifact_ref_params},
    {"benchmark_run_requests", async, 10, benchmark_run_requests_params},
    {"queue_benchmark_comparison_run", async, 10, queue_benchmark_comparison_run_params},
    {"create_benchmark_from_dataset", async, 10, create_benchmark_from_dataset_params},
    {"benchmark_bridge_status", async, 10, benchmark_bridge_status_params},
    {"training_experiment_lineage", async, 10, training_experiment_lineage_params},
    {"update_training_experiment", async, 10, update_training_experiment_params},
    {"record_training_experiment", async, 10, record_training_experiment_params},
    {"plan_lineage_context", async, 10, plan_lineage_context_params},
    {"dataset_lineage_context", async, 10, dataset_lineage_context_params},
    {"cancel_local_classification_training", sync, 11, cancel_local_classification_training_params, changes("classifier training run", "runId")},
    {"list_task_models", sync, 11, {}},
    {"install_task_model", sync, 11, install_task_model_params, changes("task models")},
    {"inspect_task_model", sync, 11, inspect_task_model_params},
    {"export_local_classification_predictions", async, 11, export_local_classification_predictions_params},
    {"repeat_local_classification_evaluation", async, 11, repeat_local_classification_evaluation_params},
    {"update_local_classification_run", async, 11, update_local_classification_run_params},
    {"list_local_classification_runs", async, 11, list_local_classification_runs_params},
    {"predict_local_classification", async, 11, predict_local_classification_params},
    {"compare_local_classification_with_frontier", async, 11, compare_local_classification_with_frontier_params},
    {"start_local_classification_training", async, 11, start_local_classification_training_params},
    {"local_classification_training_examples", async, 11, local_classification_training_examples_params},
    {"prepare_dropped_csv_classification", async, 11, prepare_dropped_csv_classification_params},
    {"inspect_dropped_csv", async, 11, inspect_dropped_csv_params},
    {"compile_dropped_workload", async, 11, compile_dropped_workload_params},
    {"run_task_model_eval", async, 11, run_task_model_eval_params},
    {"run_task_model_file", async, 11, run_task_model_file_params},
    {"run_task_model", async, 11, run_task_model_params},
    {"supervision_tiebreaker_set_enabled", sync, 12, supervision_tiebreaker_set_enabled_params, changes("settings")},
    {"supervision_tiebreaker_set_route", sync, 12, supervision_tiebreaker_set_route_params, changes("settings")},
    {"supervision_tiebreaker_status", sync, 12, {}},
    {"supervision_review_queue", sync, 12, {}},
    {"delete_custom_eval", sync, 12, delete_custom_eval_params, changes("custom evals")},
    {"list_custom_evals", sync, 12, {}},
    {"import_custom_eval", sync, 12, import_custom_eval_params, changes("custom evals")},
    {"gepa_load_run", sync, 12, gepa_load_run_params},
    {"gepa_demo_run", sync, 12, {}},
    {"run_oracle_task", async, 12, run_oracle_task_params},
    {"propose_oracle_task", async, 12, propose_oracle_task_params},
    {"desktop_tool_proof_prepare", async, 12, desktop_tool_proof_prepare_params},
    {"desktop_tool_proof_list", async, 12, {}},
    {"desktop_tool_proof_run", async, 12, desktop_tool_proof_run_params},
    {"record_tiebreaker_feedback", async, 12, record_tiebreaker_feedback_params},
    {"supervision_tiebreaker_analyze", async, 12, supervision_tiebreaker_analyze_params},
    {"run_custom_eval_live", async, 12, run_custom_eval_live_params},
    {"run_custom_eval", async, 12, run_custom_eval_params},
    {"stop_scarvane", sync, 13, {}, changes("trace tool")},
    {"start_scarvane", sync, 13, {}, changes("trace tool")},
    {"install_scarvane", sync, 13, {}, changes("trace tool")},
    {"disconnect", sync, 13, {}, changes("trace tool")},
    {"connect", sync, 13, {}, changes("trace tool")},
    {"explore_scan_cancel", async, 13, {}},
    {"explore_scan_status", async, 13, {}},
    {"explore_scan_start", async, 13, explore_scan_start_params},
    {"explore_status", async, 13, {}},
    {"explore_read_json", async, 13, explore_read_json_params},
    {"explore_sqlite_query", async, 13, explore_sqlite_query_params},
    {"explore_clickhouse_query", async, 13, explore_clickhouse_query_params},
    {"open_trace", async, 13, open_trace_params},
    {"search_traces", async, 13, search_traces_params},
    {"list_traces", async, 13, list_traces_params},
    {"account_logout", sync, 14, {}, changes("account")},
    {"account_login_code", sync, 14, account_login_code_params, changes("account")},
    {"account_login_send", sync, 14, account_login_send_params, changes("account")},
    {"account_captures", sync, 14, {}},
    {"account_keys", sync, 14, {}},
    {"account_platforms", sync, 14, {}},
    {"auth_session_status", sync, 14, {}},
    {"auth_logout", sync, 14, {}, changes("account")},
    {"account_status", sync, 14, {}},
    {"auth_login", async, 14, {}},
    {"settings_project_delete", async, 14, settings_project_delete_params},
    {"settings_project_rename", async, 14, settings_project_rename_params},
    {"settings_projects_list", async, 14, {}},
    {"setup_info", async, 14, {}},
    {"billing_topup_checkout", async, 14, billing_topup_checkout_params},
    {"billing_overview", async, 14, billing_overview_params},
    {"api_keys_revoke", async, 14, api_keys_revoke_params},
    {"api_keys_create", async, 14, api_keys_create_params},
    {"api_keys_list", async, 14, {}},
    {"capture_get", async, 14, capture_get_params},
    {"captures_list", async, 14, captures_list_params},
    {"workload_capture_set", async, 14, workload_capture_set_params},
    {"workload_routing_apply", async, 14, workload_routing_apply_params},
    {"workload_config_load", async, 14, workload_config_load_params},
    {"reporting_usage_summary", async, 14, reporting_usage_summary_params},
    {"reporting_workload_status", async, 14, reporting_workload_status_params},
    {"mgmt_workload_update", async, 14, mgmt_workload_update_params},
    {"mgmt_workload_create", async, 14, mgmt_workload_create_params},
    {"mgmt_billing_balance", async, 14, {}},
    {"mgmt_usage_summary", async, 14, mgmt_usage_summary_params},
    {"mgmt_workload_status", async, 14, mgmt_workload_status_params},
    {"mgmt_workloads_list", async, 14, mgmt_workloads_list_params},
    {"mgmt_projects_list", async, 14, {}},
    {"workloads_list", async, 14, {}},
    {"projects_list", async, 14, {}},
    {"admin_supported_models", async, 14, {}},
    {"org_reporting", async, 14, org_reporting_params},
    {"admin_get", async, 14, admin_get_params},
};

}  // namespace

// The table is hidden in the unnamed namespace, and this view is how other files reach it. It
// stays valid for the whole run, copies nothing and needs no lock because the rows are constant.
// Its length comes from the array, so a new row shows up here by itself.
std::span<const CommandInfo> command_table() { return kCommands; }

}  // namespace tq::dispatcher
