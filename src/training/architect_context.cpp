/*
 * Reduces a dataset to at most about 8000 characters of text and turns a model's free-form reply
 * into JSON that can be checked and summarised. The file extension picks the route: plain text is
 * excerpted by lines, while large JSON and workbooks are parsed into sample rows, and the results
 * that may be too long pass through one final bound. On the reply side, extraction yields a JSON
 * value even for prose, and the check and the note both accept a value that is not an object.
 * Nothing here keeps state between calls.
 */
#include "training/architect_context.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "training/dataset_parse.h"

namespace tq::remote_training {

namespace {

// Counted in characters, not bytes. The three slices in bounded_text_dataset_context (4000 + 2000
// + 2000) add up to this limit; its section markers come on top, so change them together.
constexpr std::size_t kContextChars = 8000;
constexpr std::size_t kSampleTextChars = 600;
constexpr std::size_t kNoteChars = 800;

std::string lower_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return s;
}

// The characters [from, from + count) of a valid UTF-8 text.
std::string_view char_slice(std::string_view text, std::size_t from, std::size_t count) {
  // The byte length of the first `from` characters is the offset of the slice, so a cut never
  // lands inside a multi-byte character.
  std::string_view rest = text.substr(text::truncate_chars(text, from).size());
  return text::truncate_chars(rest, count);
}

// Shared by the workbook route, where n may be 0 and the rows stay empty, and by large JSON files
// that have rows.
Result<std::string> summary_context(const ParsedDataset& parsed) {
  json::Value rows = json::Value::array();
  const std::size_t n = parsed.row_count();
  const std::size_t k = std::min<std::size_t>(3, n);
  for (std::size_t i = 0; i < k; ++i) {
    // Spreads the picks from the first row to the last: 10 rows give 0, 4 and 9, and 2 rows give 0
    // and 1. The k == 1 case avoids dividing by zero.
    const std::size_t at = k == 1 ? 0 : i * (n - 1) / (k - 1);
    rows.push_back(compact_dataset_sample(parsed.row(at), 0));
  }
  try {
    json::Value summary{{"field_names", parsed.field_names},
                        {"representative_rows", std::move(rows)},
                        {"row_count", n},
                        {"source_format", parsed.source_format}};
    return bounded_text_dataset_context(json::write_pretty(summary));
  } catch (const std::exception&) {
    return fail("The workbook sample could not be encoded for Tarnquiver.");
  }
}

// Numbers and booleans count as present, even 0 and false; a draft that is not an object lacks
// every key.
bool is_missing(const json::Value& draft, std::string_view key) {
  if (!draft.is_object()) return true;
  auto it = draft.find(key);
  if (it == draft.end() || it->is_null()) return true;
  if (it->is_string()) return text::is_blank(it->get_ref<const std::string&>());
  if (it->is_array() || it->is_object()) return it->empty();
  return false;
}

}  // namespace

Result<std::string> vesk_dataset_context(std::string_view path_text, std::string_view bytes) {
  const std::filesystem::path path{std::string(path_text)};
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // An extension that is not UTF-8 becomes empty, which is in kText, so such a file is handled as
  // plain text.
  ext = text::is_valid_utf8(ext) ? lower_ascii(ext) : std::string();
  static constexpr std::array<std::string_view, 5> kText = {"", "csv", "tsv", "tab", "txt"};
  static constexpr std::array<std::string_view, 3> kJson = {"json", "jsonl", "ndjson"};
  static constexpr std::array<std::string_view, 5> kBook = {"xls", "xlsx", "xlsb", "xlsm", "ods"};
  auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), ext) != list.end(); };

  if (in(kText)) {
    if (!text::is_valid_utf8(bytes)) return fail("The dropped text dataset must be UTF-8 for Tarnquiver analysis.");
    if (text::char_count(bytes) <= kContextChars) return std::string(bytes);
    std::vector<std::string_view> lines;
    for (std::string_view rest = bytes;;) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // The carriage return goes only where a line feed followed it; an unterminated last line
      // keeps its own.
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
      // A final line feed ends the last line; it does not start an empty one.
      if (rest.empty()) break;
    }
    const std::size_t l = lines.size();
    // First, middle and last line, in ascending order so that unique() drops repeats: 5 lines give
    // 0, 2, 4; 2 lines give 0, 1; 1 line gives 0. The loop above pushes at least one line, so l -
    // 1 cannot wrap.
    std::vector<std::size_t> picks = {0, (l - 1) / 2, l - 1};
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    std::string joined;
    for (std::size_t at : picks) {
      if (!joined.empty()) joined += '\n';
      joined += lines[at];
    }
    // Three picked lines can still be very long, hence the second bound.
    return bounded_text_dataset_context(joined);
  }
  if (in(kJson)) {
    if (!text::is_valid_utf8(bytes)) return fail("The dropped JSON dataset must be UTF-8 for Tarnquiver analysis.");
    if (text::char_count(bytes) <= kContextChars) return std::string(bytes);
    const ParsedDataset parsed = TQ_TRY(parse_structured_dataset(path_text, bytes));
    // Without rows there is nothing to sample, so the prompt gets an excerpt of the raw text
    // instead.
    if (parsed.row_count() == 0) return bounded_text_dataset_context(bytes);
    return summary_context(parsed);
  }
  if (in(kBook)) {
    const ParsedDataset parsed = TQ_TRY(parse_structured_dataset(path_text, bytes));
    return summary_context(parsed);
  }
  return fail("Tarnquiver dataset analysis supports CSV, TSV, JSON, JSONL, and Excel/OpenDocument workbooks.");
}

