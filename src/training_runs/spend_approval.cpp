/*
 * Decides whether paid training may go ahead, from an experiment log on disk and an approval held
 * in the settings store. The log is searched for an experiment's newest record, that record must
 * carry a cleared spend gate, and the overload for a plan also ties the record to that plan's
 * hashes. An agent's start goes through a stored approval first: its fields, plan, use mark and
 * age are checked, then the plan gate runs on the lineage directory and experiment the approval
 * names. The used mark is written last. A missing or malformed input ends in a refusal.
 */
#include "training_runs/spend_approval.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/safe_open.h"
#include "core/text.h"
#include "core/time.h"
#include "store/db.h"
#include "training_runs/experiment_lineage.h"

namespace tq::experiment_lineage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExperimentSchema = "tarnquiver.experiment.v1";
constexpr std::string_view kLabel = "experiment lineage directory";

// The same directory check as every other lineage command, trimming included.
Result<fs::path> canonical_dir(std::string_view text) { return experiment_lineage::canonical_dir(text, kLabel); }

// A string of nothing but whitespace counts as missing, so an approval whose approver is "  "
// clears no gate.
bool non_blank_string(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty();
}

}  // namespace

// The ranges are spelled out in ASCII, so the locale has no say and the bytes of a multi-byte
// UTF-8 character are refused. "exp-1.a" passes; "a/b", an empty id and one of 129 bytes do not.
bool is_experiment_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<json::Value> latest_experiment_record(const std::string& dir, std::string_view experiment_id) {
  // The lineage log grows one line per experiment; far below this limit.
  constexpr std::uint64_t kMaxLogBytes = std::uint64_t{64} << 20;
  auto read = files::read_regular(fs::path(dir) / "experiments.jsonl", kMaxLogBytes);
  // A log that cannot be read looks the same to callers as one without a matching record: nullopt,
  // which both gate checks turn into a refusal.
  if (!read || !text::is_valid_utf8(*read)) return std::nullopt;
  const std::string& bytes = *read;
  // These views point into the buffer owned by `read`, so they must not outlive it; the record
  // returned below is a parsed value of its own.
  std::vector<std::string_view> lines;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a further newline `nl` is npos and substr takes all that remains, so a last line
    // lacking its newline still counts: "a\nb" gives "a" and "b".
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Walking back from the end lets a later record of the same experiment replace an earlier one.
  // Blank lines, lines that do not parse and records of another schema are passed over instead of
  // failing the search.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto value = json::parse(text::trim(*it));
    if (!value || !value->is_object()) continue;
    auto schema = value->find("schema_version");
    auto id = value->find("experiment_id");
    if (schema != value->end() && schema->is_string() && *schema == kExperimentSchema && id != value->end() &&
        id->is_string() && id->get_ref<const std::string&>() == experiment_id) {
      return std::move(*value);
    }
  }
  return std::nullopt;
}

Status verify_provider_training_spend_approval(std::string_view lineage_dir, std::string_view experiment_id) {
  const fs::path dir = TQ_TRY(canonical_dir(lineage_dir));
  if (!is_experiment_id(experiment_id)) return fail("The experiment id is invalid.");
  auto record = latest_experiment_record(dir.string(), experiment_id);
  if (!record) return fail("This dataset is not approved for provider upload: no experiment record exists yet.");
  auto training = record->find("training");
  if (training != record->end() && training->is_object()) {
    auto approvals = training->find("approvals");
    if (approvals != training->end() && approvals->is_array()) {
      // One complete entry for this gate is enough. Malformed entries and those for other gates
      // are skipped, and an entry without an approver or a time does not count.
      for (const auto& entry : *approvals) {
        if (!entry.is_object()) continue;
        auto gate = entry.find("gate");
        if (gate != entry.end() && gate->is_string() && *gate == "provider_training_spend" &&
            non_blank_string(entry, "approved_by") && non_blank_string(entry, "at")) {
          return {};
        }
      }
    }
  }
  return fail(
      "This dataset is not approved for provider upload: the experiment record has no cleared "
      "provider_training_spend gate.");
}

