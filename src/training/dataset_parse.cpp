#include "training/dataset_parse.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <filesystem>
#include <limits>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/csv.h"
#include "core/process/process.h"
#include "core/json/json_fields.h"
#include "core/text.h"
#include "shell/bin.h"

namespace tq::remote_training {

namespace {

constexpr std::size_t kDetectionLines = 64;
constexpr std::size_t kHeaderProbeRows = 256;
constexpr std::size_t kMaxDelimitedHeader = 80;
constexpr std::size_t kFieldNameRecords = 2'000;
constexpr std::size_t kMaxFieldNameChars = 120;

constexpr std::string_view kUnsupported =
    "Dataset inspection supports CSV, TSV, JSON, JSONL, NDJSON, XLS, XLSX, XLSB, XLSM, and ODS "
    "files here.";

// Unicode Alphabetic and Numeric code points, from a table of this node runtime's Unicode data
// (the C library's locale classes ², ½ and ① otherwise than Unicode does).
struct CodeRange {
  char32_t first, last;
};
constexpr CodeRange kAlphabetic[] = {
#define ALPHABETIC(first, last) {first, last},
#define NUMERIC(first, last)
#include "training/unicode_alnum.inc"
#undef ALPHABETIC
#undef NUMERIC
};
constexpr CodeRange kNumeric[] = {
#define ALPHABETIC(first, last)
#define NUMERIC(first, last) {first, last},
#include "training/unicode_alnum.inc"
#undef ALPHABETIC
#undef NUMERIC
};

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}
bool is_alphabetic(char32_t c) { return in_ranges(kAlphabetic, c); }
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || in_ranges(kNumeric, c); }

// Code points of valid UTF-8.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

