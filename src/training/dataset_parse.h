#pragma once

// Turns one dropped dataset file (delimited text, JSON, JSON lines or a workbook) into ordered
// field names and rows, or an evaluation report into its summary.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "workbook/spreadsheet.h"
#include "training/packed_table.h"

namespace tq::remote_training {

struct BenchmarkReportSummary {
  std::string dataset_name;
  std::optional<std::string> model_name;
  double score = 0;
  std::uint64_t evaluated_examples = 0;
};
TQ_JSON_RECORD(BenchmarkReportSummary, TQ_JSON_FIELD(dataset_name), TQ_JSON_FIELD(model_name),
               TQ_JSON_FIELD(score), TQ_JSON_FIELD(evaluated_examples))

// Rows are read through row_count, field, row and visit_rows, whichever form holds them.
struct ParsedDataset {
  std::string source_format;
  std::string artifact_kind;
  std::vector<std::string> field_names;
  // JSON and JSON lines: the records as read.
  std::vector<json::Value> records;
  // Delimited text: `table_rows` rows of field_names.size() cells, row by row and in field_names
  // order. A fraction of the memory of one object per row.
  std::vector<json::Value> cells;
  // Workbooks: the same rows packed, a few bytes a cell, a repeated row or text once.
  PackedTable packed;
  std::size_t table_rows = 0;
  std::optional<BenchmarkReportSummary> benchmark;

  std::size_t row_count() const { return table_rows ? table_rows : records.size(); }
  // The member `name` of row `index`; none when the row is not an object or has no such member.
  // A packed cell is read into `scratch`.
  const json::Value* field(std::size_t index, std::string_view name, json::Value& scratch) const;
  // Row `index` as a JSON value: a table row as the object of its fields.
  json::Value row(std::size_t index) const;
  // Each row in order until `visit` returns false. Records are passed as stored; a table row as
  // an object built for the call.
  void visit_rows(const std::function<bool(const json::Value&)>& visit) const;
};

// The path names the format by its extension; the bytes are the whole file as it was read (a
// workbook too is parsed from them, never opened again by path).
Result<ParsedDataset> parse_structured_dataset(std::string_view path, std::string_view bytes);
// The same, letting the bytes go as soon as nothing needs them: a workbook's once its reader has
// taken them, so that the file is not held here beside the table its reader answers with.
Result<ParsedDataset> parse_owned_dataset(std::string_view path, std::string&& bytes);

// `delimiter` 0 detects it from the first records (see detect_delimiter): comma, tab, semicolon,
// pipe, or none for a text of one column.
Result<ParsedDataset> parse_delimited_dataset(std::string_view bytes, char delimiter);
// The same table as JSON lines, read twice from the bytes and never held: first
// {"field_names": [...], "row_count": n, "source_format": "csv" or "tsv"}, then each row as the
// array of its trimmed cells, in field order. A refusal comes before anything is written.
Status write_delimited_rows(std::string_view bytes, char delimiter, const std::function<void(std::string_view)>& write);
// The delimiter a file's extension settles (tab for "tsv" and "tab", in any case), else 0.
char delimiter_named_by(std::optional<std::string_view> extension);
// `format` is "json", "jsonl" or "ndjson".
Result<ParsedDataset> parse_json_dataset(std::string_view bytes, std::string_view format);
// `extension` as written in the file name; `format` as the extension selects it, or none to try
// each reader in turn. The workbook is read in a worker process (tarnquiver-workbook-read, beside
// the application) with limits of its own: a reader's crash, an allocation that fails or a read
// past its deadline is answered as a refusal, and the application goes on.
// `taken`, when set, is called once the worker holds the bytes (or stopped reading them).
Result<ParsedDataset> parse_workbook_dataset(std::string_view bytes, std::string_view extension,
                                             std::optional<spreadsheet::Format> format,
                                             const std::function<void()>& taken = {});
// The same read in this process: what the worker runs.
Result<ParsedDataset> read_workbook_dataset(std::string_view bytes, std::string_view extension,
                                            std::optional<spreadsheet::Format> format);
// The worker's answer: a workbook table's field names, stored texts, packed rows and row index,
// handed to `write` a piece at a time, and back: `feed` takes the answer in pieces as they arrive,
// each byte looked at once.
void encode_workbook_table(const ParsedDataset& table, const std::function<void(std::string_view)>& write);
// The same table as JSON lines: first {"field_names": [...], "row_count": n}, then each row as
// the array of its cells' JSON values (workbook_cell_value), in field order. A text of at least
// kWorkbookTextOnceBytes that several cells hold (a shared string, a repeated row) is written
// once, before the first row that holds it, as the line {"stored": i, "bytes": n, "uses": k}
// followed by its n bytes of UTF-8 and a newline; each of its k cells is {"stored": i}.
inline constexpr std::size_t kWorkbookTextOnceBytes = 4096;
void write_workbook_rows(const ParsedDataset& table, const std::function<void(std::string_view)>& write);
class WorkbookTableDecoder {
 public:
  explicit WorkbookTableDecoder(std::string_view extension);
  void feed(std::string_view piece);
  // More was fed than any table's answer holds; the excess was dropped.
  bool truncated() const { return truncated_; }
  Result<ParsedDataset> finish();

 private:
  bool header();
  bool stored();
  bool cells();
  bool index(std::string_view piece);

  ParsedDataset out_;
  std::string head_;  // the answer up to its stored texts
  std::uint64_t rows_ = 0;
  std::uint64_t shared_count_ = 0;
  std::uint64_t shared_bytes_ = 0;
  std::size_t shared_checked_ = 0;  // bytes of the stored texts checked whole
  std::uint64_t packed_rows_ = 0;
  std::uint64_t cells_bytes_ = 0;
  std::vector<std::uint64_t> packed_text_;  // each packed row's text bytes
  std::uint64_t expanded_ = 0;  // the text bytes of every row, a stored text each time it is named
  std::uint32_t index_carry_ = 0;  // the row index's entry read so far
  int index_bytes_ = 0;
  std::uint64_t fed_ = 0;
  bool in_cells_ = false;
  std::size_t checked_ = 0;  // bytes of the cells checked whole
  std::uint64_t cells_seen_ = 0;
  bool garbled_ = false;
  bool truncated_ = false;
};
Result<ParsedDataset> decode_workbook_table(std::string_view bytes, std::string_view extension);
// "xls", "xlsx", "xlsb", "ods", or "any" for none; false for another name.
std::string_view workbook_format_name(std::optional<spreadsheet::Format> format);
bool workbook_format_named(std::string_view name, std::optional<spreadsheet::Format>& format);
json::Value workbook_cell_value(const spreadsheet::Cell& cell);
std::vector<std::string> dataset_field_names(const std::vector<json::Value>& records);

}  // namespace tq::remote_training
