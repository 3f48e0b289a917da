/*
 * Compiles one dataset into a training plan and Goal Card under a workload root, reporting four
 * numbered phases on the way. compile_custom_plan resolves the paths, takes the root's turn and
 * then branches on the extension: JSON sources go through recipe inspection and preparation, while
 * other files are inspected by the command-line tool, given a column mapping and split by the tool
 * again. Each tool answer is validated before the next step relies on it. Both branches meet at
 * the plan JSON, from which the Goal Card is compiled; a failure after the plan has been read goes
 * through a cleanup of its directory. The per-root turn table is the state shared between calls.
 */
#include "training/custom_compile.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/json/json_fields.h"
#include "core/process/process.h"
#include "core/text.h"
#include "shell/bin.h"
#include "training/goal_card.h"
#include "training/manifest_plan.h"
#include "training/recipe_inspection.h"
#include "training/recipe_plans.h"
#include "training/recipes.h"

namespace tq::remote_training {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxInputColumns = 127;
constexpr std::uint64_t kMaxLabels = 512;
// The identifier rule in resolve_custom_mapping starts at this many rows, since in a tiny table
// distinct labels on every row may be mere chance.
constexpr std::uint64_t kIdentifierRuleRows = 5;

using json_fields::member;

// The types must match as well, because JSON numbers of different kinds can compare equal. An
// absent key counts as a mismatch.
bool member_is(const json::Value& object, std::string_view key, const json::Value& want) {
  const json::Value* v = member(object, key);
  return v && v->type() == want.type() && *v == want;
}

// Accepts a non-negative integer whether it is stored as signed or unsigned; a negative number, a
// fraction or a string gives nullopt.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || !v->is_number_unsigned()) {
    if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

bool names_column(const json::Value& columns, std::string_view name) {
  if (!columns.is_array()) return false;
  return std::any_of(columns.begin(), columns.end(), [&](const json::Value& column) {
    const json::Value* n = member(column, "name");
    return n && n->is_string() && n->get_ref<const std::string&>() == name;
  });
}

// Checks contains() first because at() throws on a missing path. The returned pointer refers into
// `value` and is valid only while that value lives unchanged.
const std::string* string_at(const json::Value& value, const char* pointer) {
  const auto ptr = json::Value::json_pointer(pointer);
  if (!value.contains(ptr)) return nullptr;
  const json::Value& v = value.at(ptr);
  return v.is_string() ? v.get_ptr<const std::string*>() : nullptr;
}

// Lower-cased without the dot. An extension that is not UTF-8 comes back empty, which sends the
// file down the table route in compile_custom_plan.
std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) return {};
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext;
}

}  // namespace

Result<WorkloadTurn> take_workload_turn(const std::string& root) {
  // Never destroyed: a compile may still hold its turn while the process exits.
  static std::mutex* guard = new std::mutex;
  // Entries are never erased, and that matters: the returned lock holds only a plain reference to
  // its mutex, and the local shared_ptr is gone once the function returns, so the map is what
  // keeps the mutex alive.
  static auto* turns = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::shared_ptr<std::mutex> turn;
  {
    // `guard` protects the map lookup only and is released before the root's own mutex is tried,
    // so work on one root does not block lookups for another.
    std::lock_guard lock(*guard);
    auto& slot = (*turns)[root];
    if (!slot) slot = std::make_shared<std::mutex>();
    turn = slot;
  }
  // These are plain std::mutex rules: a thread that already holds a root's turn must not ask for
  // it again, and the turn must be released on the thread that took it.
  WorkloadTurn held(*turn, std::try_to_lock);
  if (!held.owns_lock()) return fail(std::string(kWorkloadBusy));
  return held;
}

std::vector<std::string> custom_inspect_csv_args(std::string_view source, std::string_view artifact_root) {
  return {"capture-import", "inspect-csv", "--source", std::string(source), "--artifact-root",
          std::string(artifact_root), "--json"};
}

