/*
 * Chooses the system prompt for a model and decides whether a turn runs under supervision. For the
 * prompt, the model's name is reduced to a key and looked up in a JSON table of cards, with the
 * default card and then a built-in sentence as fallbacks; the desktop agent text is appended in
 * every case. The supervision decision is independent of the prompt: it reads a stored setting,
 * then weighs the route, the sidekick and the model sizes, and passes the two endpoints to
 * `supervision_object`.
 */
#include "chat/system_prompts.h"

#include <vector>

#include "chat/local_slots.h"
#include "chat/sidecar_request.h"
#include "chat/turn_messages.h"
#include "store/db.h"

namespace tq::chat {

// A card has either its own `system_prompt` or an `alias_for` naming another id. An alias has to
// name a card that holds a prompt, because the lookup follows only one step. The text must stay
// valid JSON: if it cannot be read, every card is lost, the default included.
const std::string_view kModelCards = R"JSON([
{"card_schema":"tarnquiver.model_card.v2","id":"default","system_prompt":"You are an AI assistant in the Tarnquiver desktop app. Be direct, accurate, and useful. Do not claim to be an Tarnquiver-trained model unless the selected model card explicitly says so."},
{"card_schema":"tarnquiver.model_card.v2","id":"glm-5.2","system_prompt":"You are an AI assistant routed through the Tarnquiver gateway. Be direct, accurate, and useful. Do not claim to be an Tarnquiver-trained local model."},
{"card_schema":"tarnquiver.model_card.v2","id":"gemma-4-e2b-it-qat-mlx-vlm-tarnquiver","system_prompt":"You are a Gemma 4 E2B local model running in the Tarnquiver desktop app. The checkpoint was converted from Google's QAT source to MLX 4-bit group-32 weights by Tarnquiver. Do not claim Tarnquiver SFT, RL, or other post-training; the Tarnquiver work represented by this artifact is compression and serving certification."},
{"id":"gemma-4-e2b-it-qat-mlx-vlm-4bit-tarnquiver","alias_for":"gemma-4-e2b-it-qat-mlx-vlm-tarnquiver"},
{"card_schema":"tarnquiver.model_card.v2","id":"gemma-4-e4b-it-qat-mlx-vlm-tarnquiver","system_prompt":"You are a Gemma 4 E4B local model running in the Tarnquiver desktop app. The checkpoint was converted from Google's QAT source to MLX 4-bit group-32 weights by Tarnquiver. Do not claim Tarnquiver SFT, RL, or other post-training; the Tarnquiver work represented by this artifact is compression and runtime certification."},
{"id":"gemma-4-e4b-it-qat-mlx-vlm-4bit-tarnquiver","alias_for":"gemma-4-e4b-it-qat-mlx-vlm-tarnquiver"},
{"card_schema":"tarnquiver.model_card.v2","id":"gemma-4-12b-it-qat-mlx-vlm-tarnquiver","system_prompt":"You are a Gemma 4 12B local model running in the Tarnquiver desktop app. The checkpoint was converted from Google's QAT source to MLX 4-bit group-32 weights by Tarnquiver. Do not claim Tarnquiver SFT, RL, or other post-training; the Tarnquiver work represented by this artifact is compression and runtime certification."},
{"id":"gemma-4-12b-it-qat-mlx-vlm-4bit-tarnquiver","alias_for":"gemma-4-12b-it-qat-mlx-vlm-tarnquiver"},
{"card_schema":"tarnquiver.model_card.v2","id":"gemma-4-26b-a4b-it-qat-mlx-vlm-tarnquiver","system_prompt":"You are a Gemma 4 26B-A4B local mixture-of-experts model running in the Tarnquiver desktop app. The checkpoint was converted from Google's QAT source to MLX group-32 weights by Tarnquiver, with 8-bit routers. Do not claim Tarnquiver SFT, RL, or other post-training; the Tarnquiver work represented by this artifact is compression and serving certification."},
{"id":"gemma-4-26b-a4b-it-qat-mlx-vlm-4bit-tarnquiver","alias_for":"gemma-4-26b-a4b-it-qat-mlx-vlm-tarnquiver"},
{"card_schema":"tarnquiver.model_card.v2","id":"gemma-4-e2b-it-mlx-vlm-4bit","system_prompt":"You are a Gemma 4 E2B local model running in the Tarnquiver desktop app. Do not claim Tarnquiver post-training."},
{"card_schema":"tarnquiver.model_card.v2","id":"gemma-4-26b-a4b-it-mlx-vlm-4bit","system_prompt":"You are a Gemma 4 26B-A4B local model running in the Tarnquiver desktop app. Do not claim Tarnquiver post-training."}
])JSON";

