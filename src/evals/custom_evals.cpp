/*
 * Turns the text of a CSV or JSON-lines file into a stored evaluation and scores answers against
 * it. import_custom_eval drives the work: it checks the name and the rule, picks a parser, drops
 * repeated task ids and patterns that do not compile, then hashes, names and inserts what is left.
 * Both parsers return accepted examples beside rejected rows, and the later steps add to the same
 * error list, so one bad row does not stop the import. Import and scoring share one pattern
 * compiler, so they agree on which patterns are valid. The store is written only after every check
 * has passed.
 */
#include "evals/custom_evals.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "store/db.h"

namespace tq::custom_evals {

namespace {

constexpr std::string_view kImportSchema = "tarnquiver.custom_eval_import.v1";
// Part of the hashed document, so a change here changes the hash of every evaluation imported
// afterwards.
constexpr std::string_view kHarnessKind = "tarnquiver.custom_eval.v1";
// Counted in bytes of the slug, with its dashes but without the time suffix.
constexpr std::size_t kSlugLimit = 24;

// RE2 keeps its default memory budget: a pattern too large for it is refused like a syntax
// error. Errors are reported to the caller, never logged.
Result<std::unique_ptr<RE2>> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return fail(fmt::format("invalid regex pattern: {}", re->error()));
  return re;
}

// Folds ASCII letters only and ignores the locale; the bytes of other UTF-8 characters pass
// through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty line reaches this as a record with one empty field, and a line of bare commas as
// several; both count as blank.
bool blank_record(const std::vector<std::string>& record) {
  return std::all_of(record.begin(), record.end(), [](const std::string& f) { return text::is_blank(f); });
}

// Cuts the text into records of fields. Quotes switch a field into quoted mode wherever they
// stand in it; CR, LF and CR LF each end one record.
std::vector<std::vector<std::string>> csv_records(std::string_view s) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside quotes stands for one quote: "a""b" in quotes yields a"b.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          field += '"';
          i += 2;
        } else {
          quoted = false;  // the next character is read again outside quotes
          i += 1;
        }
      } else {
        // Commas and line breaks are plain data here, so one record may span several lines. A
        // quote that is never closed takes in the rest of the text.
        field += c;
        i += 1;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      // A moved-from string has no guaranteed content, so it must be cleared before it is filled
      // again.
      field.clear();
    } else if (c == '\n' || c == '\r') {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
      // Steps over the LF of a CR LF pair, which would otherwise end a second, empty record and
      // shift all later row numbers.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      field += c;
    }
    ++i;
  }
  // Keeps a last record that has no line end. After a final line break both are empty, so no extra
  // record appears.
  if (!field.empty() || !record.empty()) {
    record.push_back(std::move(field));
    records.push_back(std::move(record));
  }
  return records;
}

// The leftmost matching column wins, whatever the order of `names`: for the header "input,prompt"
// the result is 0 even when "prompt" is listed first.
std::optional<std::size_t> find_column(const std::vector<std::string>& header,
                                       std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    for (auto n : names) {
      if (header[i] == n) return i;
    }
  }
  return std::nullopt;
}

// A present `key` decides alone, whatever its value.
const json::Value* first_present(const json::Value& row, std::initializer_list<const char*> keys) {
  // Here the order of `keys` decides, not the order in the row. With {"input": null, "prompt":
  // "x"} the null is returned and the caller rejects the row. The pointer refers into `row`.
  for (const char* k : keys) {
    auto it = row.find(k);
    if (it != row.end()) return &*it;
  }
  return nullptr;
}

// Takes the null pointer of a failed lookup, so callers need no separate test for a missing key.
bool usable_text(const json::Value* v) { return v && v->is_string() && !text::is_blank(v->get_ref<const std::string&>()); }

}  // namespace

