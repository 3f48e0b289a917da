/*
 * Prepares a remote training plan from a dataset that was detected earlier, after proving by
 * SHA-256 that its content is still the same. prepare_training_recipe looks up the recipe, then
 * handles chat rows itself or hands over to prepare_classification_source_plan. Both paths read
 * the source through read_detected_source, keep at most one example per distinct input, split the
 * examples by hash order, check the split sizes and only then give a PlanDraft to write_plan.
 * Since the order comes from hashes and not from row positions, shuffling the rows of a file does
 * not change which examples land in which split.
 */
#include "training/recipe_plans.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/safe_open.h"
#include "workbook/spreadsheet.h"
#include "core/text.h"
#include "training/dataset_parse.h"
#include "training/plan.h"
#include "training/table_rows.h"

namespace tq::remote_training {

namespace {

namespace fs = std::filesystem;

// The positions match the split numbers used below: 0 is train, 1 is validation and 2 is held out.
constexpr std::array<std::string_view, 3> kSplitNames = {"train", "validation", "heldout"};

// Upper-case digits are refused as well, because the hash is later compared as plain text. A
// differently written but equal hash would otherwise be reported as a changed dataset.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// fs::canonical needs the path to exist and resolves symbolic links, so a missing file gives
// nullopt here and later steps work on the real location. The error_code overload keeps a bad path
// from throwing.
std::optional<fs::path> canonical_trimmed(std::string_view text) {
  std::error_code ec;
  fs::path out = fs::canonical(fs::path(std::string(text::trim(text))), ec);
  if (ec) return std::nullopt;
  return out;
}

// A path that cannot be examined counts as not regular, since the error is dropped and the call
// returns false.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The messages that differ between the two builders.
struct SourceMessages {
  std::string_view unavailable;
  std::string_view unreadable;
  std::string_view bad_size;
};

// Checks the root, reads the file and proves it unchanged since detection.
Result<std::string> read_detected_source(const fs::path& source, const fs::path& root,
                                         std::string_view expected, const SourceMessages& messages) {
  // The root must already hold workload-card.json, so a plan is refused for a folder that was not
  // prepared. An error while looking at the directory ends in the same message.
  std::error_code ec;
  if (!fs::is_directory(root, ec) || !is_regular(root / "workload-card.json")) {
    return fail("Prepare this dropped workload locally before training.");
  }
  // An oversized file is refused before it is loaded; one that grows is never read past the
  // limit.
  auto read = files::read_regular(source, kUploadLimitBytes);
  // The size fault is told apart first because it has its own message; the remaining faults share
  // the unreadable one.
  if (!read && read.error().fault == files::OpenFault::too_large) return fail(std::string(messages.bad_size));
  if (!read) return fail(std::string(messages.unreadable));
  std::string bytes = std::move(*read);
  if (bytes.empty()) return fail(std::string(messages.bad_size));
  // The hash is taken over the very bytes that are returned and parsed, so a write to the file
  // after this read cannot slip different rows into the plan.
  if (files::sha256_bytes(bytes) != expected) return fail("The dropped dataset changed after recipe detection.");
  return bytes;
}

// The fallback is used when the file stem is not valid UTF-8 or when nothing is left of it after
// safe_model_segment, so the segment is empty only if the fallback is.
std::string stem_segment(const fs::path& source, std::string_view fallback) {
  std::string stem = source.stem().string();
  std::string segment = text::is_valid_utf8(stem) ? safe_model_segment(stem) : std::string();
  return segment.empty() ? std::string(fallback) : segment;
}

// Fails before anything is written when a split would pass the per-file limit.
Status check_split_sizes(const std::array<std::vector<std::string>, 3>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint64_t size = 0;
    // The extra byte leaves room for a line break after each row.
    for (const auto& row : rows[i]) size += row.size() + 1;
    if (size > kUploadLimitBytes) {
      return fail(fmt::format("The prepared {} artifact exceeds the local safety limit.", kSplitNames[i]));
    }
  }
  return {};
}

// Turns an exception from the conversion into a normal failure. Both builders call this after
// write_plan has succeeded, so a failure here does not undo what was written.
Result<json::Value> plan_value(const RemoteTrainingPlan& plan, std::string_view message) {
  try {
    return json::to_value(plan);
  } catch (const std::exception&) {
    return fail(std::string(message));
  }
}

}  // namespace

