// Dataset parsing against the Python readers: one 250,000-row, six-column table as CSV
// (csv.DictReader), JSON lines (json per line), xlsx (openpyxl, read-only) and xls (xlrd; 65,535
// rows, the format's own limit, written by xlwt at the start). Each side runs in a process of its
// own so that its peak resident memory can be reported beside its time. Times are processor time
// (user and system) of the parse alone: on a shared machine wall-clock time mostly measures the
// neighbours.
//
// A second table, 250,000 rows of text cells (an id, 1-6 words, a colour, a date, a note and a
// label), goes into two xlsx files: one with inline strings (openpyxl's write-only mode, no
// dimension) and one with shared strings and a dimension (its normal mode).
//
// Targets: CSV and JSON lines no slower than Python; xlsx at least 5x faster than openpyxl's
// read-only mode at no more than twice its peak memory, the text workbooks too at no more than
// twice its peak; xls at least 3x faster; the CSV's peak within 1.5x of pandas' read_csv when
// python3-pandas is installed. Each line prints our figure, the reference's and their ratio.
// Needs /usr/bin/python3 with python3-openpyxl, python3-xlrd and python3-xlwt (scripts/setup.sh).

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/process/process.h"
#include "workbook/spreadsheet.h"
#include "training/dataset_parse.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRows = 250'000;
constexpr int kXlsRows = 65'535;

struct Measure {
  double seconds = -1;
  long peak_kib = 0;
};

// The file in one buffer of its size, as the application reads a dropped file: no second copy
// of the input is ever held.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out(fs::file_size(p), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

double cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// Parses the file in a forked child; its peak resident memory comes from wait4. `sheet_only`:
// only the workbook reader's part, the first sheet's cells, without the dataset records.
Measure ours(const fs::path& file, bool sheet_only = false) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string bytes = slurp(file);
    double start = cpu_seconds();
    double seconds = -1;
    if (sheet_only) {
      auto book = tq::spreadsheet::Workbook::open(tq::spreadsheet::Format::Xlsx, bytes);
      auto range = book ? book->read_sheet(0) : tq::Result<tq::spreadsheet::Range>(tq::fail(book.error()));
      seconds = cpu_seconds() - start;
      if (!range || !range->filled()) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), range ? "no cells" : range.error().c_str());
        seconds = -1;
      }
    } else {
      auto parsed = tq::remote_training::parse_structured_dataset(file.string(), bytes);
      seconds = cpu_seconds() - start;
      if (!parsed) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), parsed.error().c_str());
        seconds = -1;
      } else if (parsed->row_count() == 0) {
        seconds = -1;
      }
    }
    [[maybe_unused]] auto n = ::write(fds[1], &seconds, sizeof seconds);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measure m;
  [[maybe_unused]] auto n = ::read(fds[0], &m.seconds, sizeof m.seconds);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  m.peak_kib = usage.ru_maxrss;
  return m;
}

constexpr const char* kPythonReader = R"(
import csv, json, resource, sys, time
kind, path = sys.argv[1], sys.argv[2]
start = time.process_time()
if kind == "csv":
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
elif kind == "pandas":
    import pandas
    rows = pandas.read_csv(path, dtype=str, keep_default_na=False)
elif kind == "jsonl":
    with open(path, encoding="utf-8") as f:
        rows = [json.loads(line) for line in f if line.strip()]
elif kind == "xlsx":
    import openpyxl
    book = openpyxl.load_workbook(path, read_only=True)
    rows = list(book.worksheets[0].iter_rows(values_only=True))
else:
    import xlrd
    sheet = xlrd.open_workbook(path).sheet_by_index(0)
    rows = [sheet.row_values(i) for i in range(sheet.nrows)]
seconds = time.process_time() - start
print(json.dumps({"seconds": seconds, "rows": len(rows), "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
)";

constexpr const char* kPythonWriter = R"(
import csv, sys
import openpyxl, xlwt
src, xlsx, xls, xls_rows = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(src, newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))
def typed(i, row):
    return row if i == 0 else [int(row[0]), row[1], row[2], float(row[3]), row[4], row[5] == "true"]
book = openpyxl.Workbook(write_only=True)
sheet = book.create_sheet("data")
for i, row in enumerate(rows):
    sheet.append(typed(i, row))
book.save(xlsx)
old = xlwt.Workbook()
ws = old.add_sheet("data")
for i, row in enumerate(rows[:xls_rows]):
    for j, v in enumerate(typed(i, row)):
        ws.write(i, j, v)
old.save(xls)
)";