bool is_header_name(std::string_view candidate) {
  if (candidate.empty()) return false;
  std::u32string chars = code_points(candidate);
  if (chars.size() > kMaxDelimitedHeader) return false;
  bool letter = false;
  for (char32_t c : chars) {
    if (is_alphabetic(c)) letter = true;
    if (!is_alphanumeric(c) && c != ' ' && c != '-' && c != '_') return false;
  }
  return letter;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text after the file name's last dot; none for a name without one or a leading dot only.
std::optional<std::string_view> extension_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The delimiter of a delimited text: the candidate (comma, tab, semicolon, pipe) that splits the
// first record, and more than half of the first kDetectionLines records, into that record's
// number of fields, records read as records are (quotation marks hold delimiters and line
// breaks). Of several, the one that splits the most records into one number of fields, then the
// most records at all; comma keeps every tie. None when no candidate splits the first rows so: a
// text of one column, whose sentences may hold any of them. A ";" export with decimal commas
// splits its header by ";" alone; a column of sentences with a header splits no first record.
int detect_delimiter(std::string_view bytes) {
  auto score = [&](char delimiter) -> std::optional<std::pair<std::size_t, std::size_t>> {
    std::vector<std::size_t> counts;
    csv::Reader reader(bytes, delimiter);
    reader.keep_at_most(0);
    csv::Record record;
    while (counts.size() < kDetectionLines && reader.next(record)) counts.push_back(reader.fields() - 1);
    if (counts.empty() || counts[0] == 0) return std::nullopt;
    if (2 * static_cast<std::size_t>(std::count(counts.begin(), counts.end(), counts[0])) <= counts.size()) {
      return std::nullopt;
    }
    std::size_t coverage = 0;
    std::size_t consistency = 0;
    for (std::size_t c : counts) {
      if (c == 0) continue;
      ++coverage;
      consistency = std::max<std::size_t>(consistency, std::count(counts.begin(), counts.end(), c));
    }
    return std::pair(consistency, coverage);
  };
  int best = csv::kNoDelimiter;
  std::optional<std::pair<std::size_t, std::size_t>> best_score;
  for (char candidate : {',', '\t', ';', '|'}) {
    auto s = score(candidate);
    if (s && (!best_score || *s > *best_score)) {
      best = candidate;
      best_score = s;
    }
  }
  return best;
}


const json::Value* at_pointer(const json::Value& root, std::initializer_list<std::string_view> keys) {
  const json::Value* node = &root;
  for (auto key : keys) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

std::optional<std::uint64_t> non_negative_integer(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<BenchmarkReportSummary> benchmark_report(const json::Value& object) {
  const json::Value* name = at_pointer(object, {"dataset_name"});
  if (!name || !name->is_string()) return std::nullopt;
  std::string_view dataset = text::trim(name->get_ref<const std::string&>());
  if (dataset.empty()) return std::nullopt;
  const json::Value* score = at_pointer(object, {"score"});
  if (!score || !score->is_number()) return std::nullopt;
  auto count = non_negative_integer(at_pointer(object, {"num"}));
  if (!count) count = non_negative_integer(at_pointer(object, {"perf_metrics", "summary", "n_samples"}));
  if (!count || *count == 0) return std::nullopt;
  if (!object.contains("metrics") && !object.contains("perf_metrics")) return std::nullopt;
  BenchmarkReportSummary summary;
  summary.dataset_name = std::string(dataset);
  if (const json::Value* model = at_pointer(object, {"model_name"}); model && model->is_string()) {
    std::string_view trimmed = text::trim(model->get_ref<const std::string&>());
    if (!trimmed.empty()) summary.model_name = std::string(trimmed);
  }
  summary.score = score->get<double>();
  summary.evaluated_examples = *count;
  return summary;
}

Result<ParsedDataset> parse_json_lines(std::string_view text, std::string_view format) {
  ParsedDataset out;
  out.source_format = std::string(format);
  out.artifact_kind = "dataset";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) continue;
    if (out.records.size() == kMaxDataRows) {
      return fail(fmt::format("Dataset inspection supports at most {} JSONL rows.", kMaxDataRows));
    }
    auto value = json::parse(line);
    out.records.push_back(value ? std::move(*value) : json::Value(nullptr));
  }
  out.field_names = dataset_field_names(out.records);
  return out;
}

Result<ParsedDataset> parse_json_document(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail("The dropped JSON dataset is malformed.");
  json::Value root = std::move(*parsed);
  ParsedDataset out;
  out.source_format = "json";
  out.artifact_kind = "dataset";
  if (root.is_array()) {
    out.records = std::move(root.get_ref<json::Value::array_t&>());
  } else if (root.is_object()) {
    if (auto report = benchmark_report(root)) {
      out.artifact_kind = "benchmark_report";
      for (const auto& [key, value] : root.items()) out.field_names.push_back(key);
      out.benchmark = std::move(report);
      return out;
    }
    bool found = false;
    for (std::string_view key : {"examples", "data", "rows", "records", "items"}) {
      auto it = root.find(key);
      if (it != root.end() && it->is_array()) {
        out.records = std::move(it->get_ref<json::Value::array_t&>());
        found = true;
        break;
      }
    }
    if (!found) out.records.push_back(std::move(root));
  } else {
    return fail("The dropped JSON must contain an object or array of records.");
  }
  if (out.records.empty()) return fail("The dropped JSON dataset has no records.");
  if (out.records.size() > kMaxDataRows) {
    return fail(fmt::format("Dataset inspection supports at most {} JSON records.", kMaxDataRows));
  }
  out.field_names = dataset_field_names(out.records);
  return out;
}

}  // namespace