Result<ScoringRule> ScoringRule::parse(std::string_view text) {
  if (text == "exact") return ScoringRule{Kind::exact};
  if (text == "contains") return ScoringRule{Kind::contains};
  if (text == "regex") return ScoringRule{Kind::regex};
  return fail(fmt::format("unknown scoring rule: {} (expected exact, contains, or regex)", text));
}

std::string_view ScoringRule::text() const {
  switch (kind) {
    case Kind::exact: return "exact";
    case Kind::contains: return "contains";
    case Kind::regex: return "regex";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "exact";
}

Result<double> score_output(ScoringRule rule, std::string_view expected, std::string_view output) {
  switch (rule.kind) {
    case ScoringRule::Kind::exact:
      // Surrounding whitespace is ignored on both sides, but case and inner spacing must match.
      return text::trim(output) == text::trim(expected) ? 1.0 : 0.0;
    case ScoringRule::Kind::contains:
      // The expected text is not trimmed here, so spaces around it must occur in the answer too.
      // An empty one would match every answer; both parsers refuse blank expected values.
      return output.find(expected) != std::string_view::npos ? 1.0 : 0.0;
    case ScoringRule::Kind::regex: {
      // The pattern is compiled again on each call, and a compile error becomes the error of the
      // scoring.
      auto re = TQ_TRY(compile(expected));
      // A match anywhere in the answer is enough; a pattern that must cover the whole answer needs
      // its own anchors.
      return RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), *re) ? 1.0 : 0.0;
    }
  }
  return 0.0;
}

Result<ParsedRows> parse_csv_rows(std::string_view content) {
  const auto records = csv_records(content);
  if (records.empty()) return fail("CSV file is empty");
  std::size_t header_at = 0;
  while (header_at < records.size() && blank_record(records[header_at])) ++header_at;
  if (header_at == records.size()) return fail("CSV file is empty");

  std::vector<std::string> header;
  // Header names are compared trimmed and in lower case, so " Prompt " is found as "prompt".
  for (const auto& cell : records[header_at]) header.push_back(ascii_lower(text::trim(cell)));
  const auto prompt_col = find_column(header, {"prompt", "input"});
  if (!prompt_col) return fail("CSV header must include an 'input' or 'prompt' column");
  const auto expected_col = find_column(header, {"expected_output", "scoring_hint", "expected"});
  if (!expected_col) return fail("CSV header must include an 'expected', 'expected_output', or 'scoring_hint' column");
  const auto id_col = find_column(header, {"task_id", "id"});
  // The smallest width that makes every indexed cell exist. With the prompt in column 0, the id in
  // 1 and the expected text in 2, it is 3. A missing id column adds nothing.
  const std::size_t needed = std::max({*prompt_col, *expected_col, id_col.value_or(0)}) + 1;

  ParsedRows out;
  for (std::size_t r = header_at + 1; r < records.size(); ++r) {
    const auto& rec = records[r];
    // One-based position among all records, with blank ones and the header counted: under a header
    // in the first record, data starts at 2. Records are counted, not physical lines, so a quoted
    // line break does not raise it.
    const std::uint64_t number = r + 1;
    if (blank_record(rec)) continue;
    // Must come before the cells are indexed below. Extra cells are ignored.
    if (rec.size() < needed) {
      out.errors.push_back({number, fmt::format("expected at least {} columns, found {}", needed, rec.size())});
      continue;
    }
    if (text::is_blank(rec[*prompt_col])) {
      out.errors.push_back({number, "empty prompt cell"});
      continue;
    }
    if (text::is_blank(rec[*expected_col])) {
      out.errors.push_back({number, "empty expected cell"});
      continue;
    }
    std::string task_id;
    if (id_col && !text::is_blank(rec[*id_col])) {
      task_id = std::string(text::trim(rec[*id_col]));
    } else {
      task_id = fmt::format("row-{}", number);
    }
    // Only the id was trimmed; prompt and expected text keep their whitespace as written.
    out.examples.push_back({std::move(task_id), rec[*prompt_col], rec[*expected_col], number});
  }
  return out;
}