constexpr const char* kTextWorkbookWriter = R"(
import csv, sys
import openpyxl
src, inline, shared = sys.argv[1], sys.argv[2], sys.argv[3]
with open(src, newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))
def typed(i, row):
    return row if i == 0 else [int(row[0])] + row[1:]
book = openpyxl.Workbook(write_only=True)
sheet = book.create_sheet("data")
for i, row in enumerate(rows):
    sheet.append(typed(i, row))
book.save(inline)
book = openpyxl.Workbook()
sheet = book.active
sheet.title = "data"
for i, row in enumerate(rows):
    sheet.append(typed(i, row))
book.save(shared)
)";

// Rows of text cells as people type them: a few words from a small vocabulary, a colour, a
// date, a note that names the row, a label.
void write_text_table(const fs::path& file) {
  static const char* kWords[] = {"order",   "late",    "refund",  "parcel",  "missing", "broken", "screen",
                                 "charge",  "twice",   "account", "locked",  "password", "reset", "invoice",
                                 "address", "wrong",   "colour",  "size",    "exchange", "thanks", "urgent",
                                 "please",  "help",    "store",   "online",  "payment", "failed", "card",
                                 "delivery", "window", "tuesday", "driver",  "box",     "damaged", "label",
                                 "return",  "portal",  "email",   "reply",   "waiting"};
  static const char* kColours[] = {"red", "green", "blue", "yellow", "black", "white", "purple", "orange",
                                   "grey", "teal", "navy", "maroon"};
  static const char* kLabels[] = {"billing", "shipping", "returns", "account", "other"};
  std::ofstream out(file);
  out << "id,text,colour,date,note,label\n";
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < kRows; ++i) {
    std::string text;
    const int words = 1 + static_cast<int>(next() % 6);
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += kWords[next() % std::size(kWords)];
    }
    const int day = static_cast<int>(next() % 1461);
    const std::string date = fmt::format("{}-{:02}-{:02}", 2021 + day / 365, 1 + day / 28 % 12, 1 + day % 28);
    out << fmt::format("{},{},{},{},{},{}\n", i, text, kColours[next() % std::size(kColours)], date,
                       fmt::format("follow up on case {} by {}", i % 9000, kWords[next() % std::size(kWords)]),
                       kLabels[next() % std::size(kLabels)]);
  }
}

