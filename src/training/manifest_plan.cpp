/*
 * Turns a prepared classification dataset into a remote training plan, trusting nothing the
 * manifest says about its files until it has been checked against them. The manifest is read and
 * validated first, then its artifact root is resolved, and then each of the three splits is read,
 * hashed and parsed. The groups of the splits are compared pairwise before any row is encoded. The
 * encoded rows and the plan's settings travel together in one draft, which goes to write_plan as
 * the last step, so a failed check leaves no plan written.
 */
#include "training/manifest_plan.h"

#include <array>
#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "core/files.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "training/plan.h"

namespace tq::remote_training {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxManifestBytes = 1'048'576;
constexpr std::string_view kManifestSchema = "tarnquiver.capture_import.classification_dataset.v2";
constexpr std::string_view kExampleSchema = "tarnquiver.classification_example.v2";

// Only lower-case digits pass: the digest is later compared as plain text, where a difference in
// case would count as a changed file.
bool is_hex64(std::string_view s) {
  return s.size() == 64 &&
         s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// True when `path` lies below `root`, component by component.
bool is_below(const fs::path& root, const fs::path& path) {
  // Comparing components and not characters keeps /data/set2 from counting as below /data/set.
  // Nothing is resolved here, so both paths must already be canonical; a remaining ".." or link
  // would defeat the comparison.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  // Equal paths give false, since the root does not lie below itself.
  return p != path.end();
}

// What later steps need from a split that passed: its rows in file order, and its distinct group
// ids for the overlap check.
struct VerifiedSplit {
  std::vector<ClassificationExample> rows;
  std::unordered_set<std::string> groups;
};

// The digest, the UTF-8 check and the parse all work on the one buffer read here, so the rows
// returned are those the digest covers. Reading the file a second time for the parse would lose
// that.
Result<VerifiedSplit> verify_split(const DatasetSplit& split, const fs::path& root,
                                   const std::vector<std::string>& labels) {
  if (split.row_count == 0 || !is_hex64(split.sha256)) {
    return fail("A prepared dataset split has invalid immutable evidence.");
  }
  std::error_code ec;
  // Links are resolved before the containment test, so a link inside the root that points outside
  // it is refused.
  fs::path path = fs::canonical(split.path, ec);
  if (ec) return fail("A prepared dataset split is unavailable.");
  if (!is_below(root, path)) return fail("A prepared dataset split escaped its private artifact root.");
  // The canonical path has no links left: one that appears now is refused, not followed.
  auto bytes = files::read_regular(path, kUploadLimitBytes, files::FinalLink::refuse);
  if (!bytes) {
    switch (bytes.error().fault) {
      case files::OpenFault::missing:
      case files::OpenFault::link:
      case files::OpenFault::denied:
        return fail("A prepared dataset split is unavailable.");
      case files::OpenFault::not_regular:
      case files::OpenFault::too_large:
        return fail("A prepared dataset split has an unsupported size.");
      default:
        return fail(fmt::format("A prepared dataset split could not be read: {}", bytes.error().cause()));
    }
  }
  if (bytes->empty()) return fail("A prepared dataset split has an unsupported size.");
  if (files::sha256_bytes(*bytes) != split.sha256) {
    return fail("A prepared dataset split changed after local preparation.");
  }
  if (!text::is_valid_utf8(*bytes)) return fail("A prepared dataset split is not UTF-8 JSONL.");

  VerifiedSplit out;
  std::string_view text = *bytes;
  std::size_t number = 0;
  // Stepping past each newline means a final one adds no empty row: for "a\n" the next start is 2,
  // which equals the size and ends the loop.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) continue;
    // Counts rows that are not blank, so after a blank line the number in a message is lower than
    // the line's place in the file.
    ++number;
    auto example = json::read<ClassificationExample>(line);
    if (!example) return fail(fmt::format("Prepared split row {} is malformed.", number));
    // The label must equal one of the manifest's labels exactly; another case or an extra space
    // fails the row.
    if (example->schema_version != kExampleSchema || text::is_blank(example->example_id) ||
        text::is_blank(example->group_id) || text::is_blank(example->text) ||
        std::find(labels.begin(), labels.end(), example->label) == labels.end()) {
      return fail(fmt::format("Prepared split row {} does not match the verified classification schema.",
                              number));
    }
    // The group id is copied before the next line moves the example away.
    out.groups.insert(example->group_id);
    out.rows.push_back(std::move(*example));
  }
  if (out.rows.size() != split.row_count) {
    return fail("A prepared dataset split row count changed after preparation.");
  }
  return out;
}

}  // namespace

