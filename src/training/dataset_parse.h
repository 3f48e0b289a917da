#pragma once

// Turns one dropped dataset file (delimited text, JSON, JSON lines or a workbook) into ordered
// field names and JSON records, or an evaluation report into its summary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/spreadsheet.h"

namespace tq::remote_training {

struct BenchmarkReportSummary {
  std::string dataset_name;
  std::optional<std::string> model_name;
  double score = 0;
  std::uint64_t evaluated_examples = 0;
};
TQ_JSON_RECORD(BenchmarkReportSummary, TQ_JSON_FIELD(dataset_name), TQ_JSON_FIELD(model_name),
               TQ_JSON_FIELD(score), TQ_JSON_FIELD(evaluated_examples))

struct ParsedDataset {
  std::string source_format;
  std::string artifact_kind;
  std::vector<std::string> field_names;
  std::vector<json::Value> records;
  std::optional<BenchmarkReportSummary> benchmark;
};

// The path names the format by its extension; the bytes are the whole file as it was read (a
// workbook too is parsed from them, never opened again by path).
Result<ParsedDataset> parse_structured_dataset(std::string_view path, std::string_view bytes);

// `delimiter` 0 detects tab or comma from the first lines.
Result<ParsedDataset> parse_delimited_dataset(std::string_view bytes, char delimiter);
// `format` is "json", "jsonl" or "ndjson".
Result<ParsedDataset> parse_json_dataset(std::string_view bytes, std::string_view format);
// `extension` as written in the file name; `format` as the extension selects it, or none to try
// each reader in turn.
Result<ParsedDataset> parse_workbook_dataset(std::string_view bytes, std::string_view extension,
                                             std::optional<spreadsheet::Format> format);
json::Value workbook_cell_value(const spreadsheet::Cell& cell);
std::vector<std::string> dataset_field_names(const std::vector<json::Value>& records);

}  // namespace tq::remote_training