// Trims the label and group names just as resolve_custom_mapping does before checking them, so the
// names passed on are the names that were checked. Input columns are passed verbatim, one option
// per column, and were checked verbatim too.
std::vector<std::string> custom_prepare_classification_args(std::string_view source,
                                                            std::string_view artifact_root,
                                                            const CustomColumnMapping& mapping) {
  std::vector<std::string> args = {"capture-import", "prepare-classification", "--source", std::string(source),
                                   "--artifact-root", std::string(artifact_root), "--label-column",
                                   std::string(text::trim(mapping.label_column)), "--group-column",
                                   std::string(text::trim(mapping.group_column))};
  for (const auto& column : mapping.input_columns) {
    args.push_back("--input-column");
    args.push_back(column);
  }
  args.push_back("--json");
  return args;
}

Result<json::Value> custom_tarnquiver_cli_json(const std::vector<std::string>& args, std::string_view context,
                                               std::chrono::milliseconds deadline) {
  process::Command cmd = bin::command("tarnquiver");
  for (const auto& arg : args) cmd.arg(arg);
  // A compile half done by a tool whose application is gone helps nobody.
  cmd.die_with_parent = true;
  process::RunOptions options;
  options.timeout = deadline;
  options.stdin_data = std::string();
  auto ran = process::run(std::move(cmd), options);
  if (!ran) {
    return fail(fmt::format("Could not run the Tarnquiver CLI ({}). Open Status to repair the CLI, then compile again.",
                            ran.error()));
  }
  // Tested before the exit status, so that a run cut off by the deadline is reported as a timeout
  // and not as an ordinary failure.
  if (ran->timed_out) return fail(fmt::format("{} {}", context, process::timed_out_message(deadline)));
  if (!ran->status.success()) return fail(fmt::format("{} {}", context, bounded_process_detail(ran->err)));
  auto value = json::parse(text::trim(ran->out));
  // Truncated output is refused even if what remains happens to parse, because it is not the
  // complete answer.
  if (!value || ran->out_truncated) return fail(fmt::format("{} The CLI returned malformed JSON.", context));
  return std::move(*value);
}

// Passes the inspection through unchanged once it has declared the expected schema and data
// handling, with exact types: the string "true" does not satisfy a boolean. Later steps rely on
// the row count being at least 1.
Result<json::Value> validate_custom_csv_inspection(json::Value inspection) {
  if (!member_is(inspection, "schema_version", "tarnquiver.capture_import.csv_inspection.v1") ||
      !member_is(inspection, "local_only", true) || !member_is(inspection, "payload_read", true) ||
      !member_is(inspection, "source_rows_persisted", false) ||
      !member_is(inspection, "row_preview_persisted", false) ||
      !member_is(inspection, "persisted_data", "statistics-and-label-aggregates")) {
    return fail("The CSV inspection did not preserve its local statistics-only boundary.");
  }
  for (const char* key : {"source_sha256", "recommended_mapping", "columns"}) {
    if (!member(inspection, key)) return fail(fmt::format("The CSV inspection omitted {}.", key));
  }
  auto rows = unsigned_member(inspection, "row_count");
  // A missing, negative or non-integer count ends here too, with the same message as zero.
  if (!rows || *rows == 0) return fail("The inspected table has no data rows.");
  return inspection;
}