namespace {

// What a delimited text holds, from one pass over its records that keeps none of them: its
// delimiter, whether its first record is a header, its field names and its data rows.
struct DelimitedShape {
  int delimiter = ',';
  bool header = false;
  std::vector<std::string> names;
  std::size_t rows = 0;
};

// Each record's trimmed cells in turn (at most kMaxDataRows + 2 records, at most `keep` cells of
// each), as `take(cells, fields)`.
Status each_trimmed_record(std::string_view bytes, int delimiter, std::size_t keep,
                           const std::function<void(csv::Record&, std::size_t fields)>& take) {
  return csv::read_each(bytes, delimiter, kMaxDataRows + 2, [&](csv::Record& record, std::size_t fields) {
    for (auto& cell : record) {
      std::string_view trimmed = text::trim(cell);
      if (trimmed.size() != cell.size()) cell = std::string(trimmed);
    }
    take(record, fields);
  }, keep);
}

Result<DelimitedShape> delimited_shape(std::string_view bytes, int delimiter) {
  DelimitedShape shape;
  shape.delimiter = delimiter;
  std::size_t count = 0;
  std::size_t width = 0;
  std::vector<std::string> candidates;
  // The first record's cells that a later record within the probe holds in the same column.
  std::vector<bool> repeated;
  // Past kMaxColumns fields a table is refused: no more of a record is kept, whatever its width.
  auto read = each_trimmed_record(bytes, delimiter, kMaxColumns + 1, [&](csv::Record& record, std::size_t fields) {
    if (count == 0) {
      for (std::string& cell : record) {
        std::string_view c = cell;
        while (c.starts_with("\xEF\xBB\xBF")) c.remove_prefix(3);
        candidates.emplace_back(c);
      }
      repeated.assign(candidates.size(), false);
    } else if (count <= kHeaderProbeRows) {
      for (std::size_t i = 0; i < record.size() && i < candidates.size(); ++i) {
        if (record[i] == candidates[i]) repeated[i] = true;
      }
    }
    ++count;
    width = std::max(width, fields);
  });
  if (!read) return fail(fmt::format("The delimited dataset contains a malformed row: {}", read.error()));
  if (count == kMaxDataRows + 2) {
    return fail(fmt::format("Dataset inspection supports at most {} delimited rows.", kMaxDataRows));
  }
  if (count == 0 || width == 0) return fail("The dropped delimited dataset has no columns.");
  if (width > kMaxColumns) {
    return fail(fmt::format("Delimited dataset inspection supports between 1 and {} columns.", kMaxColumns));
  }
  // A first record shorter than the widest has an empty candidate, which is no name.
  shape.header = candidates.size() == width &&
                 std::unordered_set<std::string>(candidates.begin(), candidates.end()).size() == width &&
                 std::all_of(candidates.begin(), candidates.end(), is_header_name) &&
                 std::none_of(repeated.begin(), repeated.end(), [](bool r) { return r; });
  if (shape.header) {
    shape.names = std::move(candidates);
  } else if (width == 2) {
    std::array<std::unordered_set<std::string>, 2> distinct;
    auto again = each_trimmed_record(bytes, delimiter, 2, [&](csv::Record& record, std::size_t) {
      for (std::size_t i = 0; i < 2 && i < record.size(); ++i) {
        if (!record[i].empty()) distinct[i].insert(std::move(record[i]));
      }
    });
    if (!again) return fail(fmt::format("The delimited dataset contains a malformed row: {}", again.error()));
    const std::size_t d0 = distinct[0].size(), d1 = distinct[1].size();
    const std::size_t limit = std::min<std::size_t>(std::max<std::size_t>(count / 10, 2), 100);
    if (d0 >= 2 && d0 <= limit && d0 < d1) {
      shape.names = {"target", "input"};
    } else if (d1 >= 2 && d1 <= limit && d1 < d0) {
      shape.names = {"input", "target"};
    } else {
      shape.names = {generated_field_name(0), generated_field_name(1)};
    }
  } else {
    for (std::size_t i = 0; i < width; ++i) shape.names.push_back(generated_field_name(i));
  }
  if (shape.names.empty() || shape.names.size() > kMaxColumns) {
    return fail(fmt::format("Delimited dataset inspection supports between 1 and {} columns.", kMaxColumns));
  }
  shape.rows = count - (shape.header ? 1 : 0);
  if (shape.rows == 0) return fail("The dropped delimited dataset has no data rows.");
  return shape;
}

// The data rows of a text of `shape`, each padded with empty texts to the names' width, as
// `take(cells)`.
void each_delimited_row(std::string_view bytes, const DelimitedShape& shape, const std::function<void(csv::Record&)>& take) {
  bool skip = shape.header;
  const std::size_t width = shape.names.size();
  (void)each_trimmed_record(bytes, shape.delimiter, width, [&](csv::Record& record, std::size_t) {
    if (skip) {
      skip = false;
      return;
    }
    record.resize(width);
    take(record);
  });
}

int delimiter_or_detected(std::string_view bytes, char delimiter) {
  return delimiter == 0 ? detect_delimiter(bytes) : delimiter;
}

// The text after its byte-order marks, which are no part of its first field: a first field in
// quotation marks is quoted behind one too.
std::string_view without_byte_order_marks(std::string_view bytes) {
  while (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

}  // namespace

Result<ParsedDataset> parse_delimited_dataset(std::string_view bytes, char delimiter) {
  bytes = without_byte_order_marks(bytes);
  const DelimitedShape shape = TQ_TRY(delimited_shape(bytes, delimiter_or_detected(bytes, delimiter)));
  const std::size_t width = shape.names.size();
  // Each cell packed, its text's bytes after a tag and a length: the file's bytes and two a cell
  // at most (and a byte more for every 128 of a long text), room reserved as address space only.
  // A JSON string a cell would take some 64 bytes for an empty one: 16 million empty cells, the
  // most 32 MiB of delimiters hold, a gigabyte.
  PackedTable packed;
  packed.width = width;
  packed.bytes.reserve(bytes.size() + bytes.size() / 64 + 2 * shape.rows * width);
  packed.row_starts.reserve(shape.rows);
  packed.row_of.reserve(shape.rows);
  each_delimited_row(bytes, shape, [&](csv::Record& record) {
    packed.row_of.push_back(static_cast<std::uint32_t>(packed.row_starts.size()));
    packed.row_starts.push_back(packed.bytes.size());
    for (const std::string& cell : record) PackedTable::put_text(packed.bytes, cell);
  });
  ParsedDataset out;
  out.source_format = shape.delimiter == '\t' ? "tsv" : "csv";
  out.artifact_kind = "dataset";
  out.field_names = shape.names;
  out.packed = std::move(packed);
  out.table_rows = shape.rows;
  return out;
}

Status write_delimited_rows(std::string_view bytes, char delimiter, const std::function<void(std::string_view)>& write) {
  bytes = without_byte_order_marks(bytes);
  const DelimitedShape shape = TQ_TRY(delimited_shape(bytes, delimiter_or_detected(bytes, delimiter)));
  json::Value head = json::Value::object();
  head["field_names"] = shape.names;
  head["row_count"] = shape.rows;
  head["source_format"] = shape.delimiter == '\t' ? "tsv" : "csv";
  std::string out = json::write(head);
  out += '\n';
  // A piece at a time, so what waits to be written stays small whatever the rows hold.
  each_delimited_row(bytes, shape, [&](csv::Record& record) {
    out += '[';
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i) out += ',';
      json::append_string(out, record[i]);
    }
    out += "]\n";
    if (out.size() >= (64u << 10)) {
      write(out);
      out.clear();
    }
  });
  write(out);
  return {};
}

