/*
 * Lists and updates local classifier runs through the command-line tool and checks its answer
 * before returning it. Arguments are tested first, then the one-shot runner starts the tool, and
 * each returned summary goes through the same chain: common fields, then either model and
 * evaluation or failure, and last the identity block. The identity check reads fields the earlier
 * checks have proved present, so this order must stay. Both operations then compare the answer
 * with the request: its archive state, and for an update also the manifest path. One bad summary
 * fails the whole call.
 */
#include "classifiers/classifier_registry.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "classifiers/capture_import.h"
#include "classifiers/classification_run.h"
#include "core/json/json_fields.h"
#include "core/text.h"

namespace tq::workload_drop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSummarySchema = "tarnquiver.local_classifier.registry.v1";
constexpr std::string_view kIdentitySchema = "tarnquiver.model_identity.v1";
// These limits count bytes, not characters; the display name has a further limit in characters.
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxStamp = 128;

// The order is part of the result: a hash modulo the size picks the entry, so moving, adding or
// removing one changes the tint expected for existing ids.
constexpr std::array<IdentityTint, 6> kPalette{{
    {"mint", 158, 219, 211},
    {"cyan", 103, 232, 249},
    {"violet", 167, 139, 250},
    {"amber", 242, 179, 76},
    {"clay", 217, 119, 87},
    {"rose", 244, 114, 182},
}};

constexpr OneShotMessages kListMessages{
    "Could not read the local classifier registry ({}). Open Status to repair the CLI.",
    "The Tarnquiver CLI could not read local classifiers. {}",
    "The Tarnquiver CLI returned malformed classifier registry JSON."};
constexpr OneShotMessages kUpdateMessages{
    "Could not update the local classifier registry ({}). Open Status to repair the CLI.",
    "The Tarnquiver CLI could not update this classifier. {}",
    "The Tarnquiver CLI returned malformed classifier registry JSON."};

using json_fields::member;
using json_fields::is_text;
using json_fields::is_bool;

// A missing key is not enough. The key must be there and hold null, so a summary has to say
// outright that a part does not apply.
bool present_null(const json::Value& obj, std::string_view key) {
  const auto* v = member(obj, key);
  return v && v->is_null();
}

// A string of 1 to `max` bytes.
bool bounded_text(const json::Value* v, std::size_t max) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty() &&
         v->get_ref<const std::string&>().size() <= max;
}

// The type is tested before the value is read, so -1 and 2.0 are refused rather than converted.
// Both ends are included; with 0 and UINT64_MAX only the type matters.
bool unsigned_in(const json::Value* v, std::uint64_t low, std::uint64_t high) {
  return v && is_unsigned_integer(*v) && v->get<std::uint64_t>() >= low && v->get<std::uint64_t>() <= high;
}

bool finite_number(const json::Value* v) { return v && v->is_number() && std::isfinite(v->get<double>()); }

// Code points of valid UTF-8 (JSON strings always are).
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    // The lead byte gives the length and the first bits, and each following byte adds six. For
    // "é", bytes C3 A9: 0xC3 & 0x1F is 3, then (3 << 6) | 0x29 is 0xE9.
    const auto b = static_cast<unsigned char>(s[i]);
    const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The bound on i + k keeps a sequence cut off at the end from reading past the string.
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// DEL (0x7F) counts as a control character; a space does not.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

Status check_repeat_validation(const json::Value& summary) {
  const auto* rv = member(summary, "repeat_validation");
  // Repeat validation is optional: absent and null both pass. Once given it must be whole, with a
  // count of 1 to 1000, a stamp, a known status and an artifact path.
  if (!rv || rv->is_null()) return {};
  const bool ok = rv->is_object() && unsigned_in(member(*rv, "count"), 1, 1000) &&
                  bounded_text(member(*rv, "latest_at"), kMaxStamp) &&
                  (is_text(*rv, "latest_status", "drift_detected") || is_text(*rv, "latest_status", "reproduced")) &&
                  bounded_text(member(*rv, "latest_artifact_path"), kMaxText);
  if (!ok) return fail("The local classifier registry returned invalid repeat-validation evidence.");
  return {};
}

