/*
 * Turns a dropped path into checked JSON in up to four steps: compile, inspect, prepare, preview.
 * The first three resolve their paths, run one CLI command and pass its output through a validator
 * that returns it unchanged or fails with a message. Order is kept through files in the artifact
 * root: inspection needs workload-card.json there, and preparation also needs csv-inspection.json.
 * The preview runs no command; it follows the prepared manifest to the training split and shows
 * rows only after path, size, hash and row count agree. Nothing is remembered between calls, and
 * the two commands that work in the root take its workload turn first.
 */
#include "classifiers/workload_drop.h"

#include <cmath>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "classifiers/capture_import.h"
#include "core/crypto.h"
#include "core/json/json_fields.h"
#include "core/process/process.h"
#include "core/safe_open.h"
#include "core/text.h"
#include "training/custom_compile.h"

namespace tq::workload_drop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInspectionSchema = "tarnquiver.capture_import.csv_inspection.v1";
constexpr std::string_view kDatasetSchema = "tarnquiver.capture_import.classification_dataset.v2";
constexpr std::string_view kExampleSchema = "tarnquiver.classification_example.v2";
// Upper bound for the row count a manifest may declare. It also keeps the sampling product small:
// at most 7 * 50,000 = 350,000.
constexpr std::size_t kMaxTrainRows = 50'000;
// 64 shifted left by 20 is 67,108,864 bytes, the most of a training split that is read into
// memory.
constexpr std::uintmax_t kMaxTrainSplitBytes = std::uintmax_t{64} << 20;

// The texts go by position: the CLI could not be run, it reported a failure, its output was not
// usable JSON. The first two carry one {} for the detail, the third none.
constexpr OneShotMessages kCompileMessages{
    "Could not run the Tarnquiver CLI ({}). Open Status to repair the CLI, then drop the item again.",
    "The Tarnquiver CLI could not compile this item. {}",
    "The Tarnquiver CLI returned malformed workload JSON."};
constexpr OneShotMessages kInspectMessages{
    "Could not run the Tarnquiver CLI ({}). Open Status to repair the CLI, then inspect the CSV again.",
    "The Tarnquiver CLI could not inspect this CSV. {}",
    "The Tarnquiver CLI returned malformed CSV inspection JSON."};
constexpr OneShotMessages kPrepareMessages{
    "Could not run the Tarnquiver CLI ({}). Open Status to repair the CLI, then prepare the dataset again.",
    "The Tarnquiver CLI could not prepare this dataset. {}",
    "The Tarnquiver CLI returned malformed dataset JSON."};

