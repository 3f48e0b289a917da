// A task-model run over one test-data file, scored where rows carry a label and written out as a
// review CSV for a person to read in a spreadsheet.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "classifiers/task_model_paths.h"
#include "classifiers/task_model_runtime.h"
#include "core/csv.h"
#include "core/files.h"
#include "core/safe_open.h"
#include "core/text.h"

namespace tq::task_model_runtime {

namespace {

namespace fs = std::filesystem;

// Entries must be lower case, because pick_column lowers the header before comparing. Their order
// does not matter: in a file headed "prompt,text" the prompt column is read, as it stands further
// left.
constexpr std::string_view kCsvText[] = {"text",    "input",   "prompt",  "review", "customer_feedback",
                                         "feedback", "comment", "content", "body",   "message"};
// Here the order is the priority: an object with both "prompt" and "text" gives its "text". Keys
// must match exactly, case included.
constexpr std::string_view kJsonText[] = {"text",     "input",   "prompt",  "review",
                                          "feedback", "comment", "content", "message"};
constexpr std::string_view kIdKeys[] = {"task_id", "id", "row_id"};
constexpr std::string_view kExpectedKeys[] = {"expected", "label", "l3", "l3_label", "category", "target"};

// Bytes outside A to Z pass unchanged, so UTF-8 text stays intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The leftmost header whose trimmed name is one of `names`, ignoring ASCII case.
template <std::size_t N>
std::optional<std::size_t> pick_column(const csv::Record& header, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string name = ascii_lower(text::trim(header[i]));
    for (auto candidate : names) {
      if (name == candidate) return i;
    }
  }
  return std::nullopt;
}

// Far above what 100,000 rows of test data need.
constexpr std::uint64_t kMaxTestDataBytes = std::uint64_t{256} << 20;

Result<std::string> read_whole(const fs::path& path) {
  auto bytes = files::read_regular(path, kMaxTestDataBytes);
  // Only the cause is passed on, as both callers put their own "cannot read test data" in front.
  if (!bytes) return fail(bytes.error().cause());
  return std::move(*bytes);
}

// The index counts from 0; callers add 1 for their messages.
std::optional<std::size_t> invalid_utf8_field(const csv::Record& record) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (!text::is_valid_utf8(record[i])) return i;
  }
  return std::nullopt;
}

// The first of `keys` whose value is a JSON string.
template <std::size_t N>
const std::string* string_key(const json::Value& line, const std::string_view (&keys)[N]) {
  if (!line.is_object()) return nullptr;
  for (auto key : keys) {
    const auto found = line.find(std::string(key));
    // The pointer leads into `line`, so it is good only while that value lives. A number or null
    // does not count and the next key is tried: {"id": 7, "row_id": "a"} gives "a".
    if (found != line.end() && found->is_string()) return found->get_ptr<const std::string*>();
  }
  return nullptr;
}

// Every character that is not an ASCII letter or digit becomes one "-".
std::string file_stem(std::string_view model_id) {
  std::string out;
  for (std::size_t i = 0; i < model_id.size();) {
    const char c = model_id[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('-');
    // A negative result is the length of an invalid sequence. Stepping over whole sequences gives
    // a two-byte letter one "-": "org/modèle" becomes "org-mod-le". The stem therefore holds no
    // path separator and cannot lead out of the review folder.
    const int n = text::utf8_sequence(model_id, i);
    i += static_cast<std::size_t>(n > 0 ? n : -n);
  }
  return out;
}

// Keeps a spreadsheet from reading a cell as a formula; tab and carriage return lead formulas
// in some spreadsheets too.
std::string guarded(std::string_view value) {
  // "=A1+B1" becomes "'=A1+B1". A harmless "-5" gets the apostrophe too, since only the first
  // character is looked at.
  if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
    return fmt::format("'{}", value);
  }
  return std::string(value);
}