json::Value compact_dataset_sample(const json::Value& value, std::uint64_t depth) {
  // Called with depth 0 for a row, this keeps structure for three levels; anything deeper becomes
  // its JSON text, cut to 600 characters and so not necessarily parseable. A value that cannot be
  // encoded becomes an empty string.
  if (depth >= 3) {
    std::string compact;
    try {
      compact = json::write(value);
    } catch (const std::exception&) {
    }
    return std::string(text::truncate_chars(compact, kSampleTextChars));
  }
  if (value.is_string()) return std::string(text::truncate_chars(value.get_ref<const std::string&>(), kSampleTextChars));
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (std::size_t i = 0; i < value.size() && i < 6; ++i) out.push_back(compact_dataset_sample(value[i], depth + 1));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    std::size_t kept = 0;
    for (auto it = value.begin(); it != value.end() && kept < 24; ++it, ++kept) {
      out[it.key()] = compact_dataset_sample(it.value(), depth + 1);
    }
    return out;
  }
  return value;
}

std::string bounded_text_dataset_context(std::string_view text) {
  const std::size_t c = text::char_count(text);
  if (c <= kContextChars) return std::string(text);
  // With c = 10000 the slices start at 0, 4000 and 8000. Below 10000 the middle overlaps the
  // beginning: c = 9000 starts it at 3500. c exceeds 8000 here, so the subtractions cannot wrap.
  return fmt::format("[BEGINNING]\n{}\n[MIDDLE]\n{}\n[END]\n{}", char_slice(text, 0, 4000),
                     char_slice(text, (c - 2000) / 2, 2000), char_slice(text, c - 2000, 2000));
}

json::Value extract_vesk_json(std::string_view reply) {
  const std::string_view trimmed = text::trim(reply);
  if (auto whole = json::parse(trimmed)) return std::move(*whole);
  const std::size_t open = trimmed.find('{');
  const std::size_t close = trimmed.rfind('}');
  // Handles JSON wrapped in prose or a code fence by trying the span from the first brace to the
  // last; `close > open` rejects a reply such as "} {".
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    if (auto inner = json::parse(trimmed.substr(open, close - open + 1))) return std::move(*inner);
  }
  // This record has none of the keys vesk_plan_check looks for, so an unparseable reply ends up
  // with all four warnings.
  return json::Value{{"bounded_output", std::string(text::truncate_chars(trimmed, 2000))},
                     {"parse_status", "unparseable"}};
}

json::Value vesk_plan_check(const json::Value& draft) {
  json::Value warnings = json::Value::array();
  for (const char* key : {"dataset_summary", "target_goal", "environment", "validation_plan"}) {
    if (is_missing(draft, key)) warnings.push_back(fmt::format("missing_{}", key));
  }
  // Read before the array is moved into the result below.
  const bool passed = warnings.empty();
  return json::Value{{"advisory", true},
                     {"checked_fields", 4},
                     {"status", passed ? "passed" : "warnings"},
                     {"warnings", std::move(warnings)}};
}

std::string vesk_note_summary(const json::Value& draft, std::string_view key, std::string_view fallback) {
  if (!draft.is_object()) return std::string(fallback);
  auto it = draft.find(key);
  if (it == draft.end()) return std::string(fallback);
  const json::Value* chosen = nullptr;
  if (it->is_string()) {
    chosen = &*it;
  } else if (it->is_object()) {
    // List order decides, not the order in the draft. The first string found ends the search even
    // if it is blank, and a blank one then gives way to the fallback.
    for (const char* name : {"summary", "description", "objective", "goal", "what_it_is", "kind", "type", "metric"}) {
      auto m = it->find(name);
      if (m != it->end() && m->is_string()) {
        chosen = &*m;
        break;
      }
    }
  }
  std::string_view note = chosen ? text::trim(chosen->get_ref<const std::string&>()) : std::string_view();
  if (note.empty()) note = fallback;
  return std::string(text::truncate_chars(note, kNoteChars));
}

json::Value vesk_sentinel_kinds() {
  return json::Value::array({"empty", "wrong_value", "reward_hacking", "right_answer_wrong_contract"});
}

json::Value vesk_backends() { return json::Value::array({"mlx-local", "fireworks", "tinker"}); }

}  // namespace tq::remote_training
