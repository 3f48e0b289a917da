#pragma once

// Turns one dropped dataset file (delimited text, JSON, JSON lines or a workbook) into ordered
// field names and rows, or an evaluation report into its summary.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "workbook/spreadsheet.h"
#include "training/packed_table.h"

namespace tq::remote_training {

// The stated bounds of a dropped table: data rows after a header, and columns.
inline constexpr std::size_t kMaxDataRows = 250'000;
inline constexpr std::size_t kMaxColumns = 128;
// A workbook header's display text is cut to this many characters.
inline constexpr std::size_t kMaxWorkbookHeader = 120;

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
  // Delimited text and workbooks: `table_rows` rows of field_names.size() cells in field_names
  // order, packed a few bytes a cell (a workbook's repeated row or text once).
  PackedTable packed;
  std::size_t table_rows = 0;
  std::optional<BenchmarkReportSummary> benchmark;
  // Workbooks: how the sheet shows cells of its first kShownRows data rows where that says more
  // than their values (a date serial as its date, a fraction as a percent), for a preview.
  struct ShownCell {
    std::size_t row = 0;
    std::size_t col = 0;
    std::string text;
  };
  static constexpr std::size_t kShownRows = 8;
  std::vector<ShownCell> shown;
  // That text for row `row`'s cell in column `col`, when the sheet shows it so.
  const std::string* shown_text(std::size_t row, std::size_t col) const;

  std::size_t row_count() const { return table_rows ? table_rows : records.size(); }
  // The member `name` of row `index`; none when the row is not an object or has no such member.
  // A packed cell is read into `scratch`.
  const json::Value* field(std::size_t index, std::string_view name, json::Value& scratch) const;
  // Row `index` as a JSON value: a table row as the object of its fields.
  json::Value row(std::size_t index) const;
  // Each row in order until `visit` returns false. Records are passed as stored; a table row as
  // an object built for the call.
  void visit_rows(const std::function<bool(const json::Value&)>& visit) const;