// Besides judging the evidence, this proves that model is an object with a boolean available,
// which the identity check later reads without testing.
Status check_completed(const json::Value& summary) {
  const auto* model = member(summary, "model");
  if (!model || !model->is_object()) return fail("The completed classifier omitted its local model.");
  const auto* available = member(*model, "available");
  // At least two labels are needed. A size of 0 passes here, and available may be false, as a
  // completed run can have lost its files.
  const bool model_ok = bounded_text(member(*model, "requested_id"), kMaxText) &&
                        bounded_text(member(*model, "resolved_id"), kMaxText) &&
                        bounded_text(member(*model, "path"), kMaxText) &&
                        unsigned_in(member(*model, "size_bytes"), 0, UINT64_MAX) &&
                        unsigned_in(member(*model, "label_count"), 2, 100000) && available && available->is_boolean();
  if (!model_ok) return fail("The completed classifier returned invalid model evidence.");

  const auto* evaluation = member(summary, "evaluation");
  if (!evaluation || !evaluation->is_object()) return fail("The completed classifier omitted its evaluation.");
  const auto* rows = member(*evaluation, "row_count");
  // Settled here because the row count is the upper limit for failure_count below: with 200 rows,
  // 200 failures pass and 201 do not.
  if (!unsigned_in(rows, 1, UINT64_MAX)) return fail("The completed classifier returned an invalid holdout size.");
  for (std::string_view key : {"accuracy", "macro_f1"}) {
    const auto* v = member(*evaluation, key);
    if (!finite_number(v) || v->get<double>() < 0 || v->get<double>() > 1) {
      return fail(fmt::format("The completed classifier returned an invalid {}.", key));
    }
  }
  const auto* latency = member(*evaluation, "latency_ms_p50");
  // The summary must also carry failure as null, so a run cannot claim to be completed and failed
  // at once.
  const bool evidence_ok =
      finite_number(latency) && latency->get<double>() >= 0 &&
      unsigned_in(member(*evaluation, "failure_count"), 0, rows->get<std::uint64_t>()) &&
      (is_text(*evaluation, "verdict", "promising") || is_text(*evaluation, "verdict", "improved_not_ready") ||
       is_text(*evaluation, "verdict", "not_better")) &&
      present_null(summary, "failure");
  if (!evidence_ok) return fail("The completed classifier returned invalid evaluation evidence.");
  return {};
}

// "As in" a field of the summary's model: both absent, or both present and equal.
bool as_in(const json::Value& identity_part, std::string_view key, const json::Value& model, std::string_view model_key) {
  // The two keys are given separately because the blocks name the same value differently, such as
  // resolved_base_model_id and resolved_id.
  const auto* mine = member(identity_part, key);
  const auto* theirs = member(model, model_key);
  if (!mine || !theirs) return !mine && !theirs;
  return same_json(*mine, *theirs);
}

std::string css_of(const IdentityTint& tint) {
  // The channels are separated by spaces: mint gives "rgb(158 219 211)".
  return fmt::format("rgb({} {} {})", tint.red, tint.green, tint.blue);
}

Result<fs::path> canonical_manifest(std::string_view path) {
  std::error_code ec;
  const std::string_view trimmed = text::trim(path);
  fs::path p;
  // An empty path is given the error of a missing file, so both end in the same sentence.
  // Otherwise canonical resolves links and relative parts, and needs the file to exist.
  if (trimmed.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else p = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail(fmt::format("The local classifier run is unavailable: {}", ec.message()));
  return p;
}

}  // namespace

bool same_json(const json::Value& a, const json::Value& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  // An integer and a floating-point number are never equal here, so 1 and 1.0 differ. Arrays and
  // objects are walked by hand so that this also holds inside them, where the final == would apply
  // its own rule for numbers.
  if (a.is_number() && b.is_number() && a_float != b_float) return false;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Key order does not matter. As the sizes are equal, finding each key of a in b is enough, and
    // no second pass is needed.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// An FNV-1a hash over UTF-16 code units, not bytes, picks the palette entry. The wrap at 32 bits
// is part of the hash, so a wider type would change the tints. For the id "a" the hash is
// 3826002220, which modulo 6 is 4: clay.
IdentityTint expected_model_identity_tint(std::string_view model_id) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::uint32_t unit) { h = (h ^ unit) * 16777619u; };
  for (char32_t cp : code_points(model_id)) {
    // A code point above U+FFFF is mixed in as a surrogate pair, in two steps: U+1F600 gives v =
    // 0xF600, then 0xD83D and 0xDE00.
    if (cp > 0xFFFF) {
      const char32_t v = cp - 0x10000;
      mix(0xD800 + (v >> 10));
      mix(0xDC00 + (v & 0x3FF));
    } else {
      mix(cp);
    }
  }
  return kPalette[h % kPalette.size()];
}

