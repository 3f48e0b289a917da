/*
 * Turns the service's reply about a created run into run.json beside the plan, and loads that
 * receipt again for polling and cancelling. persist_run checks the reply before it writes, so a
 * refused reply leaves no receipt. read_run repeats the address checks, since the file may have
 * changed on disk, and requires the receipt to name its own location.
 */
#include "training_runs/run_receipt.h"

#include <filesystem>

#include "core/files.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "training_runs/service_client.h"

namespace tq::remote_training {
namespace {

namespace fs = std::filesystem;

// A receipt is a few hundred bytes; anything near this is not one.
constexpr std::uint64_t kMaxReceiptBytes = 1 << 20;

// A missing member or one that is not a string counts as unequal instead of throwing.
bool is_string_equal(const json::Value& object, std::string_view key, std::string_view want) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

Result<RemoteTrainingRun> persist_run(const RemoteTrainingPlan& plan, const json::Value& reply) {
  // A run adopted after a conflict passes here too, because run_in_conflict fills in these two
  // members itself.
  if (!reply.is_object() || !is_string_equal(reply, "schema_version", kTrainProtocol) ||
      !is_string_equal(reply, "status", "queued")) {
    return fail("The training service returned an invalid run receipt.");
  }
  const fs::path dir = fs::path(plan.plan_path).parent_path();
  if (dir.empty()) return fail("The remote training plan has no private root.");
  const fs::path receipt = dir / "run.json";
  RemoteTrainingRun run;
  run.schema_version = std::string(kRunSchema);
  run.run_id = TQ_TRY(required_string(reply, "run_id"));
  run.status_url = TQ_TRY(required_string(reply, "status_url"));
  run.events_url = TQ_TRY(required_string(reply, "events_url"));
  run.run_token = TQ_TRY(required_string(reply, "run_token"));
  run.plan_path = plan.plan_path;
  // Stands for "no events seen yet": the first poll asks for events after -1.
  run.next_after = -1;
  run.run_manifest_path = receipt.string();
  TQ_CHECK(validate_control_plane_url(run.status_url));
  TQ_CHECK(validate_control_plane_url(run.events_url));
  std::string text;
  try {
    text = json::write_pretty(run);
  } catch (const std::exception&) {
    return fail("The remote run receipt could not be encoded.");
  }
  // Comes last, and a failure here makes create_run cancel the run, which could not be tracked
  // without its receipt.
  TQ_CHECK(files::write_private_new(receipt, text));
  return run;
}

Result<RemoteTrainingRun> read_run(std::string_view path_text) {
  std::error_code ec;
  const fs::path path = fs::canonical(fs::path(std::string(text::trim(path_text))), ec);
  if (ec) return fail("The remote training run is unavailable.");
  auto bytes = files::read_regular(path, kMaxReceiptBytes);
  if (!bytes) return fail("The remote training run could not be read.");
  auto read = json::read<RemoteTrainingRun>(*bytes);
  if (!read) return fail("The remote training run is malformed.");
  RemoteTrainingRun run = std::move(*read);
  const fs::path recorded = fs::canonical(run.run_manifest_path, ec);
  // A receipt copied from /a/run.json to /b/run.json still records /a, so it is refused. ec covers
  // a recorded path that no longer resolves.
  if (run.schema_version != kRunSchema || run.run_token.size() < 32 || ec || recorded != path) {
    return fail("The remote training run failed its local integrity checks.");
  }
  TQ_CHECK(validate_control_plane_url(run.status_url));
  TQ_CHECK(validate_control_plane_url(run.events_url));
  return run;
}

json::Value run_value(const RemoteTrainingRun& run) { return json::to_value(run); }

json::Value run_value_without_token(const RemoteTrainingRun& run) {
  json::Value value = json::to_value(run);
  value.erase("run_token");
  return value;
}

}  // namespace tq::remote_training
