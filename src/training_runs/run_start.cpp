#include "training_runs/run_start.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/url.h"
#include "training_runs/capabilities.h"
#include "training_runs/service_client.h"
#include "training_runs/spend_approval.h"

namespace tq::remote_training {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunExists =
    "This training plan already has a remote run. Open it from the existing runs instead of starting another.";
constexpr std::string_view kStartRunning = "A remote training start for this plan is already running.";

// One start per plan at a time, across windows and agents. Never destroyed: a start may still
// hold a lock while the process exits.
std::shared_ptr<std::mutex> plan_lock(const std::string& key) {
  static std::mutex* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard lock(*guard);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool is_string_equal(const json::Value& object, std::string_view key, std::string_view want) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Headers that frame the request or carry someone's credentials are ours to set, never the
// service's: a presigned upload needs none of them.
bool reserved_header(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view reserved :
       {"content-length", "host", "transfer-encoding", "connection", "expect", "authorization", "cookie"}) {
    if (lower == reserved) return true;
  }
  return false;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

struct Transfer {
  std::vector<std::string> pathnames;
  json::Value uploads = json::Value::array();
};

// Sends one split file to its presigned address, hashing it as it goes, so the bytes that
// leave are the bytes that were approved.
Status upload_artifact(const RemoteArtifact& artifact, const json::Value& intent, const StartLimits& limits,
                       bool& uploaded_anyway) {
  const std::string& role = artifact.artifact_role;
  const json::Value* upload = nullptr;
  if (intent.is_object()) {
    auto it = intent.find("upload");
    if (it != intent.end() && it->is_object()) upload = &*it;
  }
  if (!is_string_equal(intent, "schema_version", kTrainProtocol) || !is_string_equal(intent, "method", "PUT") ||
      !upload || !is_string_equal(*upload, "sha256", artifact.sha256)) {
    return fail("The training service returned an invalid upload intent.");
  }
  auto presigned = intent.find("presigned_url");
  if (presigned == intent.end() || !presigned->is_string() || !url::parse(presigned->get<std::string>()) ||
      !url::is_safe_remote_address(presigned->get<std::string>())) {
    return fail("The training service returned an unsafe upload URL.");
  }
  const std::string target = presigned->get<std::string>();

  http_client::Request request = http_client::Request::get(target).with_method("PUT");
  auto required = intent.find("required_headers");
  if (required != intent.end() && required->is_object()) {
    for (const auto& [name, value] : required->items()) {  // object keys come in ascending order
      if (!valid_header_name(name) || reserved_header(name)) {
        return fail("The upload intent contained an invalid header name.");
      }
      if (!value.is_string()) return fail("The upload intent contained an invalid header value.");
      request.header(name, value.get<std::string>());
    }
  }

  auto size = file_size(artifact.path);
  if (!size) return fail(fmt::format("The {} artifact is unavailable.", role));
  if (*size != artifact.size_bytes) return fail(fmt::format("The {} artifact changed before upload.", role));
  // The address itself authorises the upload; the storage host gets neither key nor token.
  request.secret(target);
  crypto::Sha256 hasher;
  request.upload_file(artifact.path, artifact.size_bytes, [&hasher](std::string_view piece) { hasher.update(piece); });

  http_client::Settings settings;
  settings.connect_timeout = kConnectLimit;
  settings.stall_timeout = limits.upload_stall;
  settings.user_agent = std::string(kTrainUserAgent);
  settings.follow_redirects = false;
  auto reply = http_client::Client(std::move(settings)).open(request);
  if (!reply) {
    auto now = file_size(artifact.path);
    if (!now) return fail(fmt::format("The {} artifact is unavailable.", role));
    if (*now != artifact.size_bytes) return fail(fmt::format("The {} artifact changed before upload.", role));
    return fail(fmt::format("The {} artifact upload was interrupted.", role));
  }
  if (!reply->ok()) {
    return fail(fmt::format("The {} artifact upload failed ({}).", role, http_client::status_text(reply->status())));
  }
  if (hasher.finish_hex() != artifact.sha256) {
    uploaded_anyway = true;
    return fail(fmt::format("The {} artifact changed before upload.", role));
  }
  return {};
}

void remember_upload(const json::Value& upload, Transfer& transfer) {
  auto pathname = upload.find("pathname");
  if (pathname != upload.end() && pathname->is_string()) transfer.pathnames.push_back(pathname->get<std::string>());
}

Result<RemoteTrainingRun> transfer_and_create(const RemoteTrainingPlan& plan, const PhaseSink& progress,
                                              bool confirm_deployment, const StartLimits& limits,
                                              Transfer& transfer, json::Value& created) {
  const std::uint64_t total = plan.artifacts.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const RemoteArtifact& artifact = plan.artifacts[i];
    TQ_CHECK(verify_remote_artifact(artifact));
    progress("uploading", i, total, fmt::format("Uploading the approved {} split.", artifact.artifact_role));
    const std::string intents = TQ_TRY(api_url("upload-intents"));
    json::Value intent = TQ_TRY(api_json("POST", intents,
                                         json::Value{{"artifact_role", artifact.artifact_role},
                                                     {"content_type", artifact.content_type},
                                                     {"file_name", artifact.file_name},
                                                     {"schema_version", kTrainProtocol},
                                                     {"sha256", artifact.sha256},
                                                     {"size_bytes", artifact.size_bytes}}));
    bool uploaded_anyway = false;
    if (auto sent = upload_artifact(artifact, intent, limits, uploaded_anyway); !sent) {
      if (uploaded_anyway) remember_upload(intent["upload"], transfer);
      return fail(sent.error());
    }
    auto upload = intent.find("upload");
    if (upload == intent.end() || !upload->is_object()) return fail("The training service omitted the upload reference.");
    remember_upload(*upload, transfer);
    transfer.uploads.push_back(*upload);
    progress("uploading", i + 1, total, fmt::format("Uploaded the approved {} split.", artifact.artifact_role));
  }
  const std::string request_id = TQ_TRY(files::random_uuid());
  const PortableRecipe* recipe = portable_recipe(plan.recipe_id);
  if (!recipe) return fail("The training plan names an unsupported recipe.");
  json::Value task = TQ_TRY(managed_task_payload(plan, *recipe));
  json::Value promotion{{"compare_to_frontier", plan.frontier_model.has_value()},
                        {"minimum_accuracy", plan.minimum_accuracy},
                        {"minimum_improvement_over_base", plan.minimum_improvement_over_base}};
  if (plan.frontier_model) promotion["frontier_model"] = *plan.frontier_model;
  const std::string runs = TQ_TRY(api_url("runs"));
  json::Value approved = json::Value::array();
  for (const auto& artifact : plan.artifacts) approved.push_back(artifact.sha256);
  json::Value body{
      {"budget",
       {{"max_eval_examples", plan.maximum_eval_examples},
        {"max_runtime_seconds", plan.maximum_runtime_seconds},
        {"max_usd", plan.maximum_spend_usd}}},
      {"consent",
       {{"approved_artifact_sha256", approved},
        {"approved_at", files::timestamp()},
        {"deploy_for_evaluation_confirmed", confirm_deployment},
        {"train_confirmed", true},
        {"upload_confirmed", true}}},
      {"model_profile", plan.model_profile},
      {"output_model_name", plan.output_model_name},
      {"promotion", promotion},
      {"provider", "managed"},
      {"request_id", request_id},
      {"schema_version", kTrainProtocol},
      {"split",
       {{"group_field", plan.group_field},
        {"heldout_rows", 0},
        {"split_hash", plan.split_hash},
        {"train_rows", 0},
        {"validation_rows", 0}}},
      {"task", task},
      {"training",
       {{"epochs", plan.epochs}, {"lora_rank", plan.lora_rank}, {"max_context_length", plan.max_context_length}}},
      {"uploads", transfer.uploads},
      {"workload_name", plan.workload_name}};
  body["split"]["train_rows"] = TQ_TRY(artifact_rows(plan, "train"));
  body["split"]["validation_rows"] = TQ_TRY(artifact_rows(plan, "validation"));
  body["split"]["heldout_rows"] = TQ_TRY(artifact_rows(plan, "heldout"));
  created = TQ_TRY(api_json("POST", runs, body));
  return persist_run(plan, created);
}

// A run the service created but this machine cannot track would run (and bill) unseen, so it
// is cancelled at the address the service gave for it.
void cancel_untracked_run(const json::Value& created) {
  if (!created.is_object()) return;
  auto status_url = required_string(created, "status_url");
  auto token = required_string(created, "run_token");
  if (!status_url || !token) return;
  std::string base = *status_url;
  while (base.ends_with('/')) base.pop_back();
  static_cast<void>(run_api_json("POST", base + "/actions", *token, json::Value{{"action", "cancel"}}));
}

}  // namespace