// A mapping from the caller and one recommended by the inspection go through the same checks
// below. The order matters: names are checked for form, then for presence in the table, and only
// then is the label's cardinality read.
Result<CustomColumnMapping> resolve_custom_mapping(const json::Value& inspection,
                                                   std::optional<CustomColumnMapping> mapping) {
  if (!mapping) {
    const json::Value* recommended = member(inspection, "recommended_mapping");
    if (!recommended || !recommended->is_object()) return fail("The CSV inspection omitted its recommended mapping.");
    CustomColumnMapping chosen;
    if (const json::Value* inputs = member(*recommended, "input_columns"); inputs && inputs->is_array()) {
      for (const auto& v : *inputs) {
        // Entries that are not strings are skipped; if none are left, the empty-list check further
        // down refuses the mapping.
        if (v.is_string()) chosen.input_columns.push_back(v.get<std::string>());
      }
    }
    const json::Value* label = member(*recommended, "label_column");
    if (!label || !label->is_string()) {
      return fail("The inspection could not recommend a label column. Confirm the mapping (input, label, and group "
                  "columns) and compile again.");
    }
    const json::Value* group = member(*recommended, "group_column");
    if (!group || !group->is_string()) {
      return fail("The inspection could not recommend a leakage-group column. Confirm the mapping and compile again.");
    }
    chosen.label_column = label->get<std::string>();
    chosen.group_column = group->get<std::string>();
    mapping = std::move(chosen);
  }
  // These views, and those in `wanted`, point into the strings of `mapping`, so it must not be
  // changed or moved before the last check is done.
  const std::string_view label = text::trim(mapping->label_column);
  const std::string_view group = text::trim(mapping->group_column);
  // Column names become the tool's arguments: one that reads as an option is refused here.
  const bool safe = process::check_safe_argument(label).has_value() && process::check_safe_argument(group).has_value() &&
                    std::all_of(mapping->input_columns.begin(), mapping->input_columns.end(),
                                [](const std::string& c) { return process::check_safe_argument(c).has_value(); });
  if (mapping->input_columns.empty() || mapping->input_columns.size() > kMaxInputColumns || label.empty() ||
      group.empty() || !safe) {
    return fail("Choose one label, one leakage group, and at least one bounded input column.");
  }
  if (label == group) return fail("The label and leakage group must be different columns.");

  // Stands in for a missing column list, so that case is reported as an unknown column.
  const json::Value empty = json::Value::array();
  const json::Value* columns = member(inspection, "columns");
  if (!columns) columns = &empty;
  std::vector<std::string_view> wanted(mapping->input_columns.begin(), mapping->input_columns.end());
  wanted.push_back(label);
  wanted.push_back(group);
  for (std::string_view name : wanted) {
    if (!names_column(*columns, name)) {
      return fail(fmt::format("Column {} is not in the inspected table. Confirm the mapping against the inspection.",
                              text::debug_quote(name)));
    }
  }
  // Set by the time it is dereferenced: the loop above found a column with the label's name by the
  // same comparison, and this one returns an error if that column has no usable count.
  std::optional<std::uint64_t> unique;
  for (const auto& column : *columns) {
    const json::Value* n = member(column, "name");
    if (n && n->is_string() && n->get_ref<const std::string&>() == label) {
      unique = unsigned_member(column, "unique_count");
      if (!unique) return fail("The inspection omitted the label column cardinality.");
      break;
    }
  }
  // A missing count becomes 0, which turns the identifier rule off; validate_custom_csv_inspection
  // has already refused that case on the compile route.
  const std::uint64_t rows = unsigned_member(inspection, "row_count").value_or(0);
  const std::string quoted = text::debug_quote(mapping->label_column);
  if (*unique <= 1) {
    return fail(fmt::format("Label column {} has only {} distinct value(s); classification needs at least 2 labels.",
                            quoted, *unique));
  }
  if (*unique > kMaxLabels) {
    return fail(fmt::format("Label column {} has {} distinct values; classification supports at most {} labels. "
                            "Pick a lower-cardinality column.",
                            quoted, *unique, kMaxLabels));
  }
  // 5 rows with 5 distinct labels are refused, while 4 rows with 4, or 6 rows with 5, pass. Tables
  // with more than kMaxLabels distinct labels were already stopped by the check above.
  if (rows >= kIdentifierRuleRows && *unique == rows) {
    return fail(fmt::format("Label column {} is unique on every row, so it is an identifier, not a label. Pick a "
                            "repeated category column.",
                            quoted));
  }
  return std::move(*mapping);
}