// Checks the manifest's own claims without opening a split. It runs before the artifact root is
// used, and its path comparison holds only if the caller passes a canonical path.
Status validate_manifest(const DatasetManifest& manifest, const fs::path& selected) {
  if (manifest.schema_version != kManifestSchema || !manifest.local_only || manifest.network_required ||
      manifest.mapping_confirmation != "caller-provided") {
    return fail("Prepare a fresh local-only classification dataset before remote training.");
  }
  std::error_code ec;
  fs::path declared = fs::canonical(manifest.manifest_path, ec);
  if (ec) return fail("The dataset's declared manifest path is unavailable.");
  // A manifest copied to another place still names its old path, so the copy is refused here.
  if (declared != selected) return fail("The dataset manifest path does not match the selected file.");
  // Between 2 and 512 labels are accepted, each not blank and at most 160 characters long, counted
  // as characters and not bytes.
  bool labels_ok = manifest.labels.size() >= 2 && manifest.labels.size() <= 512;
  for (const auto& label : manifest.labels) {
    labels_ok = labels_ok && !text::is_blank(label) && text::char_count(label) <= 160;
  }
  if (!is_hex64(manifest.source_sha256) || !is_hex64(manifest.mapping_sha256) ||
      manifest.dataset_id.empty() || manifest.dataset_id.size() > 128 || !labels_ok) {
    return fail("The dataset manifest has invalid immutable metadata or labels.");
  }
  const SplitPolicy& policy = manifest.split_policy;
  if (policy.name != "deterministic-stratified-group-aware-v2" || !policy.no_group_overlap ||
      policy.group_normalization != "casefold-reference-stripping-v1" ||
      text::is_blank(manifest.mapping.group_column)) {
    return fail("Remote training requires the verified group-aware split policy.");
  }
  return {};
}

