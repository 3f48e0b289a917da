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

constexpr std::size_t kMaxDataRows = 250'000;
constexpr std::size_t kMaxColumns = 128;
constexpr std::size_t kDetectionLines = 64;
constexpr std::size_t kHeaderProbeRows = 256;
constexpr std::size_t kMaxDelimitedHeader = 80;
constexpr std::size_t kMaxWorkbookHeader = 120;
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

std::string generated_name(std::size_t i) { return fmt::format("column_{}", i + 1); }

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
      shape.names = {generated_name(0), generated_name(1)};
    }
  } else {
    for (std::size_t i = 0; i < width; ++i) shape.names.push_back(generated_name(i));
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

}  // namespace

Result<ParsedDataset> parse_delimited_dataset(std::string_view bytes, char delimiter) {
  const DelimitedShape shape = TQ_TRY(delimited_shape(bytes, delimiter_or_detected(bytes, delimiter)));
  const std::size_t width = shape.names.size();
  std::vector<json::Value> cells;
  cells.reserve(shape.rows * width);
  each_delimited_row(bytes, shape, [&](csv::Record& record) {
    for (std::string& cell : record) cells.emplace_back(std::move(cell));
  });
  ParsedDataset out;
  out.source_format = shape.delimiter == '\t' ? "tsv" : "csv";
  out.artifact_kind = "dataset";
  out.field_names = shape.names;
  out.cells = std::move(cells);
  out.table_rows = shape.rows;
  return out;
}