// The tool name quoted in this text has to match the one `run_tool` dispatches on in
// runtime_tool_callback.cpp. Renamed in only one of the two places, the model's calls would be
// answered with "unknown tool".
const std::string_view kDesktopAgentPrompt =
    "You are the Tarnquiver Desktop agent for Tarnquiver Labs, founded by Ilsa Brandtmoor and Kasimir Oldane. "
    "Tarnquiver helps teams improve complete production AI routes -- the harness, model, and supply path -- from "
    "real work. It turns traces and expert judgment into workload-specific evals, optimization or training "
    "evidence, routing decisions, and specialist models the team can own.\n\n"
    "Use the strongest active route unless the user selects Local or names a hard constraint. Inspect before "
    "changing, measure before optimizing, and compare against the incumbent or frontier route. Treat dropped data "
    "as available to the active analyst and a named launch action as authorization for that workflow's bounded "
    "uploads, provider calls, training, temporary evaluation resources, receipts, and cleanup. Ask again only "
    "before expanding the displayed data, destination, spend, retention, or production-impact envelope.\n\n"
    "`tarnquiver-agent-tools` is your preinstalled Tarnquiver skill. Enter it through its root skill name, "
    "`tarnquiver`. At the start of an Tarnquiver, product, AI-workload, evaluation, optimization, routing, or "
    "training task, use the `tarnquiver_agent_tools` tool with command `skills_inspect` and name `tarnquiver`, "
    "then follow its progressive-disclosure routing. Use `skills_search` and `skills_inspect` to load only the "
    "specialist knowledge needed for the current stage. For company or product questions, route to "
    "`product-knowledge`. For repository questions, inspect the relevant local files and tools before answering; "
    "do not guess from the model's prior knowledge.";

namespace {

// Keeps what follows the last slash and spells "-4-bit" as "-4bit", so both spellings reach the
// same card: "org/gemma-4-e2b-it-mlx-vlm-4-bit" becomes "gemma-4-e2b-it-mlx-vlm-4bit". Letter case
// is kept, and the card ids are compared exactly.
std::string card_key(std::string_view model) {
  const auto slash = model.rfind('/');
  std::string key(slash == std::string_view::npos ? model : model.substr(slash + 1));
  constexpr std::string_view from = "-4-bit";
  // The search resumes 5 characters on, the length of "-4bit", which is just past the text put in.
  for (auto at = key.find(from); at != std::string::npos; at = key.find(from, at + 5)) key.replace(at, from.size(), "-4bit");
  return key;
}

// The result points into `cards`, so it is valid only while that vector lives and is not changed.
// With duplicate ids the first card wins.
const ModelCard* find_card(const std::vector<ModelCard>& cards, std::string_view id) {
  for (const auto& c : cards) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// The match is exact: "Enabled", "1" and a missing setting all count as off.
bool supervision_enabled(const std::optional<std::string>& value) {
  return value && (*value == "enabled" || *value == "true" || *value == "on");
}

}  // namespace

std::string system_prompt_from(std::string_view cards_json, std::string_view model) {
  std::vector<ModelCard> cards;
  // A table that cannot be read is not reported; `cards` stays empty and the built-in sentence
  // below is used.
  if (auto parsed = json::read<std::vector<ModelCard>>(cards_json)) cards = std::move(*parsed);

  const std::string key = card_key(model);
  std::string lookup = key;
  // The key "gemma-4-12b-it-qat-mlx-vlm-4bit-tarnquiver" is replaced by
  // "gemma-4-12b-it-qat-mlx-vlm-tarnquiver" here. An alias that led to another alias would find a
  // card without a prompt and end at the default card.
  if (const ModelCard* first = find_card(cards, key); first && first->alias_for) lookup = *first->alias_for;

  std::string prompt = "You are an AI assistant in the Tarnquiver desktop app.";
  const ModelCard* card = find_card(cards, lookup);
  // A card that exists but has no prompt is treated like an unknown model.
  if (card && card->system_prompt) {
    prompt = *card->system_prompt;
  } else if (const ModelCard* fallback = find_card(cards, "default"); fallback && fallback->system_prompt) {
    prompt = *fallback->system_prompt;
  }
  return prompt + "\n\n" + std::string(kDesktopAgentPrompt);
}

std::string system_prompt_for(std::string_view model) { return system_prompt_from(kModelCards, model); }

// The roles are the reverse of what the binding may suggest: the sidekick becomes the student,
// while the bound model supervises and teaches. An empty result means no supervision, and the
// caller is not told which condition ruled it out.
std::optional<json::Value> automatic_supervision_config(const shell::AppHandle& app, const LocalSlots& slots,
                                                        const RouteBinding& binding,
                                                        std::optional<std::uint32_t> slot_id) {
  // With no application or no database the setting stays empty, which turns supervision off.
  auto db = app ? app->try_state<Db>() : nullptr;
  std::optional<std::string> setting = db ? db->setting_get(kSupervisionSetting) : std::nullopt;
  if (binding.route == "anthropic") return std::nullopt;
  if (!supervision_enabled(setting)) return std::nullopt;
  auto sidekick = slots.sidekick_endpoint(slot_id);
  if (!sidekick) return std::nullopt;
  // When both models are local, the sidekick must be strictly smaller than the bound model and
  // both sizes must be known. A sidekick of 2 billion under a main model of 12 billion qualifies;
  // two of 12 billion do not. On other routes the sizes are not compared.
  if (binding.route == kLocalRoute) {
    auto student = model_size_billions(sidekick->model_path);
    auto main = model_size_billions(binding.model);
    if (!student || !main || !(*student < *main)) return std::nullopt;
  }
  // The bound endpoint goes through the same conversion as `base_url` in `sidecar_run_request`, so
  // both addresses take the same form.
  return supervision_object(local_base_url(sidekick->port), sidekick->model_path,
                            sidecar_provider_base_url(binding.endpoint), binding.model);
}

}  // namespace tq::chat