char delimiter_named_by(std::optional<std::string_view> extension) {
  if (!extension) return 0;
  const std::string lower = ascii_lower(*extension);
  return lower == "tsv" || lower == "tab" ? '\t' : 0;
}

Result<ParsedDataset> parse_json_dataset(std::string_view bytes, std::string_view format) {
  if (!text::is_valid_utf8(bytes)) return fail("The dropped JSON dataset must be UTF-8.");
  if (format == "json") return parse_json_document(bytes);
  return parse_json_lines(bytes, format);
}

std::string generated_field_name(std::size_t i) { return fmt::format("column_{}", i + 1); }

std::vector<std::string> dataset_field_names(const std::vector<json::Value>& records) {
  std::set<std::string> names;
  const std::size_t n = std::min(records.size(), kFieldNameRecords);
  for (std::size_t i = 0; i < n && names.size() < kMaxColumns; ++i) {
    if (!records[i].is_object()) continue;
    for (const auto& [key, value] : records[i].items()) {
      if (names.size() >= kMaxColumns) break;
      names.emplace(text::truncate_chars(key, kMaxFieldNameChars));
    }
  }
  return {names.begin(), names.end()};
}

const std::string* ParsedDataset::shown_text(std::size_t row, std::size_t col) const {
  for (const ShownCell& cell : shown) {
    if (cell.row == row && cell.col == col) return &cell.text;
  }
  return nullptr;
}