// Returns no Result because each failure belongs to a single line; empty content gives neither
// examples nor errors.
ParsedRows parse_jsonl_rows(std::string_view content) {
  ParsedRows out;
  std::uint64_t number = 0;
  std::size_t start = 0;
  // The bound includes the end so that text after the last line break is still read; a last line
  // without a break sets `start` past the size and ends the loop.
  while (start <= content.size()) {
    const std::size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    ++number;
    start = end == std::string_view::npos ? content.size() + 1 : end + 1;
    if (text::is_blank(line)) continue;

    auto value = json::parse(text::trim(line));
    if (!value) {
      out.errors.push_back({number, fmt::format("invalid JSON: {}", value.error())});
      continue;
    }
    if (!value->is_object()) {
      out.errors.push_back({number, "row is not a JSON object"});
      continue;
    }
    const json::Value* prompt = first_present(*value, {"input", "prompt"});
    if (!usable_text(prompt)) {
      out.errors.push_back({number, "missing or empty 'input'/'prompt' field"});
      continue;
    }
    const json::Value* expected = first_present(*value, {"expected", "expected_output", "scoring_hint"});
    if (!usable_text(expected)) {
      out.errors.push_back({number, "missing or empty 'expected'/'expected_output'/'scoring_hint' field"});
      continue;
    }
    // Fallback id, kept when the id is missing, blank, or neither text nor a number. A numeric id
    // becomes its JSON text, so 7 gives "7".
    std::string task_id = fmt::format("row-{}", number);
    if (const json::Value* id = first_present(*value, {"id", "task_id"})) {
      if (usable_text(id)) {
        task_id = std::string(text::trim(id->get_ref<const std::string&>()));
      } else if (id->is_number()) {
        task_id = json::write(*id);
      }
    }
    out.examples.push_back({std::move(task_id), prompt->get<std::string>(), expected->get<std::string>(), number});
  }
  return out;
}

// The examples are hashed in the order given, so reordering them changes the result. Time and
// source file are left out, so importing the same content again under the same name and rule gives
// the same hash.
std::string harness_sha256(std::string_view name, ScoringRule rule, const std::vector<ParsedExample>& examples) {
  json::Value doc = json::Value::object();
  json::Value list = json::Value::array();
  for (const auto& e : examples) {
    list.push_back({{"expected", e.expected}, {"prompt", e.prompt}, {"task_id", e.task_id}});
  }
  doc["examples"] = std::move(list);
  doc["kind"] = kHarnessKind;
  doc["name"] = std::string(name);
  doc["scoring_rule"] = std::string(rule.text());
  // The value tree keeps keys in ascending byte order, which the hash depends on.
  return crypto::sha256_hex(json::write(doc));
}