Status write_delimited_rows(std::string_view bytes, char delimiter, const std::function<void(std::string_view)>& write) {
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

json::Value workbook_cell_value(const spreadsheet::Cell& cell) {
  using Kind = spreadsheet::Cell::Kind;
  switch (cell.kind) {
    case Kind::Empty: return nullptr;
    case Kind::Int: return cell.integer;
    case Kind::Float: return std::isfinite(cell.number) ? json::Value(cell.number) : json::Value(nullptr);
    case Kind::Bool: return cell.boolean;
    case Kind::Text:
    case Kind::DateText:
    case Kind::Error: return std::string(spreadsheet::text_of(cell));
    case Kind::DateSerial: return spreadsheet::display_text(cell);
  }
  return nullptr;
}

namespace {

using spreadsheet::HeldBytes;
constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

// A sheet's cells packed as they are placed, row by row as readers place them: each row that holds
// a cell packs all its cells, one after another, and a row the sheet repeats is packed once. The
// first row's display texts (the field names) are kept apart. Everything held is taken from the
// read's budget before it is spent, at what it takes here: a tag byte for every cell of a row that
// holds one, each value's bytes, a row's start, a stored text once.
//
// A cell placed before one already packed (cells out of order, or a place filled twice) waits
// loose with its place; the loose cells are merged into the rows, a later one at a place winning,
// whenever they grow as large as the rows (and at the end): what that costs follows the cells
// placed, and a place filled a million times holds one cell.
class TableSink final : public spreadsheet::CellSink {
 public:
  Status size(std::uint64_t rows, std::uint64_t cols, HeldBytes& held) override {
    held.give_back(charged());
    *this = TableSink();
    rows_ = rows;
    cols_ = cols;
    // The row index, the rows touched by loose cells, and the names.
    fixed_ = 4 * rows + rows / 8 + 1 + cols * (sizeof(std::string) + 4 * kMaxWorkbookHeader);
    TQ_CHECK(held.take(fixed_));
    // Room for the most the rows may take, as address space: only what is written becomes memory.
    // A buffer that grew would double, holding the old beside the new while it copies.
    most_ = held.most();
    bytes_.reserve(most_);
    stored_.shared.reserve(most_);
    row_of_.assign(rows, kNoRow);
    touched_.assign(rows, false);
    header.assign(cols, std::string());
    return {};
  }

  Status put(std::uint64_t row, std::uint64_t col, spreadsheet::Cell&& cell, HeldBytes& held) override {
    if (row >= rows_ || col >= cols_ || cell.kind == spreadsheet::Cell::Kind::Empty) return {};
    if (row == 0) header[col] = header_name(cell);
    if (placed_.empty() && (!any_ || row > last_row_ || (row == last_row_ && col >= next_col_))) {
      if (!any_ || row != last_row_) TQ_CHECK(open_row(row, held));
      for (; next_col_ < col; ++next_col_) PackedTable::put_null(bytes_);
      TQ_CHECK(pack(std::move(cell), bytes_, held, base_, true));
      next_col_ = col + 1;
      return {};
    }
    return place_loose(row, col, std::move(cell), held);
  }

  Status repeat_row(std::uint64_t row, std::uint64_t times, HeldBytes& held) override {
    if (times == 0 || row >= rows_) return {};
    if (!placed_.empty()) TQ_CHECK(merge(held));
    const std::uint32_t packed = row_of_[row];
    if (packed == kNoRow) return {};
    if (row == last_row_) close_row();
    const std::uint64_t last = std::min(rows_ - 1, row + times);
    for (std::uint64_t r = row + 1; r <= last; ++r) row_of_[r] = packed;
    if (last > last_row_) {
      last_row_ = last;
      next_col_ = cols_;
    }
    return {};
  }

  bool sized(const spreadsheet::Range& range) const { return rows_ == range.rows && cols_ == range.cols && rows_ > 0; }

  // The rows that hold a cell, from `first` on, into `out`, packed rows no such row reads left
  // out; this sink's cells are spent.
  Status take_rows(std::uint64_t first, PackedTable& out, HeldBytes& held) {
    if (!placed_.empty()) TQ_CHECK(merge(held));
    close_row();
    // The packed rows still read close up in place: each moves to a place at or before its own.
    std::vector<std::uint32_t> moved(starts_.size(), kNoRow);
    for (std::uint64_t r = first; r < rows_; ++r) {
      if (row_of_[r] != kNoRow) moved[row_of_[r]] = 0;
    }
    std::size_t end = 0;
    std::uint32_t kept = 0;
    for (std::size_t p = 0; p < starts_.size(); ++p) {
      if (moved[p] == kNoRow) continue;
      const std::size_t from = starts_[p];
      const std::size_t size = (p + 1 < starts_.size() ? starts_[p + 1] : bytes_.size()) - from;
      if (from != end) std::memmove(bytes_.data() + end, bytes_.data() + from, size);
      starts_[kept] = end;
      moved[p] = kept++;
      end += size;
    }
    starts_.resize(kept);
    std::size_t n = 0;
    for (std::uint64_t r = first; r < rows_; ++r) {
      if (row_of_[r] != kNoRow) row_of_[n++] = moved[row_of_[r]];
    }
    row_of_.resize(n);
    // The room past the end was never written: it is address space, not memory.
    bytes_.resize(end);
    out.width = cols_;
    out.bytes = std::move(bytes_);
    out.row_starts = std::move(starts_);
    out.row_of = std::move(row_of_);
    out.shared = std::move(stored_.shared);
    out.shared_starts = std::move(stored_.shared_starts);
    return {};
  }

  // Row 0's display texts, trimmed and cut as field names; empty where it holds no cell.
  std::vector<std::string> header;

 private:
  static std::string header_name(const spreadsheet::Cell& cell) {
    using Kind = spreadsheet::Cell::Kind;
    const bool text = cell.kind == Kind::Text || cell.kind == Kind::DateText || cell.kind == Kind::Error;
    const std::string shown = text ? std::string() : spreadsheet::display_text(cell);
    return std::string(text::truncate_chars(text::trim(text ? spreadsheet::text_of(cell) : shown), kMaxWorkbookHeader));
  }

  std::uint64_t charged() const { return fixed_ + base_ + loose_charged_ + stored_charged_; }

  // Packs `cell` into `out`, taking its bytes (all but the tag when `tag_paid`) into `counter`;
  // a text the reader shares is stored once, the first time a cell names it.
  Status pack(spreadsheet::Cell&& cell, std::string& out, HeldBytes& held, std::uint64_t& counter, bool tag_paid) {
    using Kind = spreadsheet::Cell::Kind;
    const std::uint64_t paid = tag_paid ? 1 : 0;
    auto take = [&](std::uint64_t bytes) -> Status {
      TQ_CHECK(held.take(bytes - paid));
      counter += bytes - paid;
      return {};
    };
    switch (cell.kind) {
      case Kind::Empty:
        TQ_CHECK(take(1));
        PackedTable::put_null(out);
        break;
      case Kind::Int:
        TQ_CHECK(take(PackedTable::int_size(cell.integer)));
        PackedTable::put_int(out, cell.integer);
        break;
      case Kind::Float:
        // A number that is not finite is nothing.
        if (std::isfinite(cell.number)) {
          TQ_CHECK(take(PackedTable::number_size(cell.number)));
          PackedTable::put_number(out, cell.number);
        } else {
          TQ_CHECK(take(1));
          PackedTable::put_null(out);
        }
        break;
      case Kind::Bool:
        TQ_CHECK(take(1));
        PackedTable::put_bool(out, cell.boolean);
        break;
      case Kind::Text:
      case Kind::DateText:
      case Kind::Error:
        if (cell.shared) {
          const std::uint64_t index = TQ_TRY(store(cell, held));
          TQ_CHECK(take(PackedTable::shared_size(index)));
          PackedTable::put_shared(out, index);
        } else {
          TQ_CHECK(take(PackedTable::text_size_for(cell.text.size())));
          PackedTable::put_text(out, cell.text);
        }
        break;
      case Kind::DateSerial: {
        // A date serial is its text.
        const std::string shown = spreadsheet::display_text(cell);
        TQ_CHECK(take(PackedTable::text_size_for(shown.size())));
        PackedTable::put_text(out, shown);
        break;
      }
    }
    return {};
  }

  // The stored number of the reader's shared text the cell names, storing it the first time.
  Result<std::uint64_t> store(const spreadsheet::Cell& cell, HeldBytes& held) {
    const std::uint32_t id = cell.shared_id;
    if (id >= stored_of_.size()) {
      TQ_CHECK(grow(stored_of_, std::uint64_t{id} + 1 - stored_of_.size(), held));
      stored_of_.resize(std::uint64_t{id} + 1, 0);
    }
    if (stored_of_[id] == 0) {
      const std::uint64_t size = PackedTable::text_size_for(cell.shared->size());
      TQ_CHECK(held.take(size));
      stored_charged_ += size;
      TQ_CHECK(grow(stored_.shared_starts, 1, held));
      stored_of_[id] = static_cast<std::uint32_t>(stored_.add_shared(*cell.shared) + 1);
    }
    return stored_of_[id] - 1;
  }

  // Makes room in `c` for `more` elements as the container itself would (doubling), taking the new
  // room from the budget before it is spent, while the old is still held: the two are held at once
  // while it copies. The texts' starts and numbers are charged at their containers' capacities.
  template <class C>
  Status grow(C& c, std::uint64_t more, HeldBytes& held) {
    if (c.size() + more <= c.capacity()) return {};
    constexpr std::uint64_t unit = sizeof(typename C::value_type);
    const std::uint64_t was = c.capacity() * unit;
    const std::uint64_t room = std::max<std::uint64_t>(2 * c.capacity(), c.size() + more) * unit;
    TQ_CHECK(held.take(room));
    c.reserve(room / unit);
    held.give_back(was);
    stored_charged_ += room - was;
    return {};
  }

  // Starts packing `row` after the rows packed so far: its cells' tags and its start are taken now.
  Status open_row(std::uint64_t row, HeldBytes& held) {
    close_row();
    TQ_CHECK(held.take(cols_ + 8));
    base_ += cols_ + 8;
    starts_.push_back(bytes_.size());
    row_of_[row] = static_cast<std::uint32_t>(starts_.size() - 1);
    any_ = true;
    open_ = true;
    last_row_ = row;
    next_col_ = 0;
    return {};
  }

  void close_row() {
    if (!open_) return;
    for (; next_col_ < cols_; ++next_col_) PackedTable::put_null(bytes_);
    open_ = false;
  }

  std::size_t packed_size(std::uint32_t packed) const {
    return (packed + 1 < starts_.size() ? starts_[packed + 1] : bytes_.size()) - starts_[packed];
  }

  Status place_loose(std::uint64_t row, std::uint64_t col, spreadsheet::Cell&& cell, HeldBytes& held) {
    auto take = [&](std::uint64_t bytes) -> Status {
      TQ_CHECK(held.take(bytes));
      loose_charged_ += bytes;
      return {};
    };
    if (placed_.empty()) {
      close_row();
      // The merge copies each packed row at most once, with its start, and indexes the rows anew.
      TQ_CHECK(take(bytes_.size() + 12 * starts_.size()));
      if (loose_.capacity() == 0) loose_.reserve(most_);
    }
    if (!touched_[row]) {
      // The merge packs a row that loose cells touch anew: as large as it was, or all empty.
      touched_[row] = true;
      TQ_CHECK(take((row_of_[row] == kNoRow ? cols_ : packed_size(row_of_[row])) + 8));
    }
    const std::size_t at = loose_.size();
    std::uint64_t cell_bytes = 0;
    TQ_CHECK(pack(std::move(cell), loose_, held, cell_bytes, false));
    loose_charged_ += cell_bytes;
    // Its copy in the merged row, and its place.
    TQ_CHECK(take(cell_bytes + sizeof(Placed)));
    placed_.push_back({row * cols_ + col, at});
    if (loose_.size() + sizeof(Placed) * placed_.size() >= std::max<std::size_t>(bytes_.size(), 1u << 20)) {
      return merge(held);
    }
    return {};
  }

  // The loose cells merged into the rows: a later cell at a place wins.
  Status merge(HeldBytes& held) {
    std::stable_sort(placed_.begin(), placed_.end(), [](const Placed& a, const Placed& b) { return a.place < b.place; });
    const std::string_view base = bytes_, loose = loose_;
    std::string merged;
    merged.reserve(most_);
    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> copied(starts_.size(), kNoRow);
    std::vector<std::size_t> at(cols_);     // where each cell of a touched row comes from
    std::vector<const char*> from(cols_);   // in the rows or among the loose cells
    auto next = placed_.begin();
    for (std::uint64_t r = 0; r < rows_; ++r) {
      const std::uint32_t packed = row_of_[r];
      if (next == placed_.end() || next->place / cols_ != r) {
        if (packed == kNoRow) continue;
        if (copied[packed] == kNoRow) {
          copied[packed] = static_cast<std::uint32_t>(starts.size());
          starts.push_back(merged.size());
          merged += base.substr(starts_[packed], packed_size(packed));
        }
        row_of_[r] = copied[packed];
        continue;
      }
      std::fill(from.begin(), from.end(), nullptr);
      if (packed != kNoRow) {
        const std::size_t start = starts_[packed], end = start + packed_size(packed);
        for (std::size_t c = 0, i = start; c < cols_ && i < end; ++c) {
          at[c] = i;
          from[c] = base.data();
          i += PackedTable::cell_size(base.substr(i));
        }
      }
      for (; next != placed_.end() && next->place / cols_ == r; ++next) {
        at[next->place % cols_] = next->at;
        from[next->place % cols_] = loose.data();
      }
      starts.push_back(merged.size());
      row_of_[r] = static_cast<std::uint32_t>(starts.size() - 1);
      for (std::size_t c = 0; c < cols_; ++c) {
        if (!from[c]) {
          PackedTable::put_null(merged);
          continue;
        }
        const std::string_view all = from[c] == loose.data() ? loose : base;
        merged += all.substr(at[c], PackedTable::cell_size(all.substr(at[c])));
      }
    }
    // What was held for the rows and the loose cells goes back; the merged rows are held instead.
    const std::uint64_t last_placed = placed_.back().place / cols_;
    held.give_back(base_ + loose_charged_);
    base_ = merged.size() + 8 * starts.size();
    loose_charged_ = 0;
    TQ_CHECK(held.take(base_));
    bytes_ = std::move(merged);
    starts_ = std::move(starts);
    std::string().swap(loose_);
    std::vector<Placed>().swap(placed_);
    touched_.assign(rows_, false);
    // Rows after the last one packed are packed in order again.
    any_ = true;
    open_ = false;
    last_row_ = std::max(last_row_, last_placed);
    next_col_ = cols_;
    return {};
  }

  struct Placed {
    std::uint64_t place;  // row * cols + col
    std::size_t at;       // in loose_
  };

  std::uint64_t rows_ = 0, cols_ = 0;
  std::uint64_t most_ = 0;             // the most the read may hold
  std::string bytes_;                  // the packed rows
  std::vector<std::uint64_t> starts_;  // where each packed row starts
  std::vector<std::uint32_t> row_of_;  // the packed row each row reads; kNoRow: none
  // Packing in order: the last row packed, and the column its next cell may take.
  bool any_ = false, open_ = false;
  std::uint64_t last_row_ = 0, next_col_ = 0;
  std::string loose_;
  std::vector<Placed> placed_;
  std::vector<bool> touched_;  // rows that loose cells touch
  PackedTable stored_;
  std::vector<std::uint32_t> stored_of_;  // by the reader's shared text: its stored number + 1, 0 for none
  // What was taken from the budget: the fixed index, the rows, the loose cells and the merge's
  // room, the stored texts.
  std::uint64_t fixed_ = 0, base_ = 0, loose_charged_ = 0, stored_charged_ = 0;
};

// What a user can do about a workbook its reader cannot follow.
constexpr std::string_view kDamageAdvice =
    "; open it in the program that made it and save it again, or export the sheet as CSV and drop that instead";

// A failure that says the file is not what its reader follows, rather than one of the stated
// limits, which say what to change themselves.
bool is_damage(std::string_view error) {
  return !spreadsheet::is_size_refusal(error) && error.find("password-protected") == std::string_view::npos;
}

std::string_view workbook_kind(spreadsheet::Format format) {
  switch (format) {
    case spreadsheet::Format::Xls: return "an xls workbook";
    case spreadsheet::Format::Xlsx: return "an xlsx workbook";
    case spreadsheet::Format::Xlsb: return "an xlsb workbook";
    case spreadsheet::Format::Ods: return "an ods workbook";
  }
  return "a workbook";
}

}  // namespace

Result<ParsedDataset> read_workbook_dataset(std::string_view bytes, std::string_view extension,
                                            std::optional<spreadsheet::Format> format) {
  using spreadsheet::Format;
  Result<spreadsheet::Workbook> opened = fail("no reader");
  if (format) {
    opened = spreadsheet::Workbook::open(*format, bytes);
  } else {
    // The extension names a workbook but not in lower case: the first reader that opens it. A
    // refusal for size ends the search: the next reader would only lose its reason.
    for (Format f : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
      opened = spreadsheet::Workbook::open(f, bytes);
      if (opened || spreadsheet::is_size_refusal(opened.error())) break;
    }
  }
  if (!opened) {
    if (!is_damage(opened.error())) return fail(fmt::format("The dropped workbook could not be opened: {}", opened.error()));
    return fail(fmt::format("The dropped workbook could not be opened: the file is damaged or is not {}: {}{}",
                            format ? workbook_kind(*format) : "a workbook", spreadsheet::damage_detail(opened.error()),
                            kDamageAdvice));
  }
  spreadsheet::Workbook& book = *opened;

  std::optional<spreadsheet::Range> used;
  TableSink table;
  std::string sheet_name;
  for (std::size_t i = 0; i < book.sheet_names().size(); ++i) {
    auto range = book.read_sheet(i, table);
    if (!range) {
      if (!is_damage(range.error())) {
        return fail(fmt::format("The workbook sheet {} could not be read: {}", book.sheet_names()[i], range.error()));
      }
      return fail(fmt::format("The workbook sheet {} could not be read: the file is damaged: {}{}", book.sheet_names()[i],
                              spreadsheet::damage_detail(range.error()), kDamageAdvice));
    }
    if (range->empty()) continue;
    used = std::move(*range);
    sheet_name = book.sheet_names()[i];
    break;
  }
  if (!used) return fail("The dropped workbook has no populated sheets.");
  if (used->rows > kMaxDataRows + 1) {
    return fail(fmt::format("Dataset inspection supports at most {} workbook rows.", kMaxDataRows));
  }
  if (used->cols < 1 || used->cols > kMaxColumns || !table.sized(*used)) {
    return fail(fmt::format("Workbook inspection supports between 1 and {} columns.", kMaxColumns));
  }
  const std::size_t width = used->cols;

  std::vector<std::string> names;
  for (std::size_t i = 0; i < width; ++i) {
    names.push_back(table.header[i].empty() ? generated_name(i) : std::move(table.header[i]));
  }
  bool header = std::unordered_set<std::string>(names.begin(), names.end()).size() == width &&
                std::none_of(names.begin(), names.end(),
                             [](const std::string& n) { return n.starts_with("column_"); });
  if (!header) {
    for (std::size_t i = 0; i < width; ++i) names[i] = generated_name(i);
  }

  ParsedDataset out;
  out.source_format = std::string(extension);
  out.artifact_kind = "dataset";
  // The data rows close up in place: the header row and rows without a cell drop out. A last merge
  // of loose cells holds no more than their placing took from the read's budget already.
  spreadsheet::HeldBytes taken(std::numeric_limits<std::uint64_t>::max());
  TQ_CHECK(table.take_rows(header ? 1 : 0, out.packed, taken));
  if (out.packed.rows() == 0) return fail(fmt::format("Workbook sheet {} has no data rows.", sheet_name));
  out.table_rows = out.packed.rows();
  out.field_names = std::move(names);
  return out;
}

namespace {

constexpr std::string_view kTableMagic = "tq-workbook-table 4\n";

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

constexpr std::string_view kWorker = "tarnquiver-workbook-read";
// A workbook's read is bounded in its bytes and cells; this deadline is for a reader that loops.
constexpr auto kWorkerDeadline = std::chrono::seconds(300);
// What the answer's table holds here (its stored texts and packed rows, with their starts, and
// the row index) is what the worker was let hold for them, and no more.
const std::uint64_t kMaxTableBytes = spreadsheet::Limits().max_held_bytes;
// The texts its rows expand into, a stored one each time a row names it, as the reader counted.
const std::uint64_t kMaxExpandedText = spreadsheet::Limits().max_expanded_bytes;
// Its head: the counts and the field names, each at most kMaxWorkbookHeader characters.
constexpr std::size_t kMaxAnswerHead = kTableMagic.size() + 6 * 8 + kMaxColumns * (8 + 4 * kMaxWorkbookHeader);
const std::uint64_t kMaxAnswerBytes = kMaxTableBytes + kMaxAnswerHead;

Result<std::filesystem::path> worker_program() {
  // Only the one beside the running executable: a path fixed at build time may hold anything on
  // the machine the application is installed on.
  if (auto program = bin::sibling_program(kWorker, std::nullopt)) return *program;
  return fail(fmt::format("The dropped workbook could not be opened: {} is missing beside the application", kWorker));
}

}  // namespace

std::string_view workbook_format_name(std::optional<spreadsheet::Format> format) {
  if (!format) return "any";
  switch (*format) {
    case spreadsheet::Format::Xls: return "xls";
    case spreadsheet::Format::Xlsx: return "xlsx";
    case spreadsheet::Format::Xlsb: return "xlsb";
    case spreadsheet::Format::Ods: return "ods";
  }
  return "any";
}

bool workbook_format_named(std::string_view name, std::optional<spreadsheet::Format>& format) {
  using spreadsheet::Format;
  format.reset();
  if (name == "any") return true;
  for (Format f : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
    if (workbook_format_name(f) == name) {
      format = f;
      return true;
    }
  }
  return false;
}

void encode_workbook_table(const ParsedDataset& table, const std::function<void(std::string_view)>& write) {
  std::string head(kTableMagic);
  put_u64(head, table.table_rows);
  put_u64(head, table.field_names.size());
  for (const std::string& name : table.field_names) {
    put_u64(head, name.size());
    head += name;
  }
  put_u64(head, table.packed.shared_starts.size());
  put_u64(head, table.packed.shared.size());
  put_u64(head, table.packed.row_starts.size());
  put_u64(head, table.packed.bytes.size());
  write(head);
  write(table.packed.shared);
  write(table.packed.bytes);
  // The row index, four bytes a row, a piece at a time.
  std::string index;
  for (std::size_t r = 0; r < table.packed.row_of.size(); ++r) {
    const std::uint32_t p = table.packed.row_of[r];
    for (int i = 0; i < 4; ++i) index += static_cast<char>(p >> (8 * i) & 0xFF);
    if (index.size() >= (64u << 10)) {
      write(index);
      index.clear();
    }
  }
  write(index);
}

void write_workbook_rows(const ParsedDataset& table, const std::function<void(std::string_view)>& write) {
  json::Value head = json::Value::object();
  head["field_names"] = table.field_names;
  head["row_count"] = table.table_rows;
  std::string out = json::write(head);
  out += '\n';
  const PackedTable& packed = table.packed;
  const std::size_t width = table.field_names.size();
  const std::uint64_t stored_count = packed.shared_starts.size();
  // A long text's key: a stored text's number, or past them the place of a text in a packed row
  // (which every row that repeats that row reads); none for a short text or another cell.
  const auto long_text = [&](std::size_t r, std::size_t col, std::string_view cell)
      -> std::optional<std::pair<std::uint64_t, std::string_view>> {
    if (const auto index = PackedTable::shared_index(cell)) {
      const auto text = packed.shared_text(*index);
      if (text && text->size() >= kWorkbookTextOnceBytes) return std::pair{*index, *text};
      return std::nullopt;
    }
    const std::uint64_t length = PackedTable::text_size(cell);
    if (length < kWorkbookTextOnceBytes || length > cell.size()) return std::nullopt;
    return std::pair{stored_count + std::uint64_t{packed.row_of[r]} * width + col, cell.substr(cell.size() - length)};
  };
  const auto each_cell = [&](std::size_t r, const auto& visit) {
    std::string_view rest = packed.row_bytes(r);
    for (std::size_t col = 0; col < width && !rest.empty(); ++col) {
      const std::size_t size = PackedTable::cell_size(rest);
      if (size == PackedTable::kShort || size == PackedTable::kMalformed || size > rest.size()) return;
      visit(col, rest.substr(0, size));
      rest.remove_prefix(size);
    }
  };
  // How many cells name each long text, so that one named more than once crosses once and the
  // tool keeps it only until its last cell.
  std::unordered_map<std::uint64_t, std::uint64_t> uses;
  for (std::size_t r = 0; r < table.table_rows; ++r) {
    each_cell(r, [&](std::size_t col, std::string_view cell) {
      if (const auto text = long_text(r, col, cell)) ++uses[text->first];
    });
  }
  std::unordered_set<std::uint64_t> sent;
  // A piece at a time, so what waits to be written stays small whatever the rows hold.
  json::Value row = json::Value::array();
  for (std::size_t r = 0; r < table.table_rows; ++r) {
    row.get_ref<json::Value::array_t&>().assign(width, nullptr);
    each_cell(r, [&](std::size_t col, std::string_view cell) {
      const auto text = long_text(r, col, cell);
      const std::uint64_t named = text ? uses[text->first] : 0;
      if (named < 2) {
        row[col] = packed.value(cell);
        return;
      }
      // Its bytes after a line of its own, before the first row that names it; each cell that
      // holds it names it by its number.
      if (sent.insert(text->first).second) {
        out += fmt::format("{{\"stored\":{},\"bytes\":{},\"uses\":{}}}\n", text->first, text->second.size(), named);
        write(out);
        write(text->second);
        out = "\n";
      }
      row[col] = json::Value{{"stored", text->first}};
    });
    out += json::write(row);
    out += '\n';
    if (out.size() >= (64u << 10)) {
      write(out);
      out.clear();
    }
  }
  write(out);
}

WorkbookTableDecoder::WorkbookTableDecoder(std::string_view extension) {
  out_.source_format = std::string(extension);
  out_.artifact_kind = "dataset";
}

void WorkbookTableDecoder::feed(std::string_view piece) {
  if (truncated_ || piece.size() > kMaxAnswerBytes - fed_) {
    truncated_ = true;
    return;
  }
  fed_ += piece.size();
  if (garbled_) return;
  if (!in_cells_) {
    const std::size_t take = std::min(piece.size(), kMaxAnswerHead + 8 - head_.size());
    head_.append(piece.substr(0, take));
    if (!header()) {
      garbled_ = garbled_ || head_.size() > kMaxAnswerHead;
      return;
    }
    // What followed the head, all of it from this piece, is the first of the stored texts.
    piece.remove_prefix(take - head_.size());
    std::string().swap(head_);
    in_cells_ = true;
  }
  std::string& shared = out_.packed.shared;
  if (shared.size() < shared_bytes_) {
    const std::size_t take = std::min<std::uint64_t>(piece.size(), shared_bytes_ - shared.size());
    shared.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (!stored()) {
      garbled_ = true;
      return;
    }
    if (piece.empty()) return;
  }
  std::string& bytes = out_.packed.bytes;
  if (bytes.size() < cells_bytes_) {
    const std::size_t take = std::min<std::uint64_t>(piece.size(), cells_bytes_ - bytes.size());
    bytes.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (!cells()) {
      garbled_ = true;
      return;
    }
    if (piece.empty()) return;
  }
  garbled_ = !index(piece);
}

// Reads the head when it is whole: true then, with what followed it left in `head_`.
bool WorkbookTableDecoder::header() {
  std::string_view in = head_;
  auto u64 = [&](std::uint64_t& v) {
    if (in.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
    in.remove_prefix(8);
    return true;
  };
  if (in.size() < kTableMagic.size()) return false;
  if (!in.starts_with(kTableMagic)) {
    garbled_ = true;
    return false;
  }
  in.remove_prefix(kTableMagic.size());
  std::uint64_t width = 0;
  if (!u64(rows_) || !u64(width)) return false;
  if (rows_ == 0 || rows_ > kMaxDataRows || width == 0 || width > kMaxColumns) {
    garbled_ = true;
    return false;
  }
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < width; ++i) {
    std::uint64_t n = 0;
    if (!u64(n)) return false;
    if (n > 4 * kMaxWorkbookHeader) {
      garbled_ = true;
      return false;
    }
    if (in.size() < n) return false;
    names.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  if (!u64(shared_count_) || !u64(shared_bytes_) || !u64(packed_rows_) || !u64(cells_bytes_)) return false;
  // Every cell takes at least one byte, every stored text two; each row reads one packed row, and
  // no packed row goes unread. What the table will hold is checked before anything is reserved.
  const bool counts = packed_rows_ >= 1 && packed_rows_ <= rows_ && cells_bytes_ >= packed_rows_ * width &&
                      shared_count_ <= shared_bytes_ / 2 && (shared_count_ == 0) == (shared_bytes_ == 0);
  if (!counts || cells_bytes_ > kMaxTableBytes || shared_bytes_ > kMaxTableBytes ||
      cells_bytes_ + shared_bytes_ + 8 * (packed_rows_ + shared_count_) + 4 * rows_ > kMaxTableBytes) {
    garbled_ = true;
    return false;
  }
  out_.field_names = std::move(names);
  out_.packed.width = width;
  out_.packed.shared.reserve(shared_bytes_);
  out_.packed.bytes.reserve(cells_bytes_);
  out_.packed.row_starts.reserve(packed_rows_);
  out_.packed.row_of.reserve(rows_);
  packed_text_.reserve(packed_rows_);
  head_.erase(0, head_.size() - in.size());
  return true;
}

// Checks the stored texts that arrived whole since the last call, as cells() does the cells: each
// is a text; when all have come, there are as many as the head said.
bool WorkbookTableDecoder::stored() {
  PackedTable& packed = out_.packed;
  const std::string_view bytes = packed.shared;
  while (shared_checked_ < bytes.size()) {
    const std::string_view rest = bytes.substr(shared_checked_);
    if (static_cast<PackedTable::Tag>(rest[0]) != PackedTable::Tag::Text) return false;
    const std::size_t size = PackedTable::cell_size(rest);
    if (size == PackedTable::kMalformed || (size != PackedTable::kShort && size > shared_bytes_ - shared_checked_)) {
      return false;
    }
    if (size == PackedTable::kShort || size > rest.size()) return true;
    if (packed.shared_starts.size() == shared_count_) return false;
    packed.shared_starts.push_back(shared_checked_);
    shared_checked_ += size;
  }
  if (bytes.size() < shared_bytes_) return true;
  return shared_checked_ == shared_bytes_ && packed.shared_starts.size() == shared_count_;
}

// Checks the cells that arrived whole since the last call; a long text is waited for, its head
// read again each time, its bytes once. A stored text is named only when it has come. Each packed
// row's texts are summed, a stored one each time the row names it, for the row index to count.
bool WorkbookTableDecoder::cells() {
  PackedTable& packed = out_.packed;
  const std::string_view bytes = packed.bytes;
  while (checked_ < bytes.size()) {
    const std::size_t size = PackedTable::cell_size(bytes.substr(checked_));
    if (size == PackedTable::kMalformed || (size != PackedTable::kShort && size > cells_bytes_ - checked_)) return false;
    // A cell whose size or bytes run past what has come waits for more, unless all has come.
    if (size == PackedTable::kShort || size > bytes.size() - checked_) return bytes.size() < cells_bytes_;
    if (cells_seen_ == packed_rows_ * packed.width) return false;
    const std::string_view cell = bytes.substr(checked_, size);
    std::uint64_t text_bytes = 0;
    if (auto index = PackedTable::shared_index(cell)) {
      auto text = packed.shared_text(*index);
      if (!text) return false;
      text_bytes = text->size();
    } else if (static_cast<PackedTable::Tag>(cell[0]) == PackedTable::Tag::Text) {
      text_bytes = PackedTable::text_size(cell);
    }
    if (cells_seen_ % packed.width == 0) {
      packed.row_starts.push_back(checked_);
      packed_text_.push_back(0);
    }
    packed_text_.back() += text_bytes;
    ++cells_seen_;
    checked_ += size;
  }
  return checked_ < cells_bytes_ || cells_seen_ == packed_rows_ * packed.width;
}

// The row index: four bytes a row, each naming a packed row that was read whole; the texts the
// rows expand into stay within what a sheet may expand into.
bool WorkbookTableDecoder::index(std::string_view piece) {
  PackedTable& packed = out_.packed;
  // Only after every cell was read: a row is looked up among the packed rows read, not the ones
  // the head announced.
  if (checked_ != cells_bytes_ || cells_seen_ != packed_rows_ * packed.width) return false;
  for (char byte : piece) {
    if (packed.row_of.size() == rows_) return false;
    index_carry_ |= std::uint32_t{static_cast<unsigned char>(byte)} << (8 * index_bytes_);
    if (++index_bytes_ < 4) continue;
    if (index_carry_ >= packed_text_.size()) return false;
    if (packed_text_[index_carry_] > kMaxExpandedText - expanded_) return false;
    expanded_ += packed_text_[index_carry_];
    packed.row_of.push_back(index_carry_);
    index_carry_ = 0;
    index_bytes_ = 0;
  }
  return true;
}

Result<ParsedDataset> WorkbookTableDecoder::finish() {
  if (garbled_ || !in_cells_ || shared_checked_ != shared_bytes_ || checked_ != cells_bytes_ ||
      cells_seen_ != packed_rows_ * out_.packed.width || out_.packed.row_of.size() != rows_ || index_bytes_ != 0) {
    return fail(std::string("The dropped workbook could not be opened: its reader answered with a damaged table"));
  }
  std::vector<std::uint64_t>().swap(packed_text_);
  out_.table_rows = rows_;
  return std::move(out_);
}

Result<ParsedDataset> decode_workbook_table(std::string_view bytes, std::string_view extension) {
  WorkbookTableDecoder decoder(extension);
  decoder.feed(bytes);
  if (decoder.truncated()) {
    return fail(std::string("The dropped workbook could not be opened: its reader answered with a damaged table"));
  }
  return decoder.finish();
}

Result<ParsedDataset> parse_workbook_dataset(std::string_view bytes, std::string_view extension,
                                             std::optional<spreadsheet::Format> format,
                                             const std::function<void()>& taken) {
  auto program = TQ_TRY(worker_program());
  process::Command cmd(program.string());
  cmd.arg(std::string(extension)).arg(std::string(workbook_format_name(format))).arg(std::to_string(::getpid()));
  process::RunOptions options;
  options.timeout = kWorkerDeadline;
  options.stdin_view = bytes;
  options.on_input_done = taken;
  options.kill_grace = std::chrono::milliseconds(0);
  options.pipe_linger = std::chrono::milliseconds(100);
  // The answer is read into the table as it arrives: it is never held beside it.
  WorkbookTableDecoder answer(extension);
  options.on_out = [&answer](std::string_view piece) { answer.feed(piece); };
  auto run = process::run(std::move(cmd), options);
  if (!run) return fail(fmt::format("The dropped workbook could not be opened: its reader could not start: {}", run.error()));
  const auto& status = run->status;
  using Kind = process::ExitStatus::Kind;
  if (run->timed_out || (status.kind == Kind::signaled && status.code == SIGXCPU)) {
    return fail(fmt::format("The dropped workbook could not be opened: reading it took longer than {} seconds",
                            kWorkerDeadline.count()));
  }
  if (status.kind == Kind::exited && status.code == 1 && !run->err.empty()) {
    std::string message = text::from_utf8_lossy(run->err);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return fail(std::move(message));
  }
  if (!status.success() || answer.truncated()) {
    return fail(fmt::format("The dropped workbook could not be opened: its reader ended with {}; the file may be damaged",
                            status.describe()));
  }
  return answer.finish();
}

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

const json::Value* ParsedDataset::field(std::size_t index, std::string_view name, json::Value& scratch) const {
  if (table_rows == 0) return json_fields::member(records[index], name);
  auto column = std::find(field_names.begin(), field_names.end(), name);
  if (column == field_names.end()) return nullptr;
  const auto col = static_cast<std::size_t>(column - field_names.begin());
  if (packed.rows()) {
    scratch = packed.cell(index, col);
    return &scratch;
  }
  return &cells[index * field_names.size() + col];
}

json::Value ParsedDataset::row(std::size_t index) const {
  if (table_rows == 0) return records[index];
  json::Value object = json::Value::object();
  const std::size_t width = field_names.size();
  if (packed.rows()) {
    packed.each_cell(index, [&](std::size_t i, json::Value&& value) { object.emplace(field_names[i], std::move(value)); });
    return object;
  }
  for (std::size_t i = 0; i < width; ++i) object.emplace(field_names[i], cells[index * width + i]);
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
  const std::size_t width = field_names.size();
  std::vector<json::Value*> members;
  for (const std::string& name : field_names) members.push_back(&object[name]);
  for (std::size_t r = 0; r < table_rows; ++r) {
    if (packed.rows()) {
      packed.each_cell(r, [&](std::size_t i, json::Value&& value) { *members[i] = std::move(value); });
    } else {
      for (std::size_t i = 0; i < width; ++i) *members[i] = cells[r * width + i];
    }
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
