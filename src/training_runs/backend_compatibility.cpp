/*
 * Judges which training backends could run a verified plan and records the answer as a JSON report
 * in the plan's own directory. The plan is verified first, then its file is read again for a hash,
 * and its recipe id is looked up for the flags that decide compatibility. Each backend becomes one
 * entry built from those flags and fixed descriptions. A plan that lacks an evaluator or a known
 * recipe is refused before anything is written.
 */
#include "training_runs/backend_compatibility.h"

#include <chrono>
#include <filesystem>
#include <limits>

#include "core/files.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "training/plan.h"
#include "training/recipes.h"
#include "training_runs/training_outcome.h"

namespace tq::remote_training {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchema = "tarnquiver.remote_training.backend_compatibility.v1";

// One flag fills both "adapter_implemented" and "compatible", so the two cannot differ, while
// readiness is passed separately. The nine text arguments share a type, so two swapped ones still
// compile and end up under each other's keys.
json::Value backend(std::string_view id, bool flag, bool ready, std::string_view contract, std::string_view command,
                    std::string_view format, std::string_view evaluator, std::string_view gate,
                    std::string_view loss_mask, std::string_view recipe, std::string_view transport) {
  return json::Value{{"adapter_implemented", flag}, {"checkpoint_contract", contract}, {"command", command},
                     {"compatible", flag},          {"dataset_format", format},        {"evaluator", evaluator},
                     {"execution_gate", gate},      {"execution_ready", ready},        {"id", id},
                     {"loss_mask", loss_mask},      {"recipe", recipe},                {"transport", transport}};
}

}  // namespace

Result<json::Value> compile_backend_compatibility(std::string_view plan_path) {
  const auto started = std::chrono::steady_clock::now();
  const RemoteTrainingPlan plan = TQ_TRY(read_verified_plan(plan_path));
  std::error_code ec;
  // Resolves links and relative parts, so the report lands beside the real plan file and not
  // beside a link to it. A path that does not exist sets ec instead of throwing.
  const fs::path canonical = fs::canonical(fs::path(std::string(text::trim(plan_path))), ec);
  if (ec) return fail("The remote training plan is unavailable.");
  auto bytes = files::read_regular(canonical, files::kMaxRecordBytes);
  if (!bytes) return fail("The remote training plan could not be read.");
  // Taken over the file's bytes, not its parsed fields: reformatting the plan changes this hash.
  const std::string plan_sha256 = files::sha256_bytes(*bytes);
  if (!plan.evaluator) return fail("The remote training plan has no held-out evaluator.");
  const PortableRecipe* recipe = portable_recipe(plan.recipe_id);
  if (!recipe) return fail("The remote training plan has no portable backend recipe.");
  const std::string& evaluator = *plan.evaluator;

  json::Value backends = json::Value::array();
  // Readiness follows the recipe's flag only here. The other two entries pass false, so a recipe
  // that supports them gives compatible true with execution_ready false.
  backends.push_back(backend("mlx-local", recipe->mlx_local, recipe->mlx_local,
                             "local_lora_adapter_plus_evaluator_receipt", "tarnquiver training run-local-sft",
                             recipe->example_format, evaluator, "apple_silicon_cached_model_and_offline_runtime",
                             "assistant_only", "sft_lora", "bundled_tarnquiver_cli"));
  backends.push_back(backend("fireworks", recipe->fireworks, false, "lora_model_plus_ephemeral_evaluation_deployment",
                             "start_remote_training", recipe->example_format, evaluator,
                             "live_model_catalog_provider_entitlement_upload_consent_and_budget", "assistant_only",
                             "managed_supervised_fine_tuning", "tarnquiver_managed_train_api_v1"));
  json::Value tinker = backend("tinker", recipe->tinker, false, "one_hour_sampler_weights",
                               "tarnquiver training run-tinker-sft", "messages_rendered_to_tokenized_datum", evaluator,
                               "live_model_catalog_current_price_basis_tinker_api_key_upload_consent_and_budget",
                               "last_assistant_message", "sft_lora", "tinker_python_sdk");
  // Only this entry carries the key, so a reader of the report must treat it as optional.
  tinker["checkpoint_ttl_seconds"] = 3600;
  backends.push_back(std::move(tinker));

  if (!canonical.has_parent_path()) return fail("The remote training plan has no private root.");
  const fs::path report_path = canonical.parent_path() / "backend-compatibility.json";
  // Measured before the write because the figure is part of what is written; verifying and hashing
  // the plan are included.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // "provider_called", "spend_usd" and "upload_performed" are constants, not measurements: a step
  // added above that contacts a provider would make them untrue.
  json::Value report{{"artifact_path", report_path.string()},
                     {"backends", std::move(backends)},
                     {"compile_duration_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()))},
                     {"evaluator", evaluator},
                     {"local_only", true},
                     {"modality", "text"},
                     {"objective", "sft"},
                     {"plan_id", plan.plan_id},
                     {"plan_preparation_duration_ms", plan.preparation_duration_ms},
                     {"plan_sha256", plan_sha256},
                     {"provider_called", false},
                     {"schema_version", kSchema},
                     {"spend_usd", 0.0},
                     {"split_hash", plan.split_hash},
                     {"upload_performed", false},
                     {"use_case", recipe->use_case}};
  TQ_CHECK(files::replace_private_json(report_path, report));
  return report;
}

}  // namespace tq::remote_training