// Returns the manifest path only if the tool declares the expected schema, local operation and a
// mapping that the caller supplied. A blank path is refused, but whether the file exists is not
// checked here.
Result<std::string> validate_custom_dataset_manifest(const json::Value& prepared) {
  if (!member_is(prepared, "schema_version", "tarnquiver.capture_import.classification_dataset.v2") ||
      !member_is(prepared, "local_only", true) || !member_is(prepared, "network_required", false) ||
      !member_is(prepared, "mapping_confirmation", "caller-provided")) {
    return fail("The prepared dataset did not preserve its explicit local-only boundary.");
  }
  const json::Value* path = member(prepared, "manifest_path");
  if (!path || !path->is_string() || text::is_blank(path->get_ref<const std::string&>())) {
    return fail("The prepared dataset omitted its manifest path.");
  }
  return path->get<std::string>();
}

// Runs inspection, preparation, planning and the Goal Card in that order, since each step consumes
// the previous one's result. The first failure ends the compile with its message.
Result<json::Value> compile_custom_plan(const CustomCompileRequest& request, const shell::Channel& progress) {
  TQ_CHECK(validate_remote_plan_options(request.model_profile, 0.0));
  std::error_code ec;
  // canonical() needs an existing path and resolves links and relative parts, so different
  // spellings of one root give the same key for the turn below.
  const fs::path root = fs::canonical(fs::path(std::string(text::trim(request.artifact_root))), ec);
  if (ec) return fail("The local workload root is unavailable.");
  if (!fs::is_directory(root, ec) || !fs::is_regular_file(root / "workload-card.json", ec)) {
    return fail("Compile the dropped workload locally before planning training.");
  }
  const fs::path source = fs::canonical(fs::path(std::string(text::trim(request.source_path))), ec);
  if (ec) return fail("The dropped training dataset is unavailable.");
  if (!fs::is_regular_file(source, ec)) return fail("Choose one local source file for training compilation.");

  // Held until the function returns, so the tool's files stay undisturbed between writing and
  // reading back, and any cleanup in `discard` also happens within the turn.
  const WorkloadTurn turn = TQ_TRY(take_workload_turn(root.string()));

  send_event(progress, "inspecting", 1, 4, "Inspecting the dropped source locally");
  const std::string ext = extension_of(source);
  // Any other extension, or none, takes the table route, and the tool's inspection decides whether
  // the file is usable.
  const bool recipe_route = ext == "json" || ext == "jsonl" || ext == "ndjson";

  json::Value plan_json;
  json::Value mapping_json;  // null on the recipe route
  json::Value manifest_json;
  std::string task_kind;
  if (!recipe_route) {
    json::Value inspection = TQ_TRY(custom_tarnquiver_cli_json(custom_inspect_csv_args(source.string(), root.string()),
                                                               "The Tarnquiver CLI could not inspect this table."));
    inspection = TQ_TRY(validate_custom_csv_inspection(std::move(inspection)));
    const CustomColumnMapping mapping = TQ_TRY(resolve_custom_mapping(inspection, request.mapping));
    send_event(progress, "preparing_splits", 2, 4, "Preparing deterministic, group-isolated training splits");
    // The mapping is settled before this call because preparation has to be told the label, group
    // and input columns explicitly.
    const json::Value prepared = TQ_TRY(custom_tarnquiver_cli_json(
        custom_prepare_classification_args(source.string(), root.string(), mapping),
        "The Tarnquiver CLI could not prepare this dataset."));
    const std::string manifest_path = TQ_TRY(validate_custom_dataset_manifest(prepared));
    send_event(progress, "planning", 3, 4, "Writing the immutable local training plan");
    plan_json = TQ_TRY(prepare_remote_plan(manifest_path, request.model_profile, request.output_model_name, 0.0));
    task_kind = "text_classification";
    mapping_json = json::to_value(mapping);
    manifest_json = manifest_path;
  } else {
    const std::string source_text = source.string();
    if (!text::is_valid_utf8(source_text)) return fail("The dropped source path is invalid.");
    const json::Value inspection = TQ_TRY(inspect_training_recipe(source_text));
    // Only a boolean true counts as ready. Otherwise the inspection's string reasons are joined
    // with spaces into one message, and other entries are skipped.
    if (!member_is(inspection, "ready", true)) {
      std::string reasons;
      if (const json::Value* list = member(inspection, "reasons"); list && list->is_array()) {
        for (const auto& r : *list) {
          if (!r.is_string()) continue;
          if (!reasons.empty()) reasons += ' ';
          reasons += r.get<std::string>();
        }
      }
      return fail(fmt::format("This source does not match a deterministic training recipe yet. {}", reasons));
    }
    const json::Value* recipe_id = member(inspection, "recipe_id");
    if (!recipe_id || !recipe_id->is_string()) return fail("The local inspection did not name a registered recipe.");
    // The id comes from the inspection, so it is looked up in the registry before use; the
    // registry entry then supplies both the id passed to preparation and the task kind in the
    // result.
    const PortableRecipe* recipe = portable_recipe(recipe_id->get_ref<const std::string&>());
    if (!recipe) return fail(fmt::format("The detected recipe {} is not registered.", recipe_id->get<std::string>()));
    const json::Value* source_sha = member(inspection, "source_sha256");
    if (!source_sha || !source_sha->is_string()) return fail("The local inspection omitted the source hash.");
    send_event(progress, "preparing_splits", 2, 4,
               "Normalizing rows into leakage-safe train, validation, and held-out splits");
    plan_json = TQ_TRY(prepare_training_recipe(source_text, root.string(), source_sha->get_ref<const std::string&>(),
                                               recipe->recipe_id, 0.0, request.model_profile,
                                               request.output_model_name));
    // Sent after the work, unlike on the table route, because the single call above both prepares
    // the splits and writes the plan.
    send_event(progress, "planning", 3, 4, "Immutable local training plan written");
    task_kind = std::string(recipe->task_kind);
  }

  // The typed copy is for reading fields here, while `plan_json` itself goes into the result. The
  // cleanup below needs the plan's path and id, so it can only exist once this conversion has
  // succeeded.
  auto plan = json::from_value<RemoteTrainingPlan>(plan_json);
  if (!plan) return fail("The compiled training plan is malformed.");
  // From here a failure would leave a plan that no compile result names; it is removed so
  // that a retry does not pile up orphaned plans. Only a directory directly below
  // remote-training is ever removed.
  auto discard = [&](std::string message) -> Result<json::Value> {
    const fs::path dir = fs::path(plan->plan_path).parent_path();
    // With plan_id "p1", a plan file inside remote-training/p1 leads to the removal of p1 alone.
    // If either name differs nothing is deleted, so a wrong path cannot take another directory
    // with it. Removal errors are ignored, so the caller still gets the original message.
    if (dir.parent_path().filename() == "remote-training" && dir.filename() == plan->plan_id) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
    return fail(std::move(message));
  };
  // An exact comparison is right here, because both routes pass a literal 0.0 as the budget.
  if (plan->maximum_spend_usd != 0.0) return discard("The compiled training plan must start with a $0 budget.");
  send_event(progress, "compiling", 4, 4, "Compiling the deterministic Goal Card and environment proposal");
  auto card = compile_goal_card(plan->plan_path, 2);
  if (!card) return discard(card.error());
  // This pointer and `status` refer into `card`, which therefore has to stay alive until the
  // result is built.
  const std::string* proposal_path = string_at(*card, "/environment/proposal_path");
  if (!proposal_path) return discard("The Goal Card omitted its environment proposal path.");
  const std::string* status = string_at(*card, "/environment/status");
  if (!status) return discard("The Goal Card omitted its environment status.");

  // On the recipe route `mapping` and `dataset_manifest_path` are null, since only the table route
  // fills them. The two JSON values and the plan are moved in, so they must not be used after
  // this.
  return json::Value{{"dataset_manifest_path", std::move(manifest_json)},
                     {"environment_proposal_path", *proposal_path},
                     {"environment_status", *status},
                     {"goal_card", *card},
                     {"local_only", true},
                     {"mapping", std::move(mapping_json)},
                     {"plan", std::move(plan_json)},
                     {"provider_called", false},
                     {"recipe_id", plan->recipe_id},
                     {"schema_version", "tarnquiver.remote_training.custom_compile.v1"},
                     {"spend_usd", 0.0},
                     {"task_kind", task_kind},
                     {"uploads", false}};
}

}  // namespace tq::remote_training