// Needs a summary whose model_id, run_id and display_name are strings and, for a completed run, a
// model that has passed check_completed; they are read here without tests.
// validate_classification_run_summary calls this last, after proving them.
Status validate_classifier_identity(const json::Value& summary, std::string_view run_status) {
  const auto* identity = member(summary, "identity");
  if (!identity || !identity->is_object()) return fail("The local classifier registry omitted canonical identity.");
  const auto& model_id = summary["model_id"].get_ref<const std::string&>();
  const auto& run_id = summary["run_id"].get_ref<const std::string&>();
  // The model id must also follow from the run id: run "r1" has to carry "classifier.r1".
  if (!is_text(*identity, "schema_version", kIdentitySchema) || !is_text(*identity, "kind", "classifier") ||
      !is_text(*identity, "id", model_id) ||
      !is_text(*identity, "display_name", summary["display_name"].get_ref<const std::string&>()) ||
      model_id != "classifier." + run_id) {
    return fail("The local classifier registry returned inconsistent canonical identity.");
  }

  const auto* tint = member(*identity, "tint");
  if (!tint || !tint->is_object()) return fail("The local classifier identity omitted its tint.");
  // The tint is worked out anew from the model id, and the palette id, the channels and the css
  // text must each agree with it. A tint from another palette entry is refused even when its three
  // forms match each other.
  const IdentityTint want = expected_model_identity_tint(model_id);
  const auto* rgb = member(*tint, "rgb");
  bool rgb_ok = rgb && rgb->is_array() && rgb->size() == 3;
  if (rgb_ok) {
    const std::uint32_t channels[] = {want.red, want.green, want.blue};
    for (std::size_t i = 0; i < 3; ++i) {
      rgb_ok = rgb_ok && is_unsigned_integer((*rgb)[i]) && (*rgb)[i].get<std::uint64_t>() == channels[i];
    }
  }
  if (!is_text(*tint, "palette_id", want.palette_id) || !rgb_ok || !is_text(*tint, "css", css_of(want))) {
    return fail("The local classifier identity returned a non-canonical tint.");
  }

  const auto* lineage = member(*identity, "lineage");
  if (!lineage || !lineage->is_object()) return fail("The local classifier identity omitted lineage.");
  if (!is_text(*lineage, "training_run_id", run_id)) {
    return fail("The local classifier identity returned inconsistent lineage.");
  }
  const auto* artifact = member(*identity, "artifact");
  if (!artifact || !artifact->is_object()) return fail("The local classifier identity omitted artifact evidence.");
  const auto* certification = member(*identity, "certification");
  if (!certification || !certification->is_object()) return fail("The local classifier identity omitted certification.");
  if (!is_bool(*certification, "local_only", true)) {
    return fail("The local classifier identity returned non-local certification.");
  }

  // The identity repeats facts from the summary's model, and the two copies must agree. The
  // certification status follows availability: "evaluated" while the files are there,
  // "files_unavailable" otherwise. An evaluation stamp is needed in both cases.
  if (run_status == "completed") {
    const auto& model = summary["model"];
    const bool available = model["available"].get<bool>();
    const bool ok = as_in(*lineage, "requested_base_model_id", model, "requested_id") &&
                    as_in(*lineage, "resolved_base_model_id", model, "resolved_id") &&
                    as_in(*artifact, "path", model, "path") && as_in(*artifact, "size_bytes", model, "size_bytes") &&
                    is_bool(*artifact, "available", available) &&
                    is_text(*certification, "status", available ? "evaluated" : "files_unavailable") &&
                    bounded_text(member(*certification, "evaluated_at"), kMaxStamp);
    if (!ok) return fail("The local classifier identity returned contradictory completion evidence.");
    return {};
  }
  // A failed or cancelled run has no model to point at, so these keys must be present as null.
  // Leaving one out fails just as a value does.
  const bool ok = present_null(*lineage, "requested_base_model_id") &&
                  present_null(*lineage, "resolved_base_model_id") && present_null(*artifact, "path") &&
                  present_null(*artifact, "size_bytes") && is_bool(*artifact, "available", false) &&
                  is_text(*certification, "status", "terminal") && present_null(*certification, "evaluated_at");
  if (!ok) return fail("The terminal classifier identity returned contradictory evidence.");
  return {};
}

