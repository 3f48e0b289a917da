/*
 * Builds the run request for an agent's turn on a local model. The checks run from cheap to
 * lasting: image count and decoded size, then the student slot and the optional supervisor, and
 * only then are images stored. The stored references go into a one-message transcript, from which
 * the model messages and the sidecar request are made.
 */
#include "chat/agent_turn.h"

#include <fmt/format.h>

#include "chat/local_slots.h"
#include "chat/route_binding.h"
#include "chat/sidecar_request.h"
#include "chat/system_prompts.h"
#include "chat/turn_messages.h"
#include "store/db.h"

namespace tq::chat {

namespace {

Result<json::Value> fail(std::string message) { return std::unexpected(std::move(message)); }
constexpr std::string_view kTooLarge = "combined image attachments must not exceed 24 MB";

}  // namespace

Result<json::Value> agent_sidecar_request(const shell::AppHandle& app, const LocalSlots& slots,
                                          const AgentTurnRequest& turn) {
  if (turn.attachments.size() > kMaxImagesPerMessage) {
    return fail(fmt::format("attach at most {} images at a time", kMaxImagesPerMessage));
  }
  std::uint64_t decoded_total = 0;
  // Decoding here serves to validate and measure each upload; the bytes are discarded, and
  // store_uploads receives the original uploads later.
  for (const auto& upload : turn.attachments) decoded_total += TQ_TRY(chat_attachments::decode_upload(upload)).size();
  if (decoded_total > kMaxImageBytesPerMessage) return fail(std::string(kTooLarge));

  auto student = slots.endpoint(turn.slot_id);
  if (!student) return fail(fmt::format("slot {} is not warm; warm it first", turn.slot_id));
  std::optional<json::Value> supervision;
  if (turn.supervisor_slot_id) {
    auto supervisor = slots.endpoint(*turn.supervisor_slot_id);
    if (!supervisor) return fail(fmt::format("supervisor slot {} is not warm; warm it first", *turn.supervisor_slot_id));
    // Either match is enough to refuse: two slots on different ports that hold the same model file
    // would still have the model supervising itself.
    if (supervisor->port == student->port || supervisor->model_path == student->model_path) {
      return fail("supervisor slot must use a different warm model from the student slot");
    }
    auto student_size = model_size_billions(student->model_path);
    auto supervisor_size = model_size_billions(supervisor->model_path);
    // Compared only when both sizes are known. 7 against 14 passes, 7 against 7 is refused, and an
    // unknown size on either side lets the pair through.
    if (student_size && supervisor_size && !(*student_size < *supervisor_size)) {
      return fail("supervisor slot must use a larger model than the student slot");
    }
    supervision = supervision_object(local_base_url(student->port), student->model_path,
                                     local_base_url(supervisor->port), supervisor->model_path);
  }

  std::vector<ChatAttachmentRef> refs;
  if (!turn.attachments.empty()) {
    auto db = app ? app->try_state<Db>() : nullptr;
    if (!db) return fail("database unavailable");
    refs = TQ_TRY(chat_attachments::store_uploads(*db, turn.session_id, turn.attachments));
    std::uint64_t total = 0;
    // The limit is applied again to the byte counts recorded for the stored images.
    for (const auto& ref : refs) total += TQ_TRY(chat_attachments::attachment_byte_count(*db, turn.session_id, ref));
    if (total > kMaxImageBytesPerMessage) return fail(std::string(kTooLarge));
  }

  // Holds just this turn's message; no earlier messages of the session are added here.
  const std::vector<ChatMsg> transcript{ChatMsg{"user", turn.text, refs}};
  json::Value messages = json::Value::array();
  messages.push_back({{"content", system_prompt_for(student->model_path)}, {"role", "system"}});
  messages.push_back(TQ_TRY(openai_chat_message(app, turn.session_id, transcript[0])));

  const RouteBinding binding{std::string(kLocalRoute), local_chat_endpoint(student->port), student->model_path,
                             std::nullopt};
  json::Value request = TQ_TRY(sidecar_run_request(app, transcript, messages, binding, supervision, turn.slot_id,
                                                   turn.session_id, turn.run_id));
  // The default is clamped as well, so a missing limit and a requested one obey the same bounds.
  request["max_output_tokens"] = clamp_output_tokens(turn.max_tokens.value_or(kDefaultAgentMaxOutputTokens));
  request["max_tool_rounds"] = kMaxToolRounds;
  return request;
}

}  // namespace tq::chat
