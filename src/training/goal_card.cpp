/*
 * Runs the command-line tool on a written plan and hands on its card only after checking it, and
 * turns the plan's train split into short input and target previews. Both entry points take a plan
 * path and return either a JSON value or a failure with a message. A card passes through the path
 * check, the process run, the parse and the contract check in that order. The example path cuts
 * the split into lines and feeds each parsed one to the row preview.
 */
#include "training/goal_card.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "shell/bin.h"
#include "training/plan.h"
#include "training/recipes.h"

namespace tq::remote_training {

namespace {

namespace fs = std::filesystem;

// A text stays as it is; any other value is shown as its compact JSON.
std::string preview_text(const json::Value& value) {
  return bounded_preview_text(value.is_string() ? value.get_ref<const std::string&>() : json::write(value));
}

// What is not stated is refused: a missing privacy flag fails just as a true one does, and each
// preview element must itself name the train split. With a limit of 0 only an empty preview array
// passes.
bool keeps_train_only_contract(const json::Value& card, std::uint64_t limit) {
  if (!card.is_object()) return false;
  auto schema = card.find("schema_version");
  if (schema == card.end() || *schema != "tarnquiver.training.goal_card.v1") return false;
  const auto pointer = json::Value::json_pointer("/privacy/heldout_targets_visible");
  if (!card.contains(pointer) || card.at(pointer) != json::Value(false)) return false;
  auto preview = card.find("training_preview");
  if (preview == card.end() || !preview->is_array() || preview->size() > limit) return false;
  for (const auto& element : *preview) {
    if (!element.is_object()) return false;
    auto split = element.find("source_split");
    if (split == element.end() || *split != "train") return false;
  }
  return true;
}

}  // namespace

Result<json::Value> compile_goal_card(std::string_view plan_path, std::uint64_t preview_limit,
                                      std::chrono::milliseconds deadline) {
  if (preview_limit > kGoalCardPreviewBound) {
    return fail(fmt::format("Training preview is bounded to {} examples.", kGoalCardPreviewBound));
  }
  std::error_code ec;
  // The canonical path is absolute, so the tool's own working directory does not matter and the
  // value after --plan cannot start with a dash.
  const fs::path plan = fs::canonical(fs::path(std::string(text::trim(plan_path))), ec);
  if (ec) return fail("The immutable training plan is unavailable.");
  process::Command cmd = bin::command("tarnquiver");
  cmd.arg("training").arg("goal-card").arg("--plan").arg(plan.string()).arg("--preview")
      .arg(std::to_string(preview_limit)).arg("--json");
  process::RunOptions options;
  options.timeout = deadline;
  options.stdin_data = std::string();
  auto ran = process::run(std::move(cmd), options);
  if (!ran) return fail(fmt::format("Could not run the local Goal Card compiler: {}", ran.error()));
  // Tested before the exit status, so that the message names the deadline and not the tool's error
  // output.
  if (ran->timed_out) {
    return fail(fmt::format("The local Goal Card compiler rejected this plan. {}", process::timed_out_message(deadline)));
  }
  if (!ran->status.success()) {
    return fail(fmt::format("The local Goal Card compiler rejected this plan. {}", bounded_process_detail(ran->err)));
  }
  auto card = json::parse(text::trim(ran->out));
  // Cut-off output is refused even when the part that was kept happens to parse.
  if (!card || ran->out_truncated) return fail("The Goal Card compiler returned malformed JSON.");
  // The requested limit counts here, not the upper bound: a request for 1 example fails if the
  // card brings 2.
  if (!keeps_train_only_contract(*card, preview_limit)) {
    return fail("The Goal Card violated its TRAIN-only preview contract.");
  }
  return std::move(*card);
}

std::optional<TrainingRecipeRowPreview> remote_training_example_preview(const json::Value& row) {
  if (!row.is_object()) return std::nullopt;
  auto messages = row.find("messages");
  if (messages != row.end() && messages->is_array()) {
    auto role_content = [](const json::Value& m, std::string_view role) -> const json::Value* {
      if (!m.is_object()) return nullptr;
      auto r = m.find("role");
      if (r == m.end() || *r != role) return nullptr;
      return &m;
    };
    const json::Value* user = nullptr;
    const json::Value* assistant = nullptr;
    // Walking backwards finds the last message of each role: system, user, assistant gives the
    // second as input and the third as target.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (!user && role_content(*it, "user")) user = &*it;
      if (!assistant && role_content(*it, "assistant")) assistant = &*it;
    }
    // No earlier user message is tried when the last one has no content, while an assistant
    // message without content only leaves the target unset.
    if (!user || !user->contains("content")) return std::nullopt;
    TrainingRecipeRowPreview out{preview_text(user->at("content")), std::nullopt};
    if (assistant && assistant->contains("content")) out.target = preview_text(assistant->at("content"));
    return out;
  }
  auto input = row.find("input");
  if (input == row.end()) input = row.find("text");
  if (input == row.end()) return std::nullopt;
  TrainingRecipeRowPreview out{preview_text(*input), std::nullopt};
  auto target = row.find("target");
  if (target == row.end()) target = row.find("label");
  if (target != row.end()) out.target = preview_text(*target);
  return out;
}