Result<json::Value> managed_task_payload(const RemoteTrainingPlan& plan, const PortableRecipe& recipe) {
  if (recipe.recipe_id == "text_classification_exact_label_v1") {
    if (plan.labels.size() < 2) return fail("The classification recipe needs at least two labels.");
    return json::Value{
        {"input_field", "input"}, {"kind", "text_classification"}, {"labels", plan.labels}, {"target_field", "target"}};
  }
  if (recipe.recipe_id == "chat_sft_exact_response_v1") {
    return json::Value{{"evaluator", "exact_response"}, {"kind", "chat_sft"}, {"message_format", "openai_chat_messages"}};
  }
  if (recipe.recipe_id == "gsm8k_chat_sft_v1") {
    return json::Value{
        {"evaluator", "gsm8k_final_answer"}, {"kind", "chat_sft"}, {"message_format", "openai_chat_messages"}};
  }
  return fail("The training plan names an unsupported recipe.");
}

Result<std::uint64_t> artifact_rows(const RemoteTrainingPlan& plan, std::string_view role) {
  for (const auto& artifact : plan.artifacts) {
    if (artifact.artifact_role == role) return artifact.row_count;
  }
  return fail(fmt::format("The remote training plan omitted {}.", role));
}

Result<RemoteTrainingRun> start_remote_classification_training(const StartRequest& request, const PhaseSink& sink,
                                                                Db* db, const StartLimits& limits) {
  const PhaseSink progress = sink ? sink : [](std::string_view, std::uint64_t, std::uint64_t, std::string_view) {};
  if (!request.confirm_upload || !request.confirm_spend) {
    return fail("Confirm the exact upload and maximum spend before remote training.");
  }
  const RemoteTrainingPlan plan = TQ_TRY(read_verified_plan(request.plan_path));
  if (!(plan.maximum_spend_usd > 0)) return fail("Select cloud training to fetch and approve the live spend limit.");

  const fs::path plan_dir = fs::path(plan.plan_path).parent_path();
  auto lock = plan_lock(fs::weakly_canonical(plan.plan_path).string());
  std::unique_lock held(*lock, std::try_to_lock);
  if (!held) return fail(std::string(kStartRunning));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(plan_dir / "run.json", ec))) return fail(std::string(kRunExists));

  const std::string capabilities_url = TQ_TRY(api_url("capabilities"));
  const json::Value capabilities = TQ_TRY(api_json("GET", capabilities_url));
  TQ_CHECK(validate_capabilities(capabilities, plan));
  if (request.initiator == Initiator::agent) {
    if (!db) return fail("internal error: no store for the agent approval");
    TQ_CHECK(consume_agent_start_approval(*db, plan));
  }
  const std::uint64_t total = plan.artifacts.size();
  progress("preparing", 0, total, "Re-verifying the exact approved artifacts on this Mac.");

  Transfer transfer;
  json::Value created;
  auto run = transfer_and_create(plan, progress, request.confirm_temporary_deployment, limits, transfer, created);
  if (!run) {
    cancel_untracked_run(created);
    if (!transfer.pathnames.empty()) {
      if (auto uploads = api_url("uploads")) {
        static_cast<void>(api_json("DELETE", *uploads,
                                   json::Value{{"pathnames", transfer.pathnames}, {"schema_version", kTrainProtocol}}));
      }
    }
    return fail(run.error());
  }
  progress("queued", 1, 1, "The durable remote training workflow is queued.");
  return std::move(*run);
}

Result<RemoteTrainingRun> start_remote_training(const StartRequest& request, std::string_view approval_lineage_dir,
                                                std::string_view approval_experiment_id, const PhaseSink& progress) {
  TQ_CHECK(experiment_lineage::verify_provider_training_spend_approval(approval_lineage_dir, approval_experiment_id));
  return start_remote_classification_training(request, progress, nullptr);
}

}  // namespace tq::remote_training