std::string eval_id_for(std::string_view trimmed_name, std::int64_t unix_ms) {
  // Byte by byte gives the same slug as character by character: every byte of a non-ASCII
  // character maps to the one "-" that its first byte already placed.
  std::string slug;
  // "My Eval (v2)" becomes "my-eval-v2-", as a run of other characters yields one dash, and the
  // trim below drops the last dash. The limit applies before that trim.
  for (const char c : trimmed_name) {
    if (slug.size() >= kSlugLimit) break;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  // A name without ASCII letters or digits, such as one all in Cyrillic, ends up here.
  if (slug.empty()) slug = "eval";
  return fmt::format("{}-{}", slug, unix_ms);
}

Result<CustomEvalImportResult> import_custom_eval(Db& db, const ImportCustomEvalRequest& request,
                                                  std::optional<std::int64_t> now_ms) {
  const std::string name(text::trim(request.name));
  if (name.empty()) return fail("name is required");
  if (text::char_count(name) > kMaxNameChars) return fail(fmt::format("name is too long (max {} chars)", kMaxNameChars));
  const ScoringRule rule = TQ_TRY(ScoringRule::parse(request.scoring_rule));
  std::string_view content = request.content;
  // Left in place, the byte-order mark would stick to the first header cell or break the JSON of
  // the first line.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);

  ParsedRows rows;
  if (request.format == "csv") {
    rows = TQ_TRY(parse_csv_rows(content));
  } else if (request.format == "jsonl") {
    rows = parse_jsonl_rows(content);
  } else {
    return fail(fmt::format("unknown eval file format: {} (expected jsonl or csv)", request.format));
  }

  std::vector<ParsedExample> unique;
  std::set<std::string, std::less<>> seen;
  for (auto& e : rows.examples) {
    // The first row with an id keeps it. This runs before the pattern check, so a row whose
    // pattern is refused below still blocks later rows with its id.
    if (!seen.insert(e.task_id).second) {
      rows.errors.push_back({e.line, fmt::format("duplicate task id '{}'", e.task_id)});
      continue;
    }
    unique.push_back(std::move(e));
  }
  std::vector<ParsedExample> accepted;
  for (auto& e : unique) {
    if (rule.kind == ScoringRule::Kind::regex) {
      // Compiled only as a test, so that a bad pattern shows up as a skipped row now and not as a
      // scoring error during a run.
      if (auto re = compile(e.expected); !re) {
        rows.errors.push_back({e.line, re.error()});
        continue;
      }
    }
    accepted.push_back(std::move(e));
  }
  // Parser, duplicate and pattern errors were appended in separate passes; sorting puts them back
  // in file order, which the "first" error and the shortened list below depend on.
  std::stable_sort(rows.errors.begin(), rows.errors.end(),
                   [](const ImportRowError& a, const ImportRowError& b) { return a.line < b.line; });

  // Only accepted examples count: 500 pass, while 501 fail the whole import instead of being cut.
  if (accepted.size() > kMaxExamples) {
    return fail(fmt::format("too many examples: {} (max {} per eval)", accepted.size(), kMaxExamples));
  }
  if (accepted.empty()) {
    if (rows.errors.empty()) return fail("no examples found in file");
    const auto& first = rows.errors.front();
    return fail(fmt::format("no valid examples ({} malformed rows; first: line {}: {})", rows.errors.size(),
                            first.line, first.reason));
  }

  CustomEvalImportResult result;
  result.schema_version = std::string(kImportSchema);
  result.harness_sha256 = harness_sha256(name, rule, accepted);
  result.eval_id = eval_id_for(name, now_ms.value_or(time::unix_millis(time::now())));
  result.name = name;
  result.scoring_rule = std::string(rule.text());

  db::CustomEvalInput input;
  input.eval_id = result.eval_id;
  input.name = name;
  input.scoring_rule = result.scoring_rule;
  for (const auto& e : accepted) input.examples.push_back({e.task_id, e.prompt, e.expected});
  input.harness_sha256 = result.harness_sha256;
  input.source_file = request.source_file;
  TQ_CHECK(db.insert_custom_eval(input));

  result.imported = accepted.size();
  result.skipped_total = rows.errors.size();
  // The list is cut but the total is not: 35 rejected rows give skipped_total 35 and the first 20
  // of them.
  const std::size_t shown = std::min(rows.errors.size(), kMaxSkippedShown);
  result.skipped.assign(rows.errors.begin(), rows.errors.begin() + static_cast<std::ptrdiff_t>(shown));
  return result;
}

Result<std::vector<db::CustomEvalRow>> list_custom_evals(Db& db) { return db.list_custom_evals(); }

Result<bool> delete_custom_eval(Db& db, std::string_view eval_id) { return db.delete_custom_eval(eval_id); }

Result<std::shared_ptr<Db>> app_db(const shell::AppHandle& app) {
  // An empty application handle is reported in the same way as an application without a store.
  auto db = app ? app->try_state<Db>() : nullptr;
  if (!db) return fail("database unavailable");
  return db;
}

}  // namespace tq::custom_evals
