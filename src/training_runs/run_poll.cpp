#include "training_runs/run_poll.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/files.h"
#include "core/safe_open.h"
#include "core/http/url.h"
#include "training_runs/run_receipt.h"
#include "training_runs/service_client.h"
#include "training_runs/training_outcome.h"

namespace tq::remote_training {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPollSchema = "tarnquiver.remote_training.poll.v1";

// Polls of one receipt run one at a time, so a cursor saved by one never goes back behind
// another's. Never destroyed (see plan locks).
std::shared_ptr<std::mutex> receipt_lock(const std::string& key) {
  static std::mutex* guard = new std::mutex;
  static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard lock(*guard);
  auto& slot = (*locks)[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool terminal(const json::Value& status) {
  if (!status.is_object()) return false;
  auto it = status.find("workflow_status");
  if (it == status.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  return text == "completed" || text == "failed" || text == "cancelled";
}

std::optional<std::int64_t> cursor(const json::Value& events) {
  if (!events.is_object()) return std::nullopt;
  auto it = events.find("next_after");
  if (it == events.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Lineage never ends a poll: each failure becomes the `error` member of the poll's lineage.
json::Value record_lineage(const RemoteTrainingRun& run, const json::Value& status, const json::Value& result,
                           const fs::path& run_dir) {
  auto bytes = files::read_regular(run.plan_path, files::kMaxRecordBytes);
  if (!bytes) {
    return json::Value{{"error", fmt::format("The training plan could not be read: {}", bytes.error().cause())}};
  }
  auto plan = json::parse(*bytes);
  if (!plan) return json::Value{{"error", "The training plan is malformed."}};
  const std::string word = status["workflow_status"].get<std::string>();
  auto recorded = training_outcome::record_run_lineage(*plan, result, run.run_id, word, run_dir);
  if (!recorded) return json::Value{{"error", std::move(recorded).error()}};
  return std::move(*recorded);
}

}  // namespace

Result<json::Value> remote_training_poll(std::string_view run_manifest_path) {
  RemoteTrainingRun run = TQ_TRY(read_run(run_manifest_path));
  auto lock = receipt_lock(fs::weakly_canonical(run.run_manifest_path).string());
  std::lock_guard held(*lock);
  // Read again under the lock: another poll may have moved the cursor meanwhile.
  run = TQ_TRY(read_run(run_manifest_path));
  if (!url::parse(run.events_url)) return fail("The saved remote event URL is invalid.");
  const std::string events_url = url::with_query(run.events_url, {{"after", std::to_string(run.next_after)}});
  json::Value events = TQ_TRY(run_api_json("GET", events_url, run.run_token));
  // The cursor is saved as soon as the events are in: a pass that fails after this point does
  // not ask the service for the same events again.
  if (auto next = cursor(events)) {
    run.next_after = *next;
    json::Ordered record = json::Ordered::parse(json::write_pretty(run));
    TQ_CHECK(files::replace_private_json(run.run_manifest_path, record));
  }
  if (!url::parse(run.status_url)) return fail("The saved remote status URL is invalid.");
  json::Value status = TQ_TRY(run_api_json("GET", run.status_url, run.run_token));

  json::Value lineage = nullptr;
  const fs::path run_dir = fs::path(run.run_manifest_path).parent_path();
  const fs::path result_file = run_dir / "result.json";
  if (terminal(status) && status.contains("result")) {
    if (run_dir.empty()) return fail("The remote training run has no private result directory.");
    // Every terminal pass writes the result and records the run again (the recording replaces
    // the run's entry), so a pass whose recording failed is mended by the next one.
    TQ_CHECK(files::replace_private_json(result_file, status["result"]));
    lineage = record_lineage(run, status, status["result"], run_dir);
  }
  json::Value events_list = json::Value::array();
  if (events.is_object() && events.contains("events")) events_list = events["events"];
  return json::Value{{"events", std::move(events_list)},
                     {"lineage", std::move(lineage)},
                     {"run_id", run.run_id},
                     {"run_manifest_path", run.run_manifest_path},
                     {"schema_version", kPollSchema},
                     {"status", std::move(status)}};
}

Result<json::Value> cancel_remote_training(std::string_view run_manifest_path) {
  const RemoteTrainingRun run = TQ_TRY(read_run(run_manifest_path));
  std::string action = run.status_url;
  while (action.ends_with('/')) action.pop_back();
  action += "/actions";
  if (!url::parse(action)) return fail("The saved remote action URL is invalid.");
  return run_api_json("POST", action, run.run_token, json::Value{{"action", "cancel"}});
}

}  // namespace tq::remote_training
