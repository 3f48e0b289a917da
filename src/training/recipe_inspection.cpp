/*
 * Judges which training recipe the rows of a dropped dataset file fit. The file is read once,
 * hashed and parsed, and the parsed dataset is then looked at in three ways: field profiles from a
 * sample of rows, up to two preview rows, and counts of the row shapes found. The matching step
 * turns those counts into shares of the total and takes the first branch whose threshold is met,
 * so it must run after the counts are stored. Tables and JSON records go through separate code for
 * previews and counts, and a rule changed in one usually needs the same change in the other.
 */
#include "training/recipe_inspection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json/json_fields.h"
#include "core/safe_open.h"
#include "workbook/spreadsheet.h"
#include "core/text.h"
#include "core/crypto.h"
#include "training/recipes.h"
#include "training/table_rows.h"

namespace tq::remote_training {

namespace {

namespace fs = std::filesystem;

// 32 MiB. The user message in read_dropped_file states this limit in words, so the two change
// together.
constexpr std::uint64_t kMaxFileBytes = 33'554'432;
constexpr std::size_t kPreviewRows = 2;
constexpr std::size_t kProfiledFields = 8;
// Field profiles are built from at most this many rows, which bounds their cost on long datasets.
// The counts used for recipe matching do not use this sample.
constexpr std::size_t kProfileSample = 4'096;
constexpr std::size_t kBins = 8;
constexpr std::size_t kCategoryBars = 8;

using json_fields::member;

// Texts looked up by view, without a string made for each look.
struct TextHash {
  using is_transparent = void;
  // A view and a string of the same characters hash alike by the standard, which lets find and
  // contains take a view directly when the container also uses std::equal_to<>.
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The pointer refers into the object and holds only while that object lives unchanged. An absent
// key and a value that is not a string both give null.
const std::string* string_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::optional<double> parse_float(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12.5" parses, while "12.5kg" leaves characters over and
  // gives none. A leading plus is removed first because from_chars does not accept one. Texts such
  // as "inf" do parse, so field_profiles filters out values that are not finite.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Reads the whole file at the canonical path once, from one descriptor, so that what is
// checked, hashed and parsed are the same bytes.
struct DroppedFile {
  std::string path;
  std::string bytes;
};

Result<DroppedFile> read_dropped_file(std::string_view path_text) {
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(std::string(text::trim(path_text))), ec);
  if (ec) return fail("The dropped training dataset is unavailable.");
  constexpr std::string_view kSizeMessage = "Dataset detection supports files between 1 byte and 32 MB.";
  auto bytes = files::read_regular(canonical, kMaxFileBytes);
  if (!bytes) {
    switch (bytes.error().fault) {
      case files::OpenFault::missing:
        return fail("The dropped training dataset is unavailable.");
      case files::OpenFault::not_regular:
        return fail("Choose one structured dataset for task detection.");
      case files::OpenFault::too_large:
        return fail(std::string(kSizeMessage));
      default:
        // Its metadata was there to read: a file we may not open is one we could not read.
        return fail("The dropped training dataset could not be read locally.");
    }
  }
  // An empty file shares the message for oversized ones, since that message names both ends of the
  // range.
  if (bytes->empty()) return fail(std::string(kSizeMessage));
  return DroppedFile{canonical.string(), std::move(*bytes)};
}

void supported_recipe_match(std::string_view recipe_id, std::string confidence, std::string reason,
                            TrainingRecipeInspection& out) {
  // The id must be a registered one, because the record found is dereferenced without a null test.
  // The callers pass fixed ids.
  const PortableRecipe* recipe = portable_recipe(recipe_id);
  out.detected_use_case = std::string(recipe->use_case);
  out.recipe_id = std::string(recipe->recipe_id);
  out.task_kind = std::string(recipe->task_kind);
  out.method = std::string(recipe->method);
  out.evaluator = std::string(recipe->evaluator);
  out.confidence = std::move(confidence);
  out.reasons = {std::move(reason)};
  out.ready = true;
}

// Clears the recipe id and evaluator, so a caller that wants an evaluator on an unsupported match
// must set it afterwards, as match_recipe does for GSM8K reports.
void unsupported_match(std::string use_case, std::string task_kind, std::string method,
                       std::string confidence, std::string reason, TrainingRecipeInspection& out) {
  out.detected_use_case = std::move(use_case);
  out.recipe_id.reset();
  out.task_kind = std::move(task_kind);
  out.method = std::move(method);
  out.evaluator.reset();
  out.confidence = std::move(confidence);
  out.reasons = {std::move(reason)};
  out.ready = false;
}

// A table's number came from a workbook cell, which holds no "59.0": it reads as the sheet shows it.
std::string member_text(const json::Value& value, bool table) {
  if (value.is_string()) return value.get<std::string>();
  if (table && value.is_number_float()) return spreadsheet::plain_number(value.get<double>());
  return json::write(value);
}

}  // namespace

// Both bounds are inclusive: 0.95 is high, 0.94 and 0.8 are medium, 0.79 is low. In match_recipe a
// low result can come only from the tool and multimodal branches, which accept shares from 0.5.
std::string confidence_for_ratio(double ratio) {
  if (ratio >= 0.95) return "high";
  if (ratio >= 0.8) return "medium";
  return "low";
}

// Gives the text by which values are told apart. Null and blank strings count as no value, strings
// lose their outer whitespace, and the boolean true gives the same text as the string "true", so
// the two count as one distinct value.
std::optional<std::string> profile_scalar(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_string()) {
    std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return json::write(value);
}

std::vector<double> normalized_profile_bars(const std::vector<std::uint64_t>& counts) {
  std::uint64_t largest = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  // With no counts, or only zeros, there is nothing to scale by, so one full bar is returned
  // instead of dividing by zero. Otherwise the largest count becomes 1: 4, 2 and 1 give 1, 0.5 and
  // 0.25.
  if (largest == 0) return {1.0};
  std::vector<double> bars;
  for (std::uint64_t c : counts) bars.push_back(static_cast<double>(c) / static_cast<double>(largest));
  return bars;
}

std::vector<double> binned_profile_bars(const std::vector<double>& values) {
  // fmin and fmax ignore a NaN operand, so starting from NaN lets the first real value become both
  // bounds. If there is none, the bounds stay NaN and the finite test below catches it.
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();
  for (double v : values) {
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  // A range narrower than 2^-52 is treated as a single value, which also keeps the division below
  // away from zero.
  if (values.empty() || !std::isfinite(lo) || !std::isfinite(hi) || hi - lo < 0x1p-52) return {1.0};
  std::vector<std::uint64_t> counts(kBins, 0);
  for (double v : values) {
    // The clamp also turns a NaN share into 0, so the cast to an unsigned bin receives a number
    // from 0 to 8. A NaN can arise when hi - lo overflows to infinity.
    double share = std::fmin(std::fmax((v - lo) / (hi - lo), 0.0), 1.0);
    auto bin = static_cast<std::size_t>(std::floor(share * kBins));
    // The largest value has share 1 and would land in bin 8, so it is folded into bin 7. For 0, 5
    // and 10 the bins are 0, 4 and 7.
    counts[std::min(bin, kBins - 1)]++;
  }
  return normalized_profile_bars(counts);
}

namespace {

// One sampled value of a field as the profile counts it: its distinct key (the digest of its
// scalar text, so that the count holds no text), its length in characters and its number.
struct ProfiledValue {
  Digest key{};
  double length = 0;
  std::optional<double> number;
};

ProfiledValue profiled(std::string_view scalar, std::optional<double> number) {
  return {crypto::sha256(scalar), static_cast<double>(text::char_count(scalar)), number};
}

// A field's scalar read from a record, or none.
std::optional<ProfiledValue> record_value(const json::Value& value) {
  auto scalar = profile_scalar(value);
  if (!scalar) return std::nullopt;
  // Strings that read as numbers get one too, so a column of numerals held as text can still be
  // profiled as numeric. Booleans get none.
  std::optional<double> number;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = parse_float(text::trim(value.get_ref<const std::string&>()));
  }
  return profiled(*scalar, number);
}

// The same from a table's cell as it is held: a text trimmed in place.
std::optional<ProfiledValue> table_value(const ParsedDataset& dataset, std::size_t row, std::size_t col,
                                         const PackedTable::CellView& cell) {
  // Gives the same result as record_value would for a string, since both trim before taking the
  // digest, length and number. Other cell kinds are turned into a JSON value first.
  if (cell.tag == PackedTable::Tag::Text || cell.tag == PackedTable::Tag::Shared) {
    const std::string_view trimmed = text::trim(cell.text);
    if (trimmed.empty()) return std::nullopt;
    return profiled(trimmed, parse_float(trimmed));
  }
  return record_value(dataset.table_value(row, col));
}

}  // namespace

std::vector<TrainingRecipeFieldProfile> field_profiles(const ParsedDataset& dataset) {
  const std::size_t n = dataset.row_count();
  // The sample is spread evenly and includes the first and last rows. For 10,000 rows, index 1
  // takes row 9,999 / 4,095 = 2 and index 4,095 takes row 9,999. When the dataset has no more rows
  // than the limit, each row is taken once.
  const std::size_t m = std::min(n, kProfileSample);
  std::vector<std::size_t> sample;
  for (std::size_t u = 0; u < m; ++u) {
    // One sampled record takes the first; dividing by m - 1 would divide by zero.
    sample.push_back(m == 1 ? 0 : u * (n - 1) / (m - 1));
  }
  const std::size_t fields = std::min(dataset.field_names.size(), kProfiledFields);
  // Each sampled row's values of the profiled fields. A table's text that the table stores once is
  // profiled once, and a row the sheet repeats is the row before it again.
  std::vector<std::vector<std::optional<ProfiledValue>>> values(fields);
  if (dataset.is_table()) {
    // One map per field, from the table's id for a stored text to its profiled value, so that a
    // text repeated down a column is trimmed, hashed and parsed once.
    std::vector<std::unordered_map<std::uint64_t, std::optional<ProfiledValue>>> stored(fields);
    std::uint64_t last_key = PackedTable::kNotStored;
    std::size_t taken = 0;
    for (std::size_t index : sample) {
      ++taken;
      const std::uint64_t key = dataset.table_row_key(index);
      // The sampled row repeats the previous one, so each field's last entry is copied and no cell
      // is visited. Every field grows by one here, which keeps them as long as the count taken.
      if (key == last_key && dataset.packed.rows()) {
        for (auto& field : values) field.push_back(field.back());
        continue;
      }
      last_key = key;
      dataset.each_table_cell(index, [&](std::size_t col, const PackedTable::CellView& cell) {
        if (col >= fields) return;
        if (cell.stored == PackedTable::kNotStored) {
          values[col].push_back(table_value(dataset, index, col, cell));
          return;
        }
        auto [at, fresh] = stored[col].try_emplace(cell.stored);
        // A blank text is remembered as an empty optional, so it is `fresh`, and not the stored
        // value, that tells whether the text was met before.
        if (fresh) at->second = table_value(dataset, index, col, cell);
        values[col].push_back(at->second);
      });
      // Fields for which this row gave no cell are padded with an empty value. Without this the
      // fields would drift apart and a repeated row could copy an entry from the wrong row.
      for (auto& field : values) field.resize(taken);
    }
  } else {
    for (std::size_t f = 0; f < fields; ++f) {
      json::Value scratch;
      for (std::size_t index : sample) {
        const json::Value* value = dataset.field(index, dataset.field_names[f], scratch);
        values[f].push_back(value ? record_value(*value) : std::nullopt);
      }
    }
  }
  std::vector<TrainingRecipeFieldProfile> out;
  for (std::size_t f = 0; f < fields; ++f) {
    std::unordered_map<Digest, std::uint64_t, DigestHash> distinct;
    std::vector<double> lengths;
    std::vector<double> numbers;
    std::uint64_t scalars = 0;
    for (const auto& value : values[f]) {
      if (!value) continue;
      ++scalars;
      lengths.push_back(value->length);
      // A value that is not finite still counts as a scalar but not as a number, so it lowers the
      // numeric share and never reaches the bins.
      if (value->number && std::isfinite(*value->number)) numbers.push_back(*value->number);
      distinct[value->key]++;
    }
    TrainingRecipeFieldProfile profile;
    profile.name = dataset.field_names[f];
    // Counted within the sample, so it cannot exceed 4,096 however long the dataset is.
    profile.unique_count = distinct.size();
    const double d = static_cast<double>(scalars);
    const double e = static_cast<double>(numbers.size());
    const double u = static_cast<double>(distinct.size());
    // This case must come first, because the ratios below divide by the number of scalars.
    if (scalars == 0) {
      profile.profile_kind = "text";
      profile.profile_bars = {1.0};
    } else if (e / d >= 0.9) {
      profile.profile_kind = "number";
      profile.profile_bars = binned_profile_bars(numbers);
    } else if (distinct.size() > 32 && u / d > 0.05) {
      profile.profile_kind = "text";
      profile.profile_bars = binned_profile_bars(lengths);
    } else {
      std::vector<std::uint64_t> counts;
      for (const auto& [text, count] : distinct) counts.push_back(count);
      // The map has no useful order, so the counts are sorted before the cut, which leaves the
      // eight largest. unique_count still covers the categories that get no bar.
      std::sort(counts.begin(), counts.end(), std::greater<>());
      counts.resize(std::min(counts.size(), kCategoryBars));
      profile.profile_kind = "category";
      profile.profile_bars = normalized_profile_bars(counts);
    }
    out.push_back(std::move(profile));
  }
  return out;
}

namespace {

std::vector<TrainingRecipeRowPreview> record_previews(const ParsedDataset& dataset) {
  std::vector<TrainingRecipeRowPreview> out;
  std::unordered_set<std::string> shown_targets;
  std::size_t row = 0;
  dataset.visit_rows([&](const json::Value& record) {
    // Counts each visited row, including those skipped below, because shown_text needs the row's
    // index in the dataset and not its place among the previews.
    const std::size_t index = row++;
    if (out.size() >= kPreviewRows) return false;
    if (!record.is_object()) return true;
    TrainingRecipeRowPreview preview;
    if (auto pair = classification_pair(record)) {
      // A target is previewed once, so two classification previews show different labels. The
      // search goes on past repeats, and a dataset whose rows all carry one label yields a single
      // preview.
      if (shown_targets.contains(pair->second)) return true;
      shown_targets.insert(pair->second);
      preview.input = bounded_preview_text(pair->first);
      preview.target = bounded_preview_text(pair->second);
    } else if (auto messages = public_gsm8k_messages(record)) {
      preview.input = bounded_preview_text(messages->front()["content"].get<std::string>());
      preview.target = bounded_preview_text(messages->back()["content"].get<std::string>());
    } else if (const json::Value* messages = member(record, "messages"); messages && messages->is_array()) {
      const auto& list = messages->get_ref<const json::Value::array_t&>();
      std::string input;
      // Searches from the end for the latest user message and stops there even if its content is
      // not a string. The input then stays empty and the row is passed over below.
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const std::string* role = string_member(*it, "role");
        if (role && *role == "user") {
          if (const std::string* content = string_member(*it, "content")) input = *content;
          break;
        }
      }
      preview.input = bounded_preview_text(input);
      if (!list.empty()) {
        const std::string* role = string_member(list.back(), "role");
        const std::string* content = string_member(list.back(), "content");
        // A target is taken only when the conversation ends with an assistant message whose
        // content is plain text.
        if (role && *role == "assistant" && content) preview.target = bounded_preview_text(*content);
      }
    } else {
      // The first four fields in the file's order: a table's as its columns stand; a JSON
      // record's keys come sorted, as the reader keeps them.
      const bool table = dataset.table_rows > 0;
      std::string joined;
      std::size_t shown = 0;
      const auto add = [&](std::string_view key, std::string_view text) {
        if (!joined.empty()) joined += " \u00b7 ";
        joined += fmt::format("{}: {}", key, text);
      };
      if (table) {
        // A workbook's cell as the sheet shows it (a date, a percent) where its reader says so.
        for (std::size_t col = 0; col < dataset.field_names.size() && shown < 4; ++col) {
          const std::string& name = dataset.field_names[col];
          if (const json::Value* value = member(record, name)) {
            const std::string* as_shown = dataset.shown_text(index, col);
            add(name, as_shown ? *as_shown : member_text(*value, table));
            ++shown;
          }
        }
      } else {
        for (const auto& [key, value] : record.items()) {
          // The count is compared before it is raised, so values 0 to 3 let four fields through
          // and the fifth key ends the loop.
          if (shown++ == 4) break;
          add(key, member_text(value, table));
        }
      }
      preview.input = bounded_preview_text(joined);
    }
    // A row without preview text does not use up one of the two places.
    if (preview.input.empty()) return true;
    out.push_back(std::move(preview));
    return true;
  });
  return out;
}

// A table's previews by the same rules, read from its cells as they are held: a row whose pair's
// target was shown costs no copy of its texts. (A table's cell is never a list of messages.)
std::vector<TrainingRecipeRowPreview> table_previews(const ParsedDataset& dataset) {
  std::vector<TrainingRecipeRowPreview> out;
  std::unordered_set<std::string, TextHash, std::equal_to<>> shown_targets;
  TableRows rows(dataset);
  for (std::size_t r = 0; r < dataset.table_rows && out.size() < kPreviewRows; ++r) {
    const TableRows::Row& row = rows.row(r);
    TrainingRecipeRowPreview preview;
    if (row.pair) {
      // Continues with the next row, so a repeated target costs a lookup but no preview place, as
      // in record_previews.
      if (shown_targets.contains(row.pair->target)) continue;
      shown_targets.emplace(row.pair->target);
      preview.input = bounded_preview_text(row.pair->input);
      preview.target = bounded_preview_text(row.pair->target);
    } else if (row.gsm8k) {
      preview.input = bounded_preview_text(row.question);
      preview.target = bounded_preview_text(row.answer);
    } else {
      // The first four fields in the table's order, a workbook's cell as the sheet shows it (a
      // date, a percent) where its reader says so.
      std::string joined;
      for (std::size_t col = 0; col < dataset.field_names.size() && col < 4; ++col) {
        if (!joined.empty()) joined += " \u00b7 ";
        const std::string* as_shown = dataset.shown_text(r, col);
        joined += fmt::format("{}: {}", dataset.field_names[col],
                              as_shown ? *as_shown : member_text(dataset.table_value(r, col), true));
      }
      preview.input = bounded_preview_text(joined);
    }
    if (preview.input.empty()) continue;
    out.push_back(std::move(preview));
  }
  return out;
}

// The classification pairs' counts: each input kept as its digest, each distinct target once.
class PairCounts {
 public:
  // Expects equal inputs to arrive with equal digests. For the rows (A, spam), (A, spam), (A, ham)
  // it counts three classification rows, two duplicates and one conflict, because each later row
  // is compared with the first target seen for A.
  void add(const Digest& input, std::string_view target, TrainingRecipeEvidence& e) {
    ++e.classification_rows;
    auto at = targets_.find(target);
    // The id is the map's size before the insertion, so distinct targets are numbered 0, 1, 2 in
    // order of first sight. Conflicts can then be found by comparing integers instead of texts.
    if (at == targets_.end()) at = targets_.emplace(std::string(target), static_cast<std::uint32_t>(targets_.size())).first;
    // The first target stored for an input stays.
    auto [it, inserted] = first_target_.try_emplace(input, at->second);
    if (!inserted) {
      ++e.duplicate_input_rows;
      if (it->second != at->second) ++e.conflicting_target_rows;
    }
  }
  std::uint64_t distinct_targets() const { return targets_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> targets_;
  // From an input's digest to the id of its first target. Keeping digests means the input texts
  // need not be held while the rows are counted.
  std::unordered_map<Digest, std::uint32_t, DigestHash> first_target_;
};

TrainingRecipeEvidence table_evidence(const ParsedDataset& dataset) {
  TrainingRecipeEvidence e;
  PairCounts pairs;
  TableRows rows(dataset);
  for (std::size_t r = 0; r < dataset.table_rows; ++r) {
    ++e.total_rows;
    const TableRows::Row& row = rows.row(r);
    // The tests are independent, so one row can raise several counters. The order of branches in
    // match_recipe settles which shape wins.
    if (row.pair) pairs.add(row.pair->input_digest, row.pair->target, e);
    if (rows.preference()) ++e.preference_rows;
    if (row.gsm8k) {
      ++e.gsm8k_rows;
      ++e.gsm8k_public_rows;
    }
  }
  e.unique_target_count = pairs.distinct_targets();
  return e;
}

TrainingRecipeEvidence record_evidence(const ParsedDataset& dataset) {
  TrainingRecipeEvidence e;
  PairCounts pairs;
  dataset.visit_rows([&](const json::Value& record) {
    ++e.total_rows;
    if (!record.is_object()) {
      // The row stays in total_rows, so malformed records lower every share that match_recipe
      // computes.
      ++e.invalid_rows;
      return true;
    }
    // The lookup hands out views into the record, which stay good for the digest and count made
    // right after it.
    auto pair = classification_pair_by([&](std::string_view key) -> std::optional<std::string_view> {
      if (const std::string* text = string_member(record, key)) return std::string_view(*text);
      return std::nullopt;
    });
    if (pair) pairs.add(crypto::sha256(pair->first), pair->second, e);
    // Only the presence of the keys is tested; the values under them are not examined.
    if ((record.contains("chosen") && record.contains("rejected")) ||
        (record.contains("preferred") && record.contains("non_preferred"))) {
      ++e.preference_rows;
    }
    if (public_gsm8k_messages(record)) {
      ++e.gsm8k_rows;
      ++e.gsm8k_public_rows;
    } else if (const json::Value* messages = member(record, "messages"); messages && messages->is_array()) {
      const auto& list = messages->get_ref<const json::Value::array_t&>();
      if (valid_chat_messages(list)) {
        ++e.chat_rows;
        if (std::any_of(list.begin(), list.end(), message_has_tool_content)) ++e.tool_trace_rows;
        if (std::any_of(list.begin(), list.end(), message_has_multimodal_content)) ++e.multimodal_rows;
        if (const std::string* content = string_member(list.back(), "content");
            content && has_gsm8k_final_answer(*content)) {
          // A chat row with such an answer raises gsm8k_rows besides chat_rows but not
          // gsm8k_public_rows, which is kept for the question and answer form.
          ++e.gsm8k_rows;
        }
      } else {
        // Reached only when a messages list exists and fails validation. A record with no messages
        // list is not counted as invalid here.
        ++e.invalid_rows;
      }
    }
    return true;
  });
  e.unique_target_count = pairs.distinct_targets();
  return e;
}

}  // namespace

std::vector<TrainingRecipeRowPreview> row_previews(const ParsedDataset& dataset) {
  return dataset.is_table() ? table_previews(dataset) : record_previews(dataset);
}

TrainingRecipeEvidence recipe_evidence(const ParsedDataset& dataset) {
  return dataset.is_table() ? table_evidence(dataset) : record_evidence(dataset);
}

Status match_recipe(const ParsedDataset& dataset, TrainingRecipeInspection& out) {
  // A reference to the counts already stored in the result, so the caller must fill out.evidence
  // before this call.
  const TrainingRecipeEvidence& e = out.evidence;
  if (dataset.artifact_kind == "benchmark_report" && dataset.benchmark) {
    const BenchmarkReportSummary& report = *dataset.benchmark;
    std::string lower = report.dataset_name;
    // The cast matters because tolower is undefined for negative values, which bytes outside ASCII
    // can be when char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool gsm8k = lower.find("gsm8k") != std::string::npos;
    unsupported_match(gsm8k ? "grade_school_math_reasoning" : "model_evaluation", "evaluation_report",
                      "evaluation_only", "high",
                      fmt::format("This is a {} benchmark report for {} evaluated example(s), not a file "
                                  "of training examples.",
                                  report.dataset_name, report.evaluated_examples),
                      out);
    // Has to follow unsupported_match, which resets the evaluator.
    if (gsm8k) out.evaluator = "gsm8k_final_answer";
  } else {
    if (e.total_rows == 0) return fail("The dropped dataset has no records.");
    const double total = static_cast<double>(e.total_rows);
    auto share = [&](std::uint64_t count) { return static_cast<double>(count) / total; };
    // The branch order decides between overlapping shapes. Rows with tool or multimodal content,
    // and GSM8K chats, are also chat rows, so the chat test comes last. If all of 100 rows are
    // chats and 60 hold tool content, the result is tool use with low confidence, not a chat
    // recipe.
    if (share(e.gsm8k_rows) >= 0.8) {
      supported_recipe_match("gsm8k_chat_sft_v1", confidence_for_ratio(share(e.gsm8k_rows)),
                             "Most rows are either public GSM8K `question`/`answer` examples or chat "
                             "examples whose final assistant answer contains a GSM8K-style `####` "
                             "numeric result.",
                             out);
    } else if (share(e.preference_rows) >= 0.8) {
      unsupported_match("preference_optimization", "preference_pairs", "dpo",
                        confidence_for_ratio(share(e.preference_rows)),
                        "Most rows contain chosen and rejected responses.", out);
    } else if (share(e.tool_trace_rows) >= 0.5) {
      unsupported_match("agentic_tool_use", "tool_trajectory", "sft_or_rl",
                        confidence_for_ratio(share(e.tool_trace_rows)),
                        "The chat examples contain tool calls or tool-role results.", out);
    } else if (share(e.multimodal_rows) >= 0.5) {
      unsupported_match("vision_language", "multimodal_chat_sft", "sft",
                        confidence_for_ratio(share(e.multimodal_rows)),
                        "The chat examples contain structured multimodal content.", out);
    } else if (share(e.classification_rows) >= 0.8) {
      supported_recipe_match("text_classification_exact_label_v1",
                             confidence_for_ratio(share(e.classification_rows)),
                             "Most rows contain string input and target fields.", out);
    } else if (share(e.chat_rows) >= 0.8) {
      supported_recipe_match("chat_sft_exact_response_v1", confidence_for_ratio(share(e.chat_rows)),
                             "Most rows use OpenAI-compatible chat messages ending in an assistant "
                             "response, so the deterministic exact-response evaluator can score "
                             "held-out replies.",
                             out);
    } else {
      unsupported_match("unknown", "unknown", "unknown", "low",
                        "The rows do not consistently match a supported training recipe.", out);
    }
  }
  out.warnings.clear();
  if (e.invalid_rows > 0) {
    out.warnings.push_back(
        fmt::format("{} row(s) were malformed or had invalid chat messages.", e.invalid_rows));
  }
  if (e.duplicate_input_rows > 0) {
    out.warnings.push_back(fmt::format(
        "{} repeated input row(s) will be grouped before splitting; {} conflicting target row(s) "
        "will be excluded.",
        e.duplicate_input_rows, e.conflicting_target_rows));
  }
  // A benchmark report is never ready either, so it is tested first to get its own warning instead
  // of the one about drafting a parser.
  if (dataset.artifact_kind == "benchmark_report") {
    out.warnings.push_back("This report contains evaluation evidence but no source examples for training.");
  } else if (!out.ready) {
    out.warnings.push_back(
        "Tarnquiver is analyzing the task and drafting the parser, verifier, and environment before "
        "training.");
  }
  return {};
}

Result<json::Value> inspect_training_recipe(std::string_view path) {
  const auto start = std::chrono::steady_clock::now();
  DroppedFile file = TQ_TRY(read_dropped_file(path));
  // The hash must be taken before the next line, which moves the bytes into the parser.
  std::string sha256 = files::sha256_bytes(file.bytes);
  ParsedDataset dataset = TQ_TRY(parse_owned_dataset(file.path, std::move(file.bytes)));

  TrainingRecipeInspection out;
  out.schema_version = "tarnquiver.remote_training.recipe_inspection.v1";
  out.source_path = file.path;
  out.source_sha256 = std::move(sha256);
  out.source_format = dataset.source_format;
  out.artifact_kind = dataset.artifact_kind;
  out.field_profiles = field_profiles(dataset);
  out.row_preview = row_previews(dataset);
  out.benchmark = dataset.benchmark;
  out.evidence = recipe_evidence(dataset);
  TQ_CHECK(match_recipe(dataset, out));
  // Moved out only now, because the profiles and previews above read the names from the dataset.
  out.field_names = std::move(dataset.field_names);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // The count is held at zero or above before the cast, since a negative value would become a huge
  // unsigned one.
  out.inspection_duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  try {
    return json::to_value(out);
  } catch (const std::exception&) {
    return fail("The training recipe inspection could not be returned.");
  }
}

}  // namespace tq::remote_training