// Gives n * percent / 100 rounded down without forming the large product, so it cannot overflow
// for percentages up to 100. For n = 250 and 70 percent, 2 * 70 plus 50 * 70 / 100 is 140 + 35 =
// 175.
std::uint64_t percent_of(std::uint64_t n, std::uint64_t percent) {
  return n / 100 * percent + n % 100 * percent / 100;
}

// Takes the row by value so that the messages can be moved out instead of copied. An empty result
// means the row does not meet the evaluator's needs, and the caller then fails the whole
// preparation.
std::optional<json::Value::array_t> normalized_chat_sft_messages(std::string_view evaluator, json::Value row) {
  // Returns a pointer into row, or null when there is no valid messages array. It is non-const so
  // the array can be moved from, after which row must not be read again.
  auto conversation = [&]() -> json::Value::array_t* {
    if (!row.is_object()) return nullptr;
    auto it = row.find("messages");
    if (it == row.end() || !it->is_array() || !valid_chat_messages(it->get_ref<const json::Value::array_t&>())) {
      return nullptr;
    }
    return &it->get_ref<json::Value::array_t&>();
  };
  // Null covers an empty list, a last entry that is not an object, and content that is missing or
  // not a string.
  auto last_content = [](const json::Value::array_t& messages) -> const std::string* {
    if (messages.empty() || !messages.back().is_object()) return nullptr;
    auto it = messages.back().find("content");
    return it != messages.back().end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  if (evaluator == "exact_response") {
    auto* messages = conversation();
    if (!messages) return std::nullopt;
    const std::string* content = last_content(*messages);
    if (!content || text::is_blank(*content)) return std::nullopt;
    return std::move(*messages);
  }
  if (evaluator == "gsm8k_final_answer") {
    // The public form is tried first and wins when a row would satisfy both forms; the messages
    // array is only looked at after it fails.
    if (auto pub = public_gsm8k_messages(row)) return pub;
    auto* messages = conversation();
    if (!messages) return std::nullopt;
    const std::string* content = last_content(*messages);
    if (!content || !has_gsm8k_final_answer(*content)) return std::nullopt;
    return std::move(*messages);
  }
  // An evaluator name not handled above rejects each row, so the caller stops at the first one it
  // parses.
  return std::nullopt;
}

Result<json::Value> prepare_training_recipe(std::string_view source_path, std::string_view artifact_root,
                                            std::string_view expected_source_sha256, std::string_view recipe_id,
                                            double maximum_spend_usd, std::string_view model_profile,
                                            const std::optional<std::string>& requested_output_name) {
  const PortableRecipe* recipe = portable_recipe(recipe_id);
  if (!recipe) return fail(fmt::format("The detected recipe {} is not registered.", recipe_id));
  // This branch comes before the checks below because the classification builder does its own,
  // including the option check and its own start time.
  if (!recipe->chat_messages) {
    return prepare_classification_source_plan(source_path, artifact_root, expected_source_sha256, *recipe,
                                              maximum_spend_usd, model_profile, requested_output_name);
  }
  const auto started = std::chrono::steady_clock::now();
  // Options and hash format are checked before the file is read, so a bad request costs no loading
  // or hashing.
  TQ_CHECK(validate_remote_plan_options(model_profile, maximum_spend_usd));
  if (!is_lower_hex64(expected_source_sha256)) return fail("The detected source hash is invalid.");
  auto source = canonical_trimmed(source_path);
  if (!source) return fail("The detected GSM8K dataset is unavailable.");
  auto root = canonical_trimmed(artifact_root);
  if (!root) return fail("The local workload root is unavailable.");
  std::string bytes = TQ_TRY(read_detected_source(
      *source, *root, expected_source_sha256,
      {"The detected GSM8K dataset is unavailable.", "The detected GSM8K dataset could not be read locally.",
       "The detected GSM8K dataset has an unsupported size."}));
  if (!text::is_valid_utf8(bytes)) return fail("The detected GSM8K dataset must be UTF-8 JSONL.");

  std::vector<std::pair<std::string, std::string>> examples;  // (prompt hash, example line)
  std::unordered_set<std::string> seen;
  std::string_view rest = bytes;
  std::size_t number = 0;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line break: find then gives npos, the line takes everything left,
    // and rest becomes empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines are skipped before the count goes up, so row numbers in messages count filled
    // lines only. With a blank second line, the third line is reported as row 2.
    if (text::is_blank(line)) continue;
    ++number;
    auto row = json::parse(line);
    if (!row) return fail(fmt::format("GSM8K row {} is malformed.", number));
    auto messages = normalized_chat_sft_messages(recipe->evaluator, std::move(*row));
    if (!messages) {
      return fail(fmt::format("Row {} does not satisfy the {} evaluator contract.", number, recipe->evaluator));
    }
    std::string prompt_hash;
    std::string example;
    try {
      // The prompt is every message before the answer, as one compact JSON array. Each message
      // is written once; the prompt and the example line share those texts.
      std::string prompt = "[";
      example = "{\"messages\":[";
      for (std::size_t i = 0; i < messages->size(); ++i) {
        const std::string text = json::write((*messages)[i]);
        if (i > 0) example += ',';
        example += text;
        // The last message is left out of the prompt. For system, user and assistant messages the
        // prompt holds the first two and the example line holds all three, so rows that differ
        // only in their answer get the same prompt hash.
        if (i + 1 < messages->size()) {
          if (i > 0) prompt += ',';
          prompt += text;
        }
      }
      prompt += ']';
      example += "]}";
      prompt_hash = files::sha256_bytes(prompt);
    } catch (const std::exception&) {
      return fail(fmt::format("Chat SFT row {} could not be normalized.", number));
    }
    // A repeated prompt fails the preparation even when its answers agree. The classification path
    // differs: there, repeated inputs with the same label collapse into one example.
    if (!seen.insert(prompt_hash).second) {
      return fail(fmt::format("Chat SFT row {} duplicates a prompt and could leak across splits.", number));
    }
    examples.emplace_back(std::move(prompt_hash), std::move(example));
  }
  const std::uint64_t n = examples.size();
  if (n < 20) return fail("Chat SFT training needs at least 20 valid, distinct examples.");
  // The hashes are distinct at this point, so the order depends only on the prompts and not on the
  // position of rows in the file.
  std::stable_sort(examples.begin(), examples.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Both shares round down and the held-out split takes what is left. For n = 23 that is 16 train,
  // 3 validation and 4 held out; the minimum of 20 gives 14, 3 and 3.
  const std::uint64_t train = percent_of(n, 70);
  const std::uint64_t validation = percent_of(n, 15);

  PlanDraft draft;
  draft.started = started;
  draft.requested_output_name = requested_output_name;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t split = i < train ? 0 : i < train + validation ? 1 : 2;
    draft.rows[split].push_back(std::move(examples[i].second));
  }
  TQ_CHECK(check_split_sizes(draft.rows));
  draft.dataset_segment = stem_segment(*source, "gsm8k");

  // plan refers into draft, so its fields have to be set before draft is moved into write_plan and
  // must not be used afterwards.
  RemoteTrainingPlan& plan = draft.plan;
  plan.schema_version = std::string(kPlanSchema);
  plan.source_manifest_path = source->string();
  plan.source_dataset_id = draft.dataset_segment;
  plan.workload_name = fmt::format("{}-{}", safe_model_segment(recipe->use_case), draft.dataset_segment);
  plan.recipe_id = std::string(recipe->recipe_id);
  plan.task_kind = std::string(recipe->task_kind);
  plan.evaluator = std::string(recipe->evaluator);
  plan.model_profile = std::string(model_profile);
  // Names the value that rows were compared and ordered by above, the hash of the prompt.
  plan.group_field = "prompt_sha256";
  plan.epochs = 1;
  plan.lora_rank = 32;
  plan.max_context_length = 512;
  plan.maximum_spend_usd = maximum_spend_usd;
  plan.maximum_runtime_seconds = 900;
  // Read after the rows are distributed, because it depends on the held-out count. For 2,000
  // examples that count is 300 and the cap brings it to 200; for 20 examples it stays 3.
  plan.maximum_eval_examples = std::min<std::uint64_t>(draft.rows[2].size(), 200);
  plan.minimum_accuracy = 0.2;
  plan.minimum_improvement_over_base = 0.02;
  const RemoteTrainingPlan written = TQ_TRY(write_plan(*root, std::move(draft)));
  return plan_value(written, "The chat SFT training plan could not be returned.");
}