// Quotes a field only when it holds a comma, a quote or a line break.
void append_field(std::string& line, std::string_view value, bool first = false) {
  if (!first) line.push_back(',');
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    line.append(value);
    return;
  }
  line.push_back('"');
  for (char c : value) {
    // A quote inside a quoted field is doubled, so the text say "hi" is written as "say ""hi""".
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

// A missing choice gives an empty cell, which keeps the column count fixed. A probability of
// 0.8734 is shown as 87.3%.
std::string choice_cell(const std::vector<TaxonomyChoice>& top_k, std::size_t i) {
  if (i >= top_k.size()) return {};
  return guarded(fmt::format("{} ({:.1f}%)", top_k[i].l3, top_k[i].probability * 100.0));
}

// Covers the early returns, where the result of closing no longer matters; the successful path
// closes the file itself and checks it.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// One bad record fails the whole file, so the rows returned are complete and in file order, as the
// later match by position requires.
Result<std::vector<ReviewRow>> read_review_rows(const fs::path& path, char delimiter) {
  auto bytes = read_whole(path);
  if (!bytes) return fail(fmt::format("cannot read test data: {}", bytes.error()));
  // Spreadsheet programs begin their CSV with a byte-order mark; it is no part of the first name.
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  csv::Reader reader(text, delimiter);
  csv::Record header;
  if (!reader.next(header)) return fail("test data has no columns");
  if (auto bad = invalid_utf8_field(header)) {
    return fail(fmt::format("cannot read headers: invalid UTF-8 in field {}", *bad + 1));
  }
  // Without a known header the first column is taken as the text. The label and id columns are
  // optional and have no such fallback.
  const std::size_t text_column = pick_column(header, kCsvText).value_or(0);
  const auto expected_column = pick_column(header, kExpectedKeys);
  const auto id_column = pick_column(header, kIdKeys);

  std::vector<ReviewRow> rows;
  csv::Record record;
  for (std::size_t i = 0; reader.next(record); ++i) {
    // The column indexes were found in the header, so equal widths are what keeps them in range
    // for this record. Messages count the header as row 1, hence the first data record, i = 0, is
    // row 2.
    if (record.size() != header.size()) {
      return fail(fmt::format("invalid row {}: found record with {} fields, but the header has {} fields", i + 2,
                              record.size(), header.size()));
    }
    if (auto bad = invalid_utf8_field(record)) {
      return fail(fmt::format("invalid row {}: invalid UTF-8 in field {}", i + 2, *bad + 1));
    }
    ReviewRow row;
    row.input = std::string(text::trim(record[text_column]));
    if (row.input.empty()) return fail(fmt::format("row {} has no text", i + 2));
    // A blank id falls back to the number of the data record, so the first one gets "1" although
    // messages call it row 2. An id that is present is kept untrimmed.
    if (id_column && !text::is_blank(record[*id_column])) {
      row.task_id = record[*id_column];
    } else {
      row.task_id = std::to_string(i + 1);
    }
    if (expected_column) {
      std::string_view expected = text::trim(record[*expected_column]);
      // A blank label leaves `expected` unset, which makes the row unlabeled rather than wrong.
      if (!expected.empty()) row.expected = std::string(expected);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes one JSON value per line. The text is not trimmed or tested for being blank here;
// run_blocking refuses blank inputs before it starts the runtime.
Result<std::vector<ReviewRow>> read_json_lines_rows(const fs::path& path) {
  auto bytes = read_whole(path);
  if (!bytes) return fail(fmt::format("cannot read test data: {}", bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return fail("cannot read test data: stream did not contain valid UTF-8");
  std::vector<ReviewRow> rows;
  std::string_view rest = *bytes;
  for (std::size_t number = 1; !rest.empty(); ++number) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line feed: substr then takes all that remains, and the empty `rest`
    // ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::is_blank(line)) continue;
    auto value = json::parse(line);
    if (!value) return fail(fmt::format("invalid JSON on line {}: {}", number, value.error()));
    const std::string* input = string_key(*value, kJsonText);
    if (!input) return fail(fmt::format("line {} has no text or input field", number));
    ReviewRow row;
    row.input = *input;
    const std::string* id = string_key(*value, kIdKeys);
    row.task_id = id ? *id : std::to_string(number);
    if (const std::string* expected = string_key(*value, kExpectedKeys)) row.expected = *expected;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Works in three stages: read and check the rows, predict them all, then write the review CSV. The
// order matters, as a refused file or a failed run returns before the folder or the CSV is
// created.
Result<TaskModelFileRun> run_file_blocking(const RunTaskModelFileRequest& request, const fs::path& review_dir,
                                           const RunLimits& limits) {
  std::error_code ec;
  // canonical requires an existing path and resolves links, so the kind is judged by the real
  // file: a link "data.csv" to "data.txt" is refused.
  const fs::path path = fs::canonical(fs::path(std::string(text::trim(request.path))), ec);
  if (ec) return fail(fmt::format("cannot open test data: {}", task_models::paths::os_error(ec.value())));
  if (!fs::is_regular_file(path, ec)) return fail("test data must be one file");

  const std::string extension = path.has_extension() ? path.extension().string().substr(1) : std::string();
  // "CSV" and "csv" are the same kind. A missing or undecodable extension gives an empty kind,
  // which ends in the error below.
  const std::string kind = text::is_valid_utf8(extension) ? ascii_lower(extension) : std::string();
  std::vector<ReviewRow> rows;
  if (kind == "csv" || kind == "tsv") {
    rows = TQ_TRY(read_review_rows(path, kind == "csv" ? ',' : '\t'));
  } else if (kind == "jsonl" || kind == "ndjson") {
    rows = TQ_TRY(read_json_lines_rows(path));
  } else {
    return fail("test data must be CSV, TSV, JSONL, or NDJSON");
  }
  if (rows.empty()) return fail("test data has no rows");
  // run_blocking has the same limit; testing it here avoids copying the rows and names the file
  // run in the message.
  if (rows.size() > kMaxRows) return fail("a task-model file run is limited to 100,000 rows");

  const auto started = std::chrono::steady_clock::now();
  RunTaskModelRequest run{request.model_id, request.version, {}};
  run.rows.reserve(rows.size());
  // The inputs are copied because run_blocking consumes its request, while `rows` is still needed
  // for the CSV.
  for (const auto& row : rows) run.rows.push_back(TaskModelInput{row.task_id, row.input});
  const std::vector<TaskModelPrediction> predictions = TQ_TRY(run_blocking(std::move(run), limits));

  if (auto made = files::create_private_directories(review_dir); !made) {
    return fail(fmt::format("cannot create review folder: {}", made.error()));
  }
  const fs::path output = review_dir / fmt::format("{}-review-{}.csv", file_stem(request.model_id), unix_ms());
  char buffer[8192];  // declared first: it must outlive the stream that uses it
  // Owner-only whatever the umask, and never written through a link left at the name.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create review CSV: {}", std::strerror(errno)));
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "w"));
  if (!file) {
    // close may overwrite errno, so it is saved first. The descriptor must be closed by hand here
    // because no stream took it over.
    const int err = errno;
    ::close(fd);
    return fail(fmt::format("cannot create review CSV: {}", std::strerror(err)));
  }
  // setvbuf has to come before any other operation on the stream.
  std::setvbuf(file.get(), buffer, _IOFBF, sizeof buffer);

  // Success means only that the line reached the buffer; a full disk may not show until a later
  // write or the final flush.
  auto write_line = [&](const std::string& line) -> Status {
    if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size() || std::fputc('\n', file.get()) == EOF) {
      return fail(std::strerror(errno));
    }
    return {};
  };
  // These ten names must keep the order and number of the append_field calls in the loop below.
  TQ_CHECK(write_line("task_id,input,expected,predicted,correct,confidence,choice_1,choice_2,choice_3,elapsed_ms"));
  TaskModelFileRun answer;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ReviewRow& row = rows[i];
    // Safe to index by row, since run_blocking returned exactly one prediction for each.
    const TaskModelPrediction& p = predictions[i];
    std::string correct;
    // Unlabeled rows get an empty "correct" cell and stay out of the accuracy.
    if (row.expected) {
      ++answer.labeled_rows;
      const bool right = expected_label_matches(*row.expected, p.prediction);
      answer.right += right ? 1 : 0;
      correct = right ? "true" : "false";
    }
    std::string line;
    // Text from the test data or the taxonomy is guarded before it is quoted. The cells for
    // correctness, confidence and time are produced here and cannot begin a formula.
    append_field(line, guarded(row.task_id), true);
    append_field(line, guarded(row.input));
    append_field(line, guarded(row.expected.value_or("")));
    append_field(line, guarded(p.prediction.l3));
    append_field(line, correct);
    append_field(line, fmt::format("{:.6f}", p.prediction.probability));
    // Three cells are written whatever the length of top_k; further choices are dropped.
    for (std::size_t k = 0; k < 3; ++k) append_field(line, choice_cell(p.top_k, k));
    append_field(line, std::to_string(p.elapsed_ms));
    TQ_CHECK(write_line(line));
  }
  // Buffered data may fail to reach the disk only now, so both results are checked before success
  // is reported. release gives up ownership first, or the deleter would close the stream a second
  // time.
  if (std::fflush(file.get()) != 0) return fail(std::strerror(errno));
  if (std::fclose(file.release()) != 0) return fail(std::strerror(errno));

  answer.rows = predictions.size();
  // The divisor is the labeled rows, not all rows: 20 rows with 8 labels and 6 right give 0.75.
  // Without labels the accuracy is left as it was initialized.
  if (answer.labeled_rows > 0) {
    answer.accuracy = static_cast<double>(answer.right) / static_cast<double>(answer.labeled_rows);
  }
  answer.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  answer.output_path = task_models::paths::display(output);
  return answer;
}

}  // namespace tq::task_model_runtime
