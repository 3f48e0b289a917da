#pragma once

// Custom evaluations: a named, fixed set of examples with one scoring rule, imported from the
// text of a CSV or JSON-lines file, kept in the store, and scored answer by answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "platform/shell.h"
#include "store/records.h"

namespace tq {

class Db;

namespace custom_evals {

inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxExamples = 500;
inline constexpr std::size_t kMaxSkippedShown = 20;

struct ScoringRule {
  enum class Kind : std::uint8_t { exact, contains, regex };
  Kind kind = Kind::exact;

  // "unknown scoring rule: {} (expected exact, contains, or regex)"; exact text, no folding.
  static Result<ScoringRule> parse(std::string_view text);
  std::string_view text() const;
};

// 1.0 or 0.0; fails only for a "regex" pattern that does not compile.
Result<double> score_output(ScoringRule rule, std::string_view expected, std::string_view output);

struct ImportCustomEvalRequest {
  std::string name;
  std::string scoring_rule;
  std::string format;
  std::string content;
  std::optional<std::string> source_file;
};
TQ_JSON_RECORD(ImportCustomEvalRequest, TQ_JSON_FIELD(name), TQ_JSON_FIELD(scoring_rule), TQ_JSON_FIELD(format),
               TQ_JSON_FIELD(content), TQ_JSON_FIELD(source_file))

struct ParsedExample {
  std::string task_id;
  std::string prompt;
  std::string expected;
  std::uint64_t line = 0;
};

struct ImportRowError {
  std::uint64_t line = 0;
  std::string reason;
};
TQ_JSON_RECORD(ImportRowError, TQ_JSON_FIELD(line), TQ_JSON_FIELD(reason))

struct ParsedRows {
  std::vector<ParsedExample> examples;
  std::vector<ImportRowError> errors;
};

// The rows of a file (after its byte-order mark) as accepted examples and rejected rows; a CSV
// file without a usable header fails as a whole.
Result<ParsedRows> parse_csv_rows(std::string_view content);
ParsedRows parse_jsonl_rows(std::string_view content);

struct CustomEvalImportResult {
  std::string schema_version;
  std::string eval_id;
  std::string name;
  std::string scoring_rule;
  std::uint64_t imported = 0;
  std::uint64_t skipped_total = 0;
  std::vector<ImportRowError> skipped;
  std::string harness_sha256;
};
TQ_JSON_RECORD(CustomEvalImportResult, TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(eval_id), TQ_JSON_FIELD(name),
               TQ_JSON_FIELD(scoring_rule), TQ_JSON_FIELD(imported), TQ_JSON_FIELD(skipped_total),
               TQ_JSON_FIELD(skipped), TQ_JSON_FIELD(harness_sha256))

// SHA-256 of the compact harness document of the accepted examples.
std::string harness_sha256(std::string_view name, ScoringRule rule, const std::vector<ParsedExample>& examples);
// The name's slug followed by "-" and the milliseconds.
std::string eval_id_for(std::string_view trimmed_name, std::int64_t unix_ms);

// The whole import; `now_ms` names the evaluation (the current time when absent).
Result<CustomEvalImportResult> import_custom_eval(Db& db, const ImportCustomEvalRequest& request,
                                                  std::optional<std::int64_t> now_ms = std::nullopt);
Result<std::vector<db::CustomEvalRow>> list_custom_evals(Db& db);
Result<bool> delete_custom_eval(Db& db, std::string_view eval_id);

// The store of a running application, or "database unavailable".
Result<std::shared_ptr<Db>> app_db(const shell::AppHandle& app);

}  // namespace custom_evals

}  // namespace tq