Measure python(const std::string& kind, const fs::path& file) {
  tq::process::RunOptions options;
  options.timeout = std::chrono::minutes(10);
  auto out = tq::process::run({"/usr/bin/python3", "-c", kPythonReader, kind, file.string()}, options);
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "python %s failed: %s\n", kind.c_str(), out ? out->err.c_str() : out.error().c_str());
    return {};
  }
  auto value = tq::json::parse(out->out);
  if (!value) return {};
  return {(*value)["seconds"].get<double>(), (*value)["peak_kib"].get<long>()};
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "tq-dataset-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  {
    static const char* kLabels[] = {"billing", "shipping", "returns", "account", "other"};
    std::ofstream csv(dir / "table.csv"), jsonl(dir / "table.jsonl");
    csv << "id,text,label,score,group,flag\n";
    for (int i = 0; i < kRows; ++i) {
      std::string text = fmt::format("customer message number {} about topic {}", i, i % 97);
      double score = (i % 1000) * 0.37;
      std::string group = fmt::format("g{}", i % 1000);
      bool flag = i % 3 == 0;
      csv << fmt::format("{},{},{},{},{},{}\n", i, text, kLabels[i % 5], score, group, flag ? "true" : "false");
      jsonl << fmt::format(R"({{"id":{},"text":"{}","label":"{}","score":{},"group":"{}","flag":{}}})"
                           "\n",
                           i, text, kLabels[i % 5], score, group, flag ? "true" : "false");
    }
  }
  tq::process::RunOptions options;
  options.timeout = std::chrono::minutes(20);
  auto written = tq::process::run({"/usr/bin/python3", "-c", kPythonWriter, (dir / "table.csv").string(),
                                   (dir / "table.xlsx").string(), (dir / "table.xls").string(),
                                   std::to_string(kXlsRows)},
                                  options);
  if (!written || !written->status.success()) {
    std::fprintf(stderr, "writing the workbooks failed: %s\n", written ? written->err.c_str() : written.error().c_str());
    return 1;
  }
  write_text_table(dir / "text.csv");
  written = tq::process::run({"/usr/bin/python3", "-c", kTextWorkbookWriter, (dir / "text.csv").string(),
                              (dir / "text-inline.xlsx").string(), (dir / "text-shared.xlsx").string()},
                             options);
  if (!written || !written->status.success()) {
    std::fprintf(stderr, "writing the text workbooks failed: %s\n",
                 written ? written->err.c_str() : written.error().c_str());
    return 1;
  }

  // Time: ours must be at least `speedup` times faster (processor time). Peak: ours within
  // `peak` times the reference's peak resident memory (0: no peak target).
  struct Row {
    const char* kind;  // the reference reader
    const char* file;
    double speedup;
    double peak;
    bool sheet_only = false;  // ours: the workbook reader alone
  };
  const auto probe = tq::process::run({"/usr/bin/python3", "-c", "import pandas"});
  const bool pandas = probe && probe->status.success();
  std::vector<Row> rows = {{"csv", "table.csv", 1, 0},      {"jsonl", "table.jsonl", 1, 0},
                           {"xlsx", "table.xlsx", 5, 2},     {"xlsx", "table.xlsx", 5, 2, true},
                           {"xlsx", "text-inline.xlsx", 0, 2}, {"xlsx", "text-shared.xlsx", 0, 2},
                           {"xls", "table.xls", 3, 0}};
  if (pandas) {
    rows.push_back({"pandas", "table.csv", 0, 1.5});
  } else {
    std::printf("pandas is not installed (python3-pandas): no delimited-text peak reference\n");
  }
  std::printf("%-7s %10s %10s %8s %8s %12s %12s %7s %6s\n", "ref", "ours cpu s", "ref cpu s", "speedup", "target",
              "ours peak", "ref peak", "ratio", "target");
  bool all_met = true;
  for (const Row& row : rows) {
    // Figure and reference alternate, twice each, and the better of each pair is kept.
    Measure a, b;
    for (int round = 0; round < 2; ++round) {
      Measure x = ours(dir / row.file, row.sheet_only);
      Measure y = python(row.kind, dir / row.file);
      if (a.seconds < 0 || (x.seconds >= 0 && x.seconds < a.seconds)) a.seconds = x.seconds;
      if (b.seconds < 0 || (y.seconds >= 0 && y.seconds < b.seconds)) b.seconds = y.seconds;
      a.peak_kib = a.peak_kib ? std::min(a.peak_kib, x.peak_kib) : x.peak_kib;
      b.peak_kib = b.peak_kib ? std::min(b.peak_kib, y.peak_kib) : y.peak_kib;
    }
    const double speedup = a.seconds > 0 && b.seconds > 0 ? b.seconds / a.seconds : 0;
    const double peak = b.peak_kib > 0 ? double(a.peak_kib) / double(b.peak_kib) : 0;
    const bool met = (row.speedup == 0 || speedup >= row.speedup) && (row.peak == 0 || (peak > 0 && peak <= row.peak));
    all_met = all_met && met;
    std::printf("%-7s %10.3f %10.3f %7.2fx %7.0fx %8ld KiB %8ld KiB %6.2fx %5.1fx %s %s%s\n", row.kind, a.seconds,
                b.seconds, speedup, row.speedup, a.peak_kib, b.peak_kib, peak, row.peak, met ? "met" : "MISSED",
                row.file, row.sheet_only ? " (ours: the sheet's cells only, no dataset records)" : "");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return all_met ? 0 : 2;
}