Result<json::Value> prepare_remote_plan(std::string_view manifest_path, std::string_view model_profile,
                                        const std::optional<std::string>& requested_output_name,
                                        double maximum_spend_usd) {
  // Taken before any check, so that the start time in the draft covers the verification as well.
  const auto started = std::chrono::steady_clock::now();
  TQ_CHECK(validate_remote_plan_options(model_profile, maximum_spend_usd));

  std::error_code ec;
  const fs::path selected = fs::canonical(fs::path(std::string(text::trim(manifest_path))), ec);
  if (ec) return fail(fmt::format("The prepared dataset is unavailable: {}", ec.message()));
  auto bytes = files::read_regular(selected, kMaxManifestBytes);
  // A missing or unreadable-by-permission file and one that is too large get their own messages;
  // the last of the three tests catches every other fault.
  if (!bytes && (bytes.error().missing() || bytes.error().fault == files::OpenFault::denied))
    return fail(fmt::format("The prepared dataset is unavailable: {}", bytes.error().cause()));
  if (!bytes && bytes.error().fault == files::OpenFault::too_large)
    return fail("The prepared dataset manifest is unexpectedly large.");
  if (!bytes) return fail(fmt::format("The prepared dataset could not be read: {}", bytes.error().cause()));
  auto read = json::read<DatasetManifest>(*bytes);
  if (!read) return fail("The prepared dataset manifest is malformed.");
  const DatasetManifest& manifest = *read;
  TQ_CHECK(validate_manifest(manifest, selected));

  const fs::path root = fs::canonical(manifest.artifact_root, ec);
  if (ec) return fail("The prepared dataset artifact root is unavailable.");
  // The plan is written below the artifact root the manifest names; a manifest that names
  // a root it does not live in could place plans anywhere.
  if (!is_below(root, selected)) return fail("The prepared dataset manifest lies outside its artifact root.");

  // The index ties these names, the split pointers, the verified splits and the draft's rows
  // together, so the order must stay the same in all of them. The manifest's dev split becomes
  // validation and its holdout becomes heldout.
  constexpr std::array<std::string_view, 3> kRoles = {"train", "validation", "heldout"};
  const std::array<const DatasetSplit*, 3> splits = {&manifest.splits.train, &manifest.splits.dev,
                                                     &manifest.splits.holdout};
  std::array<VerifiedSplit, 3> verified;
  for (std::size_t i = 0; i < 3; ++i) verified[i] = TQ_TRY(verify_split(*splits[i], root, manifest.labels));
  constexpr std::array<std::pair<std::size_t, std::size_t>, 3> kPairs = {{{0, 1}, {0, 2}, {1, 2}}};
  for (auto [a, b] : kPairs) {
    // Group ids are compared as they stand in the rows. One shared id is enough to stop, since
    // related examples on both sides would make an evaluation look better than it is.
    for (const auto& group : verified[a].groups) {
      if (verified[b].groups.contains(group)) {
        return fail(fmt::format("The prepared dataset has leakage-group overlap between {} and {}.",
                                kRoles[a], kRoles[b]));
      }
    }
  }

  std::string label_list;
  for (const auto& label : manifest.labels) {
    if (!label_list.empty()) label_list += ", ";
    label_list += label;
  }
  const std::string system_prompt =
      fmt::format("Classify the user's text. Reply with exactly one label from this list: {}.", label_list);
  PlanDraft draft;
  draft.started = started;
  draft.requested_output_name = requested_output_name;
  draft.dataset_segment = safe_model_segment(manifest.dataset_id);
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t size = 0;
    // Train and validation rows (index 0 and 1) become chat messages that end with the label as
    // the assistant's reply. Held-out rows keep input and target apart, without the system prompt.
    for (const auto& example : verified[i].rows) {
      std::string line;
      try {
        json::Value row =
            i < 2 ? json::Value{{"messages", json::Value::array({
                                                 json::Value{{"content", system_prompt}, {"role", "system"}},
                                                 json::Value{{"content", example.text}, {"role", "user"}},
                                                 json::Value{{"content", example.label}, {"role", "assistant"}},
                                             })}}
                  : json::Value{{"input", example.text}, {"target", example.label}};
        line = json::write(row);
      } catch (const std::exception&) {
        return fail("A remote training row could not be encoded.");
      }
      // The extra byte stands for the newline after each row. The length is read before the next
      // line moves the text away.
      size += line.size() + 1;
      draft.rows[i].push_back(std::move(line));
    }
    // The splits met this limit when read, but the encoded form can be larger: a system prompt of
    // 100 bytes adds 1,000,000 bytes over 10,000 rows.
    if (size > kUploadLimitBytes) {
      return fail(fmt::format("The prepared {} artifact is larger than the remote training upload limit.",
                              kRoles[i]));
    }
  }

  // A reference into the draft, so these assignments fill the draft itself. It must not be used
  // once the draft has been moved into write_plan.
  RemoteTrainingPlan& plan = draft.plan;
  plan.schema_version = std::string(kPlanSchema);
  plan.source_manifest_path = selected.string();
  plan.source_dataset_id = manifest.dataset_id;
  plan.workload_name = fmt::format("classification-{}", safe_model_segment(manifest.dataset_id));
  plan.recipe_id = std::string(kClassificationRecipe);
  plan.task_kind = "text_classification";
  plan.evaluator = "exact_label";
  plan.model_profile = std::string(model_profile);
  plan.labels = manifest.labels;
  plan.group_field = manifest.mapping.group_column;
  // The training settings and thresholds from here on are fixed for this recipe, except for the
  // spending limit, which comes from the caller.
  plan.epochs = 3;
  plan.lora_rank = 16;
  plan.max_context_length = 4096;
  plan.maximum_spend_usd = maximum_spend_usd;
  plan.maximum_runtime_seconds = 7200;
  plan.maximum_eval_examples = 200;
  plan.minimum_accuracy = 0.8;
  plan.minimum_improvement_over_base = 0.02;
  RemoteTrainingPlan written = TQ_TRY(write_plan(root, std::move(draft)));
  try {
    return json::to_value(written);
  } catch (const std::exception&) {
    return fail("The remote training plan could not be returned.");
  }
}

}  // namespace tq::remote_training