Status verify_provider_training_spend_approval(std::string_view lineage_dir, std::string_view experiment_id,
                                               const remote_training::RemoteTrainingPlan& plan) {
  // The plan-free gate runs first, so the id's form and the cleared gate are settled, with their
  // own messages, before hashes are compared.
  TQ_CHECK(verify_provider_training_spend_approval(lineage_dir, experiment_id));
  const fs::path dir = TQ_TRY(canonical_dir(lineage_dir));
  const auto record = latest_experiment_record(dir.string(), experiment_id);
  const json::Value* selection = nullptr;
  if (record && record->contains("data_selection") && (*record)["data_selection"].is_object()) {
    selection = &(*record)["data_selection"];
  }
  auto names = [&](std::string_view key, std::string_view want) {
    auto it = selection->find(key);
    return it != selection->end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  // The null test has to stay first, because `names` dereferences `selection`. Both hashes must
  // match: a record with the right split hash but another file digest is refused.
  if (!selection || !names("selection_hash", plan.split_hash) || !names("plan_sha256", plan.file_sha256)) {
    return fail(
        "This plan is not approved for provider upload: the approved experiment names another version of it. "
        "Record the plan's lineage again and approve that.");
  }
  return {};
}

}  // namespace tq::experiment_lineage

namespace tq::remote_training {
namespace {

// Checks the JSON kind before converting, so a field of the wrong type reads as absent and
// get<T>() never meets a mismatch. The last branch takes a number of either form: 25 is read as
// the double 25.0.
template <class T>
std::optional<T> member(const json::Value& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else {
    if (!it->is_number()) return std::nullopt;
  }
  return it->get<T>();
}

}  // namespace

Status consume_agent_start_approval(Db& db, const RemoteTrainingPlan& plan) {
  // Each failed check below gives this same text; only a failure to store the used mark returns
  // the store's own error.
  const std::string refused = fmt::format(
      "Approve plan {} in the Tarnquiver Desktop window before an agent starts this paid run (an approval "
      "serves one start within 15 minutes).",
      plan.plan_id);
  const std::string key = db::agent_start_approval_key(plan.plan_id);
  auto stored = db.setting_get(key);
  if (!stored) return fail(refused);
  auto value = json::parse(*stored);
  if (!value || !value->is_object()) return fail(refused);
  const json::Value& approval = *value;
  auto plan_id = member<std::string>(approval, "plan_id");
  auto split_hash = member<std::string>(approval, "split_hash");
  auto spend = member<double>(approval, "maximum_spend_usd");
  auto lineage_dir = member<std::string>(approval, "lineage_dir");
  auto experiment_id = member<std::string>(approval, "experiment_id");
  auto approver = member<std::string>(approval, "approved_by");
  auto approved_at = member<std::string>(approval, "approved_at");
  auto nonce = member<std::string>(approval, "nonce");
  if (!plan_id || !split_hash || !spend || !lineage_dir || !experiment_id || !approver || !approved_at || !nonce ||
      nonce->empty() || text::trim(*approver).empty()) {
    return fail(refused);
  }
  // Spend is compared for equality, not as a ceiling: an approval for 25 covers neither a plan for
  // 30 nor one for 20.
  if (*plan_id != plan.plan_id || *split_hash != plan.split_hash || *spend != plan.maximum_spend_usd) {
    return fail(refused);
  }
  // Presence alone marks the approval as spent, whatever value the member holds.
  if (approval.contains("used_at")) return fail(refused);
  auto at = time::parse_rfc3339(*approved_at);
  if (!at) return fail(refused);
  const auto age = time::now() - *at;
  // Age is now minus the approval time, so a stamp slightly ahead of this clock is negative. A
  // stamp 30 seconds ahead gives -30 and passes, 61 seconds ahead is refused; an age of exactly 15
  // minutes still passes.
  if (age < std::chrono::seconds(-60) || age > kAgentApprovalLifetime) return fail(refused);
  if (!experiment_lineage::verify_provider_training_spend_approval(*lineage_dir, *experiment_id, plan)) {
    return fail(refused);
  }
  // Marking comes after every check, so a refused attempt leaves the approval unspent. The copy
  // keeps the approved fields beside the new mark, and if the write fails the caller gets an error
  // instead of leave to start.
  json::Value used = approval;
  used["used_at"] = time::rfc3339_millis(time::now());
  TQ_CHECK(db.setting_set(key, json::write(used)));
  return {};
}

}  // namespace tq::remote_training