Status validate_classification_run_summary(const json::Value& summary) {
  const auto* status = member(summary, "run_status");
  const bool status_ok = status && status->is_string() &&
                         (*status == "completed" || *status == "cancelled" || *status == "failed");
  if (!is_text(summary, "schema_version", kSummarySchema) || !is_text(summary, "kind", "classifier") ||
      !is_bool(summary, "local_only", true) || !status_ok) {
    return fail("The local classifier registry returned an invalid run summary.");
  }
  for (std::string_view key : {"model_id", "run_id", "display_name", "generated_at", "updated_at", "manifest_path"}) {
    const auto* v = member(summary, key);
    if (!v || !v->is_string()) return fail(fmt::format("The local classifier registry omitted {}.", key));
    const auto& s = v->get_ref<const std::string&>();
    // Blank text is refused, but the value is not trimmed for the size test: the byte limit
    // applies to it as it stands.
    if (text::trim(s).empty() || s.size() > kMaxText) {
      return fail(fmt::format("The local classifier registry returned an invalid {}.", key));
    }
  }
  // Counted in characters, so a name of 80 two-byte letters passes at 160 bytes.
  if (text::char_count(summary["display_name"].get_ref<const std::string&>()) > 80) {
    return fail("The local classifier registry returned an invalid display name.");
  }
  // Absent and null both mean an active run, and a string means an archived one. Listing and
  // updating read the archive state by the same rule.
  if (const auto* archived = member(summary, "archived_at"); archived && !archived->is_null() && !archived->is_string()) {
    return fail("The local classifier registry returned invalid archive state.");
  }
  TQ_CHECK(check_repeat_validation(summary));

  const std::string& run_status = status->get_ref<const std::string&>();
  // The two outcomes mirror each other: a completed run needs model and evaluation with failure
  // null, a terminal one needs a failure with a code and the other two null.
  if (run_status == "completed") {
    TQ_CHECK(check_completed(summary));
  } else {
    const auto* failure = member(summary, "failure");
    const bool ok = present_null(summary, "model") && present_null(summary, "evaluation") && failure &&
                    failure->is_object() && bounded_text(member(*failure, "code"), kMaxText);
    if (!ok) return fail("The terminal classifier returned contradictory evidence.");
  }
  return validate_classifier_identity(summary, run_status);
}

Result<json::Value> list_classification_runs(bool archived, std::uint32_t limit, std::chrono::milliseconds deadline) {
  // Refused before the tool is started, so a limit of 0 costs no child process.
  if (limit < 1 || limit > kMaxRegistryLimit) return fail("Local classifier run limit must be between 1 and 1,000.");
  std::vector<std::string> options{"--limit", std::to_string(limit)};
  if (archived) options.emplace_back("--archived");
  json::Value runs = TQ_TRY(run_one_shot("list-classification-runs", options, kListMessages, deadline));
  if (!runs.is_array()) return fail("The local classifier registry returned malformed JSON.");
  if (runs.size() > kMaxRegistryLimit) return fail("The local classifier registry exceeded its bounded result limit.");
  for (const auto& summary : runs) {
    TQ_CHECK(validate_classification_run_summary(summary));
    const auto* at = member(summary, "archived_at");
    // A single archived run in the active list, or the reverse, fails the whole list.
    if ((at && at->is_string()) != archived) return fail("The local classifier registry mixed active and archived runs.");
  }
  return runs;
}

// The tool is started only after the path, the request and the name have passed. The checks after
// it test the answer and do not undo what the tool did, so an error from them does not mean the
// registry is unchanged.
Result<json::Value> update_classification_run(std::string_view run_manifest_path,
                                              const std::optional<std::string>& display_name,
                                              std::optional<bool> archived, std::chrono::milliseconds deadline) {
  const fs::path manifest = TQ_TRY(canonical_manifest(run_manifest_path));
  std::error_code ec;
  // The name is tested on the resolved path: a link with another name passes if it leads to a
  // run-manifest.json, and a link of that name to another file does not.
  if (!fs::is_regular_file(manifest, ec) || manifest.filename() != "run-manifest.json") {
    return fail("Choose a local classifier run manifest.");
  }
  if (!display_name && !archived) return fail("Choose a new name, archive state, or both.");
  std::optional<std::string> name;
  if (display_name) {
    // Trimmed before it is counted, and the trimmed form is what the tool receives. A name of
    // spaces alone therefore fails as empty.
    name = std::string(text::trim(*display_name));
    const auto points = code_points(*name);
    bool ok = !points.empty() && points.size() <= 80;
    for (char32_t c : points) ok = ok && !is_control(c);
    if (!ok) return fail("Classifier display name must contain 1 to 80 printable characters.");
  }

  std::vector<std::string> options{"--run-manifest", manifest.string()};
  if (name) {
    options.emplace_back("--name");
    options.push_back(*name);
  }
  // Three cases: true archives, false restores, and no value passes neither flag.
  if (archived) options.emplace_back(*archived ? "--archive" : "--restore");
  json::Value summary = TQ_TRY(run_one_shot("classification-run", options, kUpdateMessages, deadline));
  TQ_CHECK(validate_classification_run_summary(summary));

  // Resolved the same way as the input path, so two spellings of one file compare equal.
  const fs::path returned = fs::canonical(fs::path(summary["manifest_path"].get<std::string>()), ec);
  if (ec) return fail("The local classifier registry returned an unavailable run.");
  if (returned != manifest) return fail("The local classifier registry updated a different run.");
  if (archived) {
    // Tested only when a change of state was asked for; a plain rename accepts either state.
    const auto* at = member(summary, "archived_at");
    if ((at && at->is_string()) != *archived) return fail("The local classifier registry returned the wrong archive state.");
  }
  return summary;
}

}  // namespace tq::workload_drop