const json::Value* ParsedDataset::field(std::size_t index, std::string_view name, json::Value& scratch) const {
  if (table_rows == 0) return json_fields::member(records[index], name);
  auto column = std::find(field_names.begin(), field_names.end(), name);
  if (column == field_names.end()) return nullptr;
  scratch = packed.cell(index, static_cast<std::size_t>(column - field_names.begin()));
  return &scratch;
}

json::Value ParsedDataset::row(std::size_t index) const {
  if (table_rows == 0) return records[index];
  json::Value object = json::Value::object();
  packed.each_cell(index, [&](std::size_t i, json::Value&& value) { object.emplace(field_names[i], std::move(value)); });
  return object;
}

void ParsedDataset::visit_rows(const std::function<bool(const json::Value&)>& visit) const {
  if (table_rows == 0) {
    for (const json::Value& record : records) {
      if (!visit(record)) return;
    }
    return;
  }
  // One object whose members take each row's values in turn.
  json::Value object = json::Value::object();
  std::vector<json::Value*> members;
  for (const std::string& name : field_names) members.push_back(&object[name]);
  for (std::size_t r = 0; r < table_rows; ++r) {
    packed.each_cell(r, [&](std::size_t i, json::Value&& value) { *members[i] = std::move(value); });
    if (!visit(object)) return;
  }
}

namespace {

Result<ParsedDataset> parse_structured(std::string_view path, std::string_view bytes,
                                       const std::function<void()>& taken) {
  auto extension = extension_of(path);
  if (!extension || !text::is_valid_utf8(*extension)) return parse_delimited_dataset(bytes, 0);
  const std::string lower = ascii_lower(*extension);
  // A .csv file is comma-separated by name only: exports in decimal-comma locales separate by ";".
  if (lower == "txt" || lower == "csv" || lower == "tsv" || lower == "tab") {
    return parse_delimited_dataset(bytes, delimiter_named_by(lower));
  }
  if (lower == "json" || lower == "jsonl" || lower == "ndjson") return parse_json_dataset(bytes, lower);
  std::optional<spreadsheet::Format> format;
  if (lower == "xls") {
    format = spreadsheet::Format::Xls;
  } else if (lower == "xlsx" || lower == "xlsm") {
    format = spreadsheet::Format::Xlsx;
  } else if (lower == "xlsb") {
    format = spreadsheet::Format::Xlsb;
  } else if (lower == "ods") {
    format = spreadsheet::Format::Ods;
  } else {
    return fail(std::string(kUnsupported));
  }
  // As written: a workbook extension not in lower case tries every reader.
  if (*extension != lower) format.reset();
  return parse_workbook_dataset(bytes, lower, format, taken);
}

}  // namespace

Result<ParsedDataset> parse_structured_dataset(std::string_view path, std::string_view bytes) {
  return parse_structured(path, bytes, {});
}

Result<ParsedDataset> parse_owned_dataset(std::string_view path, std::string&& bytes) {
  std::string held = std::move(bytes);
  return parse_structured(path, held, [&held] { std::string().swap(held); });
}

}  // namespace tq::remote_training