  // A table (delimited text or a workbook) has rows of cells, which may be read as they are held:
  bool is_table() const { return table_rows > 0; }
  // Each cell of table row `index`, without building its JSON value: `visit(col, view)`; a
  // delimited cell is a text. A text the table stores once for many cells comes with its number.
  template <class F>
  void each_table_cell(std::size_t index, F&& visit) const {
    packed.each_view(index, visit);
  }
  // The packed row table row `index` reads: rows that share one are the same row, which the sheet
  // repeats. Each delimited row is its own.
  std::uint64_t table_row_key(std::size_t index) const { return packed.row_of[index]; }
  // Cell `col` of table row `index` as a JSON value.
  json::Value table_value(std::size_t index, std::size_t col) const { return packed.cell(index, col); }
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
// The memory the machine has available now (what the system could give without taking it from
// anyone), in bytes; 0 when it cannot be read.
std::uint64_t memory_available();
// What reading a workbook may hold, from the memory the machine has available: a read's road is
// two processes (the reader and the application or tool that takes its answer) and may hold all
// of it, each side half.
spreadsheet::Limits reading_limits(std::uint64_t available);

// `extension` as written in the file name; `format` as the extension selects it, or none to try
// each reader in turn. The workbook is read in a worker process (tarnquiver-workbook-read, beside
// the application) with limits of its own: a reader's crash, an allocation that fails or a read
// past its deadline is answered as a refusal, and the application goes on. The worker may hold
// half of the memory the machine has available when the read starts, and its answer, held here,
// no more than the other half.
// `taken`, when set, is called once the worker holds the bytes (or stopped reading them).
Result<ParsedDataset> parse_workbook_dataset(std::string_view bytes, std::string_view extension,
                                             std::optional<spreadsheet::Format> format,
                                             const std::function<void()>& taken = {});
// The same read in this process: what the worker runs. The table's stored texts are the reader's
// own, kept alive by the table.
Result<ParsedDataset> read_workbook_dataset(std::string_view bytes, std::string_view extension,
                                            std::optional<spreadsheet::Format> format,
                                            const spreadsheet::Limits& limits);
// The worker's answer: a workbook table's field names, stored texts, packed rows and row index,
// handed to `write` a piece at a time, and back: `feed` takes the answer in pieces as they arrive,
// each byte looked at once.
// With `let_go`, the pages of the table's texts and packed rows are handed back to the system as
// soon as they are written, so that the worker and whoever reads its answer do not each hold the
// whole table at once; the table is spent.
void encode_workbook_table(const ParsedDataset& table, const std::function<void(std::string_view)>& write,
                           bool let_go = false);
// The same table as JSON lines for the bundled tool: first {"field_names": [...], "row_count": n},
// then each row as the array of its cells' JSON values (workbook_cell_value), in field order. A
// text that crosses once is written before the first row that holds it, as the line {"stored": i,
// "bytes": n, "uses": k} followed by its n bytes of UTF-8 and a newline, and each of its k cells
// is {"stored": i}: a text of kWorkbookTextOnceBytes or more that several written cells hold (a
// shared string, a text of a row the sheet places again), and any text of kWorkbookRawTextBytes
// or more, so that a row's line holds no long text to escape and parse. Rows that repeat the row
// before them (a row a sheet repeats) are the line {"repeat": k} after it.
//
// What the tool will hold at once while it takes the rows (the texts of a row, each as a string
// of its own, and the texts that crossed once until their last cell) is counted before anything
// is written, against `tool_share`; a table past it is refused in words naming `limits`'s figure.
// With `let_go`, a packed row's and a long text's pages go back to the system after the last row
// that reads them is written; the table is spent.
inline constexpr std::size_t kWorkbookTextOnceBytes = 64;
inline constexpr std::size_t kWorkbookRawTextBytes = 4096;
Status write_workbook_rows(const ParsedDataset& table, const spreadsheet::Limits& limits,
                           const std::function<void(std::string_view)>& write, bool let_go = false);
class WorkbookTableDecoder {
 public:
  // `most`: what the table may hold here (the share of the read's road this side was given).
  explicit WorkbookTableDecoder(std::string_view extension, std::uint64_t most = std::numeric_limits<std::uint64_t>::max());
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
  std::uint64_t most_;
  std::uint64_t most_answer_;
  std::string head_;  // the answer up to its stored texts
  std::shared_ptr<std::string> stored_bytes_;  // the stored texts as they came, owned by the table
  std::uint64_t rows_ = 0;
  std::uint64_t shared_count_ = 0;
  std::uint64_t shared_bytes_ = 0;
  std::size_t shared_checked_ = 0;  // bytes of the stored texts checked whole
  std::uint64_t packed_rows_ = 0;
  std::uint64_t cells_bytes_ = 0;
  std::uint32_t index_carry_ = 0;  // the row index's entry read so far
  int index_bytes_ = 0;
  std::uint64_t fed_ = 0;
  bool in_cells_ = false;
  std::size_t checked_ = 0;  // bytes of the cells checked whole
  std::uint64_t cells_seen_ = 0;
  bool garbled_ = false;
  bool truncated_ = false;
};
Result<ParsedDataset> decode_workbook_table(std::string_view bytes, std::string_view extension,
                                            std::uint64_t most = std::numeric_limits<std::uint64_t>::max());
// "xls", "xlsx", "xlsb", "ods", or "any" for none; false for another name.
std::string_view workbook_format_name(std::optional<spreadsheet::Format> format);
bool workbook_format_named(std::string_view name, std::optional<spreadsheet::Format>& format);
json::Value workbook_cell_value(const spreadsheet::Cell& cell);
std::vector<std::string> dataset_field_names(const std::vector<json::Value>& records);
// "column_{}" with the 1-based column number: the name of a column whose header names none.
std::string generated_field_name(std::size_t i);

}  // namespace tq::remote_training