Result<json::Value> prepare_classification_source_plan(std::string_view source_path,
                                                       std::string_view artifact_root,
                                                       std::string_view expected_source_sha256,
                                                       const PortableRecipe& recipe, double maximum_spend_usd,
                                                       std::string_view model_profile,
                                                       const std::optional<std::string>& requested_output_name) {
  const auto started = std::chrono::steady_clock::now();
  TQ_CHECK(validate_remote_plan_options(model_profile, maximum_spend_usd));
  // Calls from prepare_training_recipe have already passed this test; it guards callers that come
  // here directly with a chat recipe.
  if (recipe.chat_messages) return fail("The detected recipe is not a classification recipe.");
  if (!is_lower_hex64(expected_source_sha256)) return fail("The detected source hash is invalid.");
  auto source = canonical_trimmed(source_path);
  if (!source) return fail("The detected classification dataset is unavailable.");
  auto root = canonical_trimmed(artifact_root);
  if (!root) return fail("The local workload root is unavailable.");
  std::string bytes = TQ_TRY(read_detected_source(
      *source, *root, expected_source_sha256,
      {"The detected classification dataset is unavailable.",
       "The detected classification dataset could not be read locally.",
       "The detected classification dataset has an unsupported size."}));
  // The examples and labels below are views and not copies, so parsed must stay alive and
  // unchanged until the last line has been written.
  ParsedDataset parsed = TQ_TRY(parse_owned_dataset(source->string(), std::move(bytes)));

  // What the plan keeps is counted as it is kept, after repeated inputs go: one example for each
  // distinct input (its digest, its label's number and a view of its text, which stays where the
  // parsed table holds it), the labels, and the lines written from the examples. It may hold what
  // the memory the machine has available leaves beside the table, half of it.
  const std::uint64_t available = memory_available();
  spreadsheet::HeldBytes held(reading_limits(available));
  const auto too_large = [&] {
    return fmt::format(
        "The classification rows would keep more than {} MiB in memory, half of the {} MiB this machine has available; "
        "use fewer rows or columns, or shorter text.",
        held.most() >> 20, available >> 20);
  };
  // Counts only what a string holds beyond its own object. For the output lines, the objects are
  // charged separately when the split vectors are reserved, so nothing is counted twice.
  const auto heap = [](const std::string& s) { return spreadsheet::held_size(s) - sizeof(std::string); };

  struct Example {
    Digest digest;
    std::string_view input;
    // An index into label_texts. Numbers follow first appearance in the file, so they say nothing
    // about the sorted order of labels.
    std::uint32_t label = 0;
    bool agree = true;
    std::uint8_t split = 0;
  };
  // An input's example, found by its digest; a hash map's node and bucket besides the example.
  constexpr std::uint64_t kExampleBytes = sizeof(Example) + sizeof(std::size_t) + 3 * sizeof(void*);
  // Maps to a position in examples and not to a pointer, because the vector moves its elements
  // when it grows.
  std::unordered_map<Digest, std::size_t, DigestHash> by_input;
  std::vector<Example> examples;
  std::vector<std::string_view> label_texts;
  std::unordered_map<std::string_view, std::uint32_t> label_ids;
  // Doubles as the stop signal for both row loops: the first bad row, or the memory limit, ends
  // the reading.
  std::optional<std::string> bad_row;
  // Each pair, in the order of the rows: a new input becomes an example, a repeated one only
  // checks its label.
  const auto keep = [&](const Digest& digest, std::string_view input, std::string_view label) -> bool {
    // The label gets its number even if the input turns out to be a repeat. A label seen only on
    // repeats is harmless, because the final list is built from the surviving examples and not
    // from label_texts.
    auto [at, fresh_label] = label_ids.try_emplace(label, static_cast<std::uint32_t>(label_texts.size()));
    if (fresh_label) {
      if (!held.take(kExampleBytes + label.size())) return false;
      label_texts.push_back(label);
    }
    auto [it, fresh] = by_input.try_emplace(digest, examples.size());
    if (!fresh) {
      Example& example = examples[it->second];
      // Once false, this stays false. Rows labelled A, B, A for one input leave it false although
      // the last label matches the first again.
      example.agree = example.agree && example.label == at->second;
      return true;
    }
    if (!held.take(kExampleBytes)) return false;
    examples.push_back(Example{digest, input, at->second});
    return true;
  };
  std::size_t number = 0;
  if (parsed.is_table()) {
    TableRows rows(parsed);
    for (std::size_t r = 0; r < parsed.table_rows && !bad_row; ++r) {
      number = r + 1;
      const TableRows::Row& row = rows.row(r);
      if (!row.pair) {
        bad_row = fmt::format(
            "Classification row {} needs input/target, prompt/completion, text/label, or instruction/output strings.",
            number);
      } else if (!keep(row.pair->input_digest, row.pair->input, row.pair->target)) {
        bad_row = too_large();
      }
    }
  } else {
    parsed.visit_rows([&](const json::Value& record) {
      number += 1;
      if (!record.is_object()) {
        bad_row = fmt::format("Classification row {} is not an object.", number);
        return false;
      }
      // Only string fields are offered to the pairing, so a label stored as a number counts as
      // absent.
      auto pair = classification_pair_by([&](std::string_view key) -> std::optional<std::string_view> {
        auto it = record.find(key);
        if (it == record.end() || !it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
      });
      if (!pair) {
        bad_row = fmt::format(
            "Classification row {} needs input/target, prompt/completion, text/label, or instruction/output strings.",
            number);
        return false;
      }
      if (!keep(crypto::sha256(pair->first), pair->first, pair->second)) {
        bad_row = too_large();
        return false;
      }
      return true;
    });
  }
  if (bad_row) return fail(std::move(*bad_row));
  // Swapping with an empty map gives the memory back, which clear() need not do for the buckets.
  // The stored positions would also be wrong once the next step removes examples.
  std::unordered_map<Digest, std::size_t, DigestHash>().swap(by_input);
  // An input whose rows disagree on the label cannot be graded, so it is dropped whole.
  std::erase_if(examples, [](const Example& example) { return !example.agree; });
  // Counted after conflicting inputs are gone: 25 distinct inputs of which 6 conflict leave 19,
  // which is refused.
  if (examples.size() < 20) return fail("Classification training needs at least 20 valid, distinct examples.");

  // Each label's examples together, in input-hash order, labels in byte order (raw digests sort
  // as their hex text does).
  std::sort(examples.begin(), examples.end(), [&](const Example& a, const Example& b) {
    // Compares the label texts, not their numbers, since the numbers follow file order. Digests
    // are unique among the examples, so no two compare equal.
    return a.label != b.label ? label_texts[a.label] < label_texts[b.label] : a.digest < b.digest;
  });
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first, end) of each label
  for (std::size_t first = 0; first < examples.size();) {
    std::size_t end = first + 1;
    while (end < examples.size() && examples[end].label == examples[first].label) ++end;
    // Tested before a run is added, so 512 labels pass and the 513th stops the loop.
    if (runs.size() == 512) return fail("Classification training needs between 2 and 512 labels.");
    runs.emplace_back(first, end);
    first = end;
  }
  if (runs.size() < 2) return fail("Classification training needs between 2 and 512 labels.");
  for (const auto& [first, end] : runs) {
    // Three is the smallest count that puts one example in each split, and it also keeps n - 2
    // below from dropping under 1.
    if (end - first < 3) {
      return fail(fmt::format("Label {} needs at least three examples for train, validation, and held-out evaluation.",
                              text::debug_quote(label_texts[examples[first].label])));
    }
  }

  std::vector<std::string> labels;
  std::uint64_t list_size = 0;
  for (const auto& [first, end] : runs) {
    const std::string_view label = label_texts[examples[first].label];
    labels.emplace_back(label);
    if (!held.take(spreadsheet::held_size(labels.back()))) return fail(too_large());
    // The two bytes are for the separator. The first label needs none, so the reserved size is
    // slightly generous: "a" and "bb" reserve 7 bytes for the 5 of "a, bb".
    list_size += label.size() + 2;
    const std::uint64_t n = end - first;
    // The limits leave at least one example for each later split. With n = 3 the 70 percent share
    // is 2, cut to 1, then validation gets 1 and one is held out. With n = 10 the result is 7, 1
    // and 2.
    const std::uint64_t train = std::clamp<std::uint64_t>(percent_of(n, 70), 1, n - 2);
    const std::uint64_t validation = std::min<std::uint64_t>(n - 1 - train, std::max<std::uint64_t>(1, percent_of(n, 15)));
    // Splitting inside each label's run puts each label in all three splits, where one cut over
    // the whole list could leave a rare label out of some.
    for (std::uint64_t i = 0; i < n; ++i) examples[first + i].split = i < train ? 0 : i < train + validation ? 1 : 2;
  }
  // The list, the prompt around it and that prompt escaped: each is counted as it is made.
  std::string label_list;
  label_list.reserve(list_size);
  if (!held.take(heap(label_list))) return fail(too_large());
  for (const auto& label : labels) {
    if (!label_list.empty()) label_list += ", ";
    label_list += label;
  }
  const std::string system_prompt =
      fmt::format("Classify the user's text. Reply with exactly one label from this list: {}.", label_list);
  if (!held.take(heap(system_prompt))) return fail(too_large());
  // Holds the shared start of each train and validation line, up to the point where the user's
  // text goes. The system prompt is thus escaped once and not again for every example.
  std::string system_line = R"({"messages":[{"content":)";
  json::append_string(system_line, system_prompt);
  system_line += R"(,"role":"system"},{"content":)";
  if (!held.take(heap(system_line))) return fail(too_large());
  // Mixes the labels again inside each split, as the earlier order kept them grouped. The
  // positions in runs no longer fit after this, so the label list and the split numbers have to be
  // finished first.
  std::sort(examples.begin(), examples.end(), [](const Example& a, const Example& b) {
    return a.split != b.split ? a.split < b.split : a.digest < b.digest;
  });
  PlanDraft draft;
  draft.started = started;
  draft.requested_output_name = requested_output_name;
  std::array<std::size_t, 3> in_split{};
  for (const Example& example : examples) ++in_split[example.split];
  for (std::size_t s = 0; s < 3; ++s) {
    // Pays for the string objects before they are reserved; the text of each line is charged later
    // as it is written.
    if (!held.take(in_split[s] * sizeof(std::string))) return fail(too_large());
    draft.rows[s].reserve(in_split[s]);
  }
  // The same bytes the JSON writer gives for these objects (keys in byte order), without building
  // a value tree per row.
  const auto write_line = [&](std::string& line, const Example& example) {
    const std::string_view label = label_texts[example.label];
    // Train and validation lines are full chats with the label as the assistant's reply. Held-out
    // lines carry only the pair, for example {"input":"hi","target":"x"}.
    if (example.split < 2) {
      line.append(system_line);
      json::append_string(line, example.input);
      line.append(R"(,"role":"user"},{"content":)");
      json::append_string(line, label);
      line.append(R"(,"role":"assistant"}]})");
    } else {
      line.append(R"({"input":)");
      json::append_string(line, example.input);
      line.append(R"(,"target":)");
      json::append_string(line, label);
      line.append("}");
    }
  };
  // A split past its file's limit is refused before its lines are made.
  {
    std::array<std::uint64_t, 3> split_bytes{};
    // One buffer is reused to measure the lines, so this pass never holds more than a single line
    // of output.
    std::string line;
    for (const Example& example : examples) {
      line.clear();
      write_line(line, example);
      split_bytes[example.split] += line.size() + 1;
    }
    for (std::size_t s = 0; s < 3; ++s) {
      if (split_bytes[s] > kUploadLimitBytes) {
        return fail(fmt::format("The prepared {} artifact exceeds the local safety limit.", kSplitNames[s]));
      }
    }
  }
  for (const Example& example : examples) {
    std::string line;
    // The constants cover the fixed text around the values; a held-out line has exactly 24 such
    // characters, quotes included. The last 16 are slack for the label, and a longer label or
    // escaped characters just make the string grow.
    line.reserve((example.split < 2 ? system_line.size() + 64 : 24) + example.input.size() + 16);
    write_line(line, example);
    // Charged after writing, because escaping can make the line larger than the reserve.
    if (!held.take(heap(line))) return fail(too_large());
    draft.rows[example.split].push_back(std::move(line));
  }
  // Frees the examples before the plan is written, as the finished lines now hold their own copies
  // of the text.
  std::vector<Example>().swap(examples);
  TQ_CHECK(check_split_sizes(draft.rows));
  draft.dataset_segment = stem_segment(*source, "classification");

  RemoteTrainingPlan& plan = draft.plan;
  plan.schema_version = std::string(kPlanSchema);
  plan.source_manifest_path = source->string();
  plan.source_dataset_id = draft.dataset_segment;
  plan.workload_name = fmt::format("{}-{}", safe_model_segment(recipe.use_case), draft.dataset_segment);
  plan.recipe_id = std::string(recipe.recipe_id);
  plan.task_kind = std::string(recipe.task_kind);
  plan.evaluator = std::string(recipe.evaluator);
  plan.model_profile = std::string(model_profile);
  // The list is in byte order, the same order in which the system prompt names the labels.
  plan.labels = std::move(labels);
  plan.group_field = "input_sha256";
  plan.epochs = 3;
  plan.lora_rank = 16;
  plan.max_context_length = 4096;
  plan.maximum_spend_usd = maximum_spend_usd;
  plan.maximum_runtime_seconds = 900;
  plan.maximum_eval_examples = std::min<std::uint64_t>(draft.rows[2].size(), 200);
  plan.minimum_accuracy = 0.8;
  plan.minimum_improvement_over_base = 0.02;
  // Uses the plan that write_plan returns, since draft, and with it the plan reference, has been
  // moved from.
  const RemoteTrainingPlan written = TQ_TRY(write_plan(*root, std::move(draft)));
  return plan_value(written, "The classification training plan could not be returned.");
}

}  // namespace tq::remote_training