Result<json::Value> remote_training_examples(std::string_view plan_path) {
  const RemoteTrainingPlan plan = TQ_TRY(read_verified_plan(plan_path));
  const RemoteArtifact* train = nullptr;
  for (const auto& artifact : plan.artifacts) {
    if (artifact.artifact_role == "train") {
      train = &artifact;
      break;
    }
  }
  if (!train) return fail("The prepared train split is unavailable.");
  auto in = files::open_regular(train->path);
  if (!in) return fail("The prepared train split could not be opened.");

  json::Value examples = json::Value::array();
  std::uint64_t number = 0;
  // Each line is handed over whole; none can be longer than a split may be.
  auto take = [&](std::string_view line) -> Status {
    // Blank lines count too, so the number in a message is the line's place in the file.
    ++number;
    if (text::is_blank(line)) return {};
    auto row = json::parse(line);
    if (!row) return fail(fmt::format("Training example {} is malformed.", number));
    if (auto preview = remote_training_example_preview(*row)) {
      examples.push_back(json::Value{{"input", preview->input},
                                     {"target", preview->target ? json::Value(*preview->target) : json::Value()}});
    }
    return {};
  };
  std::string line;
  std::uint64_t total = 0;
  bool ended = false;
  char buffer[8192];
  while (!ended && examples.size() < kExampleStreamLimit) {
    auto got = in->read_some(buffer, sizeof buffer);
    if (!got || (total += *got) > kUploadLimitBytes)
      return fail(fmt::format("Training example {} could not be read.", number + 1));
    ended = *got == 0;
    std::string_view chunk(buffer, *got);
    // A line may span several reads: after "ab" and then "c\nd", the carried text grows to "abc",
    // is taken at the newline, and starts again as "d".
    for (std::size_t nl; examples.size() < kExampleStreamLimit && (nl = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      TQ_CHECK(take(line));
      line.clear();
    }
    line.append(chunk);
    // A last line without a newline is still held in the carried text when a read returns 0 bytes,
    // and is taken here.
    if (ended && !line.empty() && examples.size() < kExampleStreamLimit) TQ_CHECK(take(line));
  }
  // Worked out before the return below moves the examples away; 60,000 rows against the limit of
  // 50,000 give true.
  const bool truncated = examples.size() < train->row_count;
  return json::Value{{"examples", std::move(examples)},
                     {"schema_version", "tarnquiver.remote_training.example_stream.v1"},
                     {"total", train->row_count},
                     {"truncated", truncated}};
}

}  // namespace tq::remote_training