// The canonical form of a trimmed path, or `message` with the system's text.
Result<fs::path> canonical(std::string_view path, std::string_view message) {
  std::error_code ec;
  const std::string_view trimmed = text::trim(path);
  // A blank path is given an error code here, so it fails with the same wording as a missing file
  // and fs::canonical never sees an empty path.
  if (trimmed.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  fs::path out;
  // Resolves links and dot segments and requires the path to exist. The later comparisons of
  // paths, by == and by `inside`, depend on both sides having this form.
  if (!ec) out = fs::canonical(fs::path(std::string(trimmed)), ec);
  // The message arrives as a parameter, so its format is checked at run time: it must be a valid
  // format string with at most one {} placeholder.
  if (ec) return fail(fmt::format(fmt::runtime(message), ec.message()));
  return out;
}

// The error_code overload makes a missing or unreachable path answer false instead of throwing;
// callers then give their own message.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

using json_fields::is_text;
using json_fields::is_bool;

// A missing key and a value of another type both give false. After a true answer the caller may
// take the member by get_ref as a string.
bool is_string_member(const json::Value& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string();
}

Status check_column(const json::Value& column) {
  if (!column.is_object()) return fail("The CSV inspection returned an unknown column profile kind.");
  auto kind = column.find("profile_kind");
  const bool known = kind != column.end() && kind->is_string() &&
                     (*kind == "number" || *kind == "category" || *kind == "date" || *kind == "text");
  if (!known) return fail("The CSV inspection returned an unknown column profile kind.");
  auto bars = column.find("profile_bars");
  if (bars == column.end() || !bars->is_array()) return fail("The CSV inspection omitted a bounded column profile.");
  // Between 1 and 12 bars are accepted. An empty or longer array leaves `ok` false, and the loop
  // then stops before looking at a bar.
  bool ok = !bars->empty() && bars->size() <= 12;
  for (const auto& bar : *bars) {
    if (!ok) break;
    // The type test must stay first, since get<double> on a value that is not a number throws.
    // Both ends count: 0.0 and 1.0 pass, 1.01 does not.
    ok = bar.is_number() && std::isfinite(bar.get<double>()) && bar.get<double>() >= 0.0 && bar.get<double>() <= 1.0;
  }
  if (!ok) return fail("The CSV inspection returned an invalid bounded column profile.");
  return {};
}

// Bounds what one preview row can bring into the reply: at most 128 values, each a string of at
// most 800 characters. An empty `values` object passes.
bool valid_preview_row(const json::Value& row) {
  if (!row.is_object()) return false;
  auto number = row.find("row_number");
  auto values = row.find("values");
  if (number == row.end() || !number->is_number_unsigned()) return false;
  if (values == row.end() || !values->is_object() || values->size() > 128) return false;
  for (const auto& v : *values) {
    if (!v.is_string() || text::char_count(v.get_ref<const std::string&>()) > 800) return false;
  }
  return true;
}

// `n` counts hex digits, not bytes: a SHA-256 of 32 bytes needs 64. Upper and lower case both
// pass, so a caller that compares digests must bring them to one case.
bool hex_of_length(const json::Value& v, std::size_t n) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != n) return false;
  for (char c : s) {
    // The cast is needed because std::isxdigit is undefined for a negative char, which bytes above
    // 127 can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// `inner` lies inside `root`, compared component by component.
bool inside(const fs::path& inner, const fs::path& root) {
  // Whole components are compared, so /data/set2 is not inside /data/set, though a string prefix
  // test would say it is. Equal paths count as inside. Both must be canonical already, since ".."
  // is not resolved here.
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

Result<std::string> read_whole(const fs::path& p, std::uint64_t limit) {
  auto data = files::read_regular(p, limit);
  if (!data) return fail(data.error().cause());
  return std::move(*data);
}

// Lines end at "\n" (a "\r" before it dropped); a final "\n" starts no further line.
std::vector<std::string_view> split_lines(std::string_view data) {
  // The views point into `data`, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": a
  // blank line in the middle is kept and counts as a row.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    // An unterminated last line runs to the end of the data; `start` then becomes size + 1 and the
    // loop ends.
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = data.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Builds the reply's record for one sampled line, copying only the fields listed below.
// `row_number` counts from 1 and comes from the caller, not from the row.
Result<json::Value> preview_row(std::string_view line, std::size_t row_number) {
  auto parsed = json::parse(line);
  if (!parsed) return fail("A sampled training row is malformed.");
  const json::Value& row = *parsed;
  if (!row.is_object()) return fail("A sampled training row is malformed.");
  auto id = row.find("example_id");
  if (id == row.end() || !hex_of_length(*id, 24)) return fail("A sampled training row omitted its immutable id.");
  if (!is_text(row, "schema_version", kExampleSchema)) return fail("A sampled training row has an unsupported schema.");
  if (!is_string_member(row, "text")) return fail("A sampled training row omitted its input.");
  if (!is_string_member(row, "label")) return fail("A sampled training row omitted its target.");
  auto [text_value, truncated] = bounded_training_preview_value(row["text"].get_ref<const std::string&>(), 240);
  auto [label_value, label_cut] = bounded_training_preview_value(row["label"].get_ref<const std::string&>(), 80);
  (void)label_cut;  // a shortened label is not reported
  // Tested on the shortened values, not the raw strings, because these are what the reply carries.
  if (text_value.empty() || label_value.empty()) return fail("A sampled training row is empty after normalization.");
  json::Value out;
  out["example_id"] = *id;
  out["label"] = label_value;
  out["row_number"] = row_number;
  out["text"] = text_value;
  out["truncated"] = truncated;
  return out;
}

}  // namespace

Result<json::Value> validate_compile_result(json::Value value) {
  if (!value.is_object()) return fail("The Tarnquiver CLI returned an invalid workload result.");
  // Compiling must report that the payload was not read; the CSV inspection below demands the
  // opposite, since it profiles the rows.
  if (!is_bool(value, "local_only", true) || !is_bool(value, "payload_read", false)) {
    return fail("The workload compiler did not preserve the local metadata-only boundary.");
  }
  for (std::string_view key : {"source_name", "source_type", "workload_card_path"}) {
    if (!is_string_member(value, key)) return fail(fmt::format("The workload compiler omitted {}.", key));
  }
  return value;
}

Result<json::Value> compile(std::string_view path, const EventSink& on_event) {
  auto send = [&](std::string_view type) {
    // Calling an empty std::function throws, so a caller that wants no progress may pass one.
    if (!on_event) return;
    json::Ordered event;
    event["type"] = type;
    on_event(event);
  };
  // Sent before any check, so a refused path still produces this event. "compiling" follows only
  // once the path is accepted, and the end is told by the return value alone.
  send("validating");
  if (text::trim(path).empty()) return fail("Drop one local file or folder.");
  const fs::path source = TQ_TRY(canonical(path, "The dropped path is unavailable: {}"));
  if (!is_regular(source) && !is_dir(source)) return fail("The dropped item must be a file or folder.");
  send("compiling");
  json::Value value = TQ_TRY(run_one_shot("compile", {"--source", source.string()}, kCompileMessages));
  return validate_compile_result(std::move(value));
}

Result<json::Value> validate_csv_inspection_result(json::Value value) {
  if (!value.is_object()) return fail("The Tarnquiver CLI returned an invalid CSV inspection.");
  const json::Value& v = value;
  if (!is_text(v, "schema_version", kInspectionSchema) || !is_bool(v, "local_only", true) ||
      !is_bool(v, "payload_read", true) || !is_bool(v, "source_rows_persisted", false) ||
      !is_bool(v, "row_preview_persisted", false) ||
      !is_text(v, "persisted_data", "statistics-and-label-aggregates")) {
    return fail("The CSV inspection did not preserve its local statistics-only boundary.");
  }
  // Only presence is tested here; a caller that uses one of these members must check its type
  // itself.
  for (std::string_view key : {"source_sha256", "artifact_path", "recommended_mapping"}) {
    if (!v.contains(key)) return fail(fmt::format("The CSV inspection omitted {}.", key));
  }
  auto columns = v.find("columns");
  if (columns == v.end() || !columns->is_array()) return fail("The CSV inspection omitted its bounded column profiles.");
  // Stops at the first bad column and returns that column's message. An empty array of columns
  // passes.
  for (const auto& column : *columns) TQ_CHECK(check_column(column));
  auto preview = v.find("row_preview");
  if (preview == v.end() || !preview->is_array() || preview->size() > 2) {
    return fail("The CSV inspection omitted its bounded row preview.");
  }
  for (const auto& row : *preview) {
    if (!valid_preview_row(row)) return fail("The CSV inspection returned an invalid bounded row preview.");
  }
  return value;
}

Result<json::Value> inspect_csv(std::string_view path, std::string_view artifact_root) {
  const fs::path csv = TQ_TRY(canonical(path, "The CSV is unavailable: {}"));
  if (!is_regular(csv)) return fail("Local training inspection requires one delimited text file.");
  const fs::path root = TQ_TRY(canonical(artifact_root, "The workload artifact root is unavailable: {}"));
  if (!is_dir(root) || !is_regular(root / "workload-card.json")) {
    return fail("Inspect the CSV from its current Workload Card.");
  }
  // The tool writes csv-inspection.json into the root, which a training compile there writes
  // and reads back: one writer at a time.
  const remote_training::WorkloadTurn turn = TQ_TRY(remote_training::take_workload_turn(root.string()));
  json::Value value = TQ_TRY(run_one_shot(
      "inspect-csv", {"--source", csv.string(), "--artifact-root", root.string()}, kInspectMessages));
  return validate_csv_inspection_result(std::move(value));
}

// Serves twice: on the CLI's fresh answer and on the manifest read back from disk for the preview.
// A rule added here therefore also applies to datasets prepared earlier.
Result<json::Value> validate_classification_dataset_result(json::Value value) {
  if (!value.is_object()) return fail("The Tarnquiver CLI returned an invalid classification dataset.");
  const json::Value& v = value;
  if (!is_text(v, "schema_version", kDatasetSchema) || !is_bool(v, "local_only", true) ||
      !is_bool(v, "network_required", false) || !is_text(v, "mapping_confirmation", "caller-provided") ||
      !is_bool(v, "source_rows_persisted_as_transformed_examples", true)) {
    return fail("The classification dataset did not preserve its explicit local-only boundary.");
  }
  for (std::string_view key : {"dataset_id", "source_sha256", "mapping_sha256", "splits", "manifest_path"}) {
    if (!v.contains(key)) return fail(fmt::format("The classification dataset omitted {}.", key));
  }
  auto policy = v.find("split_policy");
  if (policy == v.end() || !policy->is_object()) return fail("The classification dataset omitted split_policy.");
  // Exact names are required, so a CLI that renames its policy or its normalization is refused
  // until these strings change with it. The rows themselves are not compared here.
  if (!is_text(*policy, "name", "deterministic-stratified-group-aware-v2") || !is_string_member(*policy, "group_key") ||
      !is_text(*policy, "group_normalization", "casefold-reference-stripping-v1") ||
      !is_bool(*policy, "no_group_overlap", true)) {
    return fail("The classification dataset did not prove a group-isolated holdout.");
  }
  return value;
}

Result<json::Value> prepare_classification(std::string_view path, std::string_view artifact_root,
                                           const std::vector<std::string>& input_columns,
                                           std::string_view label_column, std::string_view group_column) {
  const fs::path csv = TQ_TRY(canonical(path, "The CSV is unavailable: {}"));
  const fs::path root = TQ_TRY(canonical(artifact_root, "The workload artifact root is unavailable: {}"));
  // Checked before the CLI runs, so preparation cannot start in a root that has no inspection
  // record.
  if (!is_regular(csv) || !is_regular(root / "workload-card.json") || !is_regular(root / "csv-inspection.json")) {
    return fail("Prepare training data from the current inspected table.");
  }
  // Label and group are trimmed before they are checked, compared and passed on; input columns go
  // through as given.
  const std::string label(text::trim(label_column));
  const std::string group(text::trim(group_column));
  // Names go to the tool as option values: one that reads as an option, or carries control
  // characters, is refused like a missing choice.
  bool ok = !input_columns.empty() && input_columns.size() < 128 && !label.empty() && !group.empty() &&
            process::check_safe_argument(label) && process::check_safe_argument(group);
  for (const auto& column : input_columns) ok = ok && process::check_safe_argument(column);
  if (!ok) return fail("Choose one label, one leakage group, and at least one bounded input column.");
  // Compared after trimming, so "team " and "team" count as the same column and are refused.
  if (label == group) return fail("The label and leakage group must be different columns.");

  std::vector<std::string> options{"--source",       csv.string(), "--artifact-root", root.string(),
                                   "--label-column", label,        "--group-column",  group};
  // The option is repeated for each column: two input columns add four entries to the eight above.
  for (const auto& column : input_columns) {
    options.push_back("--input-column");
    options.push_back(column);
  }
  // Taken after the choices are checked, so a refused request never asks for the root's turn. It
  // is held until the function returns, which covers the CLI run.
  const remote_training::WorkloadTurn turn = TQ_TRY(remote_training::take_workload_turn(root.string()));
  json::Value value = TQ_TRY(run_one_shot("prepare-classification", options, kPrepareMessages));
  return validate_classification_dataset_result(std::move(value));
}

std::pair<std::string, bool> bounded_training_preview_value(std::string_view value, std::size_t max_chars) {
  std::string joined = text::collapse_whitespace(value);
  // The length is measured after white space is collapsed, so long runs of blanks do not cause a
  // cut. A value of exactly `max_chars` characters stays whole.
  if (text::char_count(joined) <= max_chars) return {std::move(joined), false};
  std::string cut(text::truncate_chars(joined, max_chars));
  // The mark comes on top of the limit: a text cut at 240 characters is returned with 241.
  cut += "\u2026";
  return {std::move(cut), true};
}

Result<json::Value> classification_training_examples(std::string_view manifest_path) {
  const fs::path manifest = TQ_TRY(canonical(manifest_path, "The prepared dataset is unavailable: {}"));
  if (!is_regular(manifest) || manifest.filename() != "dataset-manifest.json") {
    return fail("Choose the current prepared classification dataset.");
  }
  auto bytes = read_whole(manifest, files::kMaxRecordBytes);
  if (!bytes) return fail(fmt::format("The prepared dataset manifest could not be read: {}", bytes.error()));
  auto parsed = json::parse(*bytes);
  if (!parsed) return fail("The prepared dataset manifest is malformed.");
  const json::Value m = TQ_TRY(validate_classification_dataset_result(*parsed));

  if (!is_string_member(m, "manifest_path")) return fail("The prepared dataset omitted its manifest path.");
  const fs::path recorded = TQ_TRY(canonical(m["manifest_path"].get_ref<const std::string&>(),
                                             "The recorded dataset manifest is unavailable: {}"));
  // A manifest copied to another folder still names its first place, so the copy is refused here,
  // or just above if that place is gone.
  if (recorded != manifest) return fail("The prepared dataset manifest path does not match the selected dataset.");

  if (!is_string_member(m, "artifact_root")) return fail("The prepared dataset omitted its artifact root.");
  const fs::path root = TQ_TRY(
      canonical(m["artifact_root"].get_ref<const std::string&>(), "The prepared dataset root is unavailable: {}"));
  // The manifest must lie directly in the root: with root /d, /d/dataset-manifest.json passes and
  // /d/x/dataset-manifest.json does not.
  if (manifest.parent_path() != root) {
    return fail("The prepared dataset manifest is outside its immutable artifact root.");
  }

  const auto& splits = m["splits"];
  if (!splits.is_object() || !splits.contains("train")) return fail("The prepared dataset omitted its training split.");
  const auto& train = splits["train"];
  auto id = m.find("dataset_id");
  // The validator above has already required dataset_id, so `id` points at a member and only its
  // type and content are left to check.
  if (!id->is_string() || text::is_blank(id->get_ref<const std::string&>())) {
    return fail("The prepared dataset omitted its immutable id.");
  }
  if (!train.is_object() || !is_string_member(train, "path")) {
    return fail("The prepared dataset omitted the training split path.");
  }
  const fs::path split =
      TQ_TRY(canonical(train["path"].get_ref<const std::string&>(), "The training split is unavailable: {}"));
  // The split may lie in a subfolder of the root, but its resolved name must be train.jsonl.
  if (!is_regular(split) || !inside(split, root) || split.filename() != "train.jsonl") {
    return fail("The training split is outside the prepared dataset.");
  }
  auto count = train.find("row_count");
  // The lower bound of 1 matters further down: it keeps `k` from being zero where the sampling
  // divides by it.
  if (count == train.end() || !count->is_number_unsigned() || count->get<std::uint64_t>() < 1 ||
      count->get<std::uint64_t>() > kMaxTrainRows) {
    return fail("The training split has an invalid bounded row count.");
  }
  const std::size_t row_count = count->get<std::uint64_t>();
  auto hash = train.find("sha256");
  if (hash == train.end() || !hex_of_length(*hash, 64)) return fail("The training split omitted its immutable hash.");

  // Read directly rather than through `read_whole`, which keeps only the error text; the fault
  // kind is needed to tell an oversized split from other failures.
  auto data = files::read_regular(split, kMaxTrainSplitBytes);
  if (!data && data.error().fault == files::OpenFault::too_large)
    return fail("The training split exceeds the bounded preview limit.");
  if (!data) return fail(fmt::format("The training split could not be read: {}", data.error().cause()));
  // Hashes the same bytes in memory that are split and shown below, so the file is not read a
  // second time between check and preview.
  const std::string actual = crypto::sha256_hex(*data);
  std::string expected = hash->get<std::string>();
  // The manifest's digest may be written in either case, so it is lowered before the comparison.
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (actual != expected) return fail("The training split changed after preparation.");
  if (!text::is_valid_utf8(*data)) return fail("The training split is not valid UTF-8 JSONL.");
  const auto lines = split_lines(*data);
  // Equality also keeps `lines[index]` in range, because the indexes below are worked out from
  // `row_count`.
  if (lines.size() != row_count) return fail("The training split row count does not match its immutable manifest.");

  const std::size_t k = std::min<std::size_t>(row_count, 8);
  json::Value examples = json::Value::array();
  for (std::size_t i = 0; i < k; ++i) {
    // Spreads the samples evenly from the first row on. With 100 rows, k is 8 and the indexes are
    // 0, 12, 25, 37, 50, 62, 75 and 87; with 5 rows, k is 5 and each row is taken once.
    const std::size_t index = i * row_count / k;
    // One bad sampled row fails the whole preview; rows that are not sampled are counted but not
    // parsed.
    examples.push_back(TQ_TRY(preview_row(lines[index], index + 1)));
  }
  json::Value reply;
  reply["dataset_id"] = *id;
  reply["examples"] = std::move(examples);
  reply["local_only"] = true;
  reply["row_count"] = row_count;
  reply["split"] = "train";
  // The digest computed here, not the manifest's text, so it is what the previewed bytes hash to.
  reply["verified_split_sha256"] = actual;
  return reply;
}

}  // namespace tq::workload_drop
