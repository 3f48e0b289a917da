#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/bin.h"
#include "support/checked.h"
#include "support/temp_dir.h"
#include "support/workbook_builder.h"
#include "training/dataset_parse.h"
#include "training_fixtures.h"

namespace {

namespace rt = tq::remote_training;
using tq::json::Value;
using namespace tq::testing;

struct Case {
  const char* name;
  std::string path;
  std::string bytes;
  std::string error;  // empty when it parses
  std::string format;
  std::vector<std::string> fields;
  std::size_t records = 0;
  Value first;  // null: not checked
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  auto got = rt::parse_structured_dataset(c.path, c.bytes);
  if (!c.error.empty()) {
    ASSERT_FALSE(got) << "parsed";
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    return;
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->source_format, c.format);
  EXPECT_EQ(got->field_names, c.fields);
  EXPECT_EQ(got->row_count(), c.records);
  if (!c.first.is_null() && got->row_count() > 0) EXPECT_EQ(got->row(0), c.first);
}

TEST(DatasetParse, DelimitedText) {
  const Case cases[] = {
      {"header by name", "/d/data.CSV", "text,label\ngood movie,pos\nbad film,neg\n", "", "csv", {"text", "label"}, 2,
       Value{{"text", "good movie"}, {"label", "pos"}}},
      {"tab by extension", "/d/data.TAB", "a\tb\n1\t2\n", "", "tsv", {"a", "b"}, 1},
      {"tab detected", "/d/data", "a\tb\n1\t2\n", "", "tsv", {"a", "b"}, 1},
      {"tie goes to comma", "/d/data.txt", "a,b\tc\nd,e\tf\n", "", "csv", {"column_1", "column_2"}, 2,
       Value{{"column_1", "a"}, {"column_2", "b\tc"}}},
      {"quoted commas count and stay", "/d/notes", "\"1,5,6,7\",2,3\n\"3,4,5,6\",5,6\nx\ty\tz\n", "", "csv",
       {"column_1", "column_2", "column_3"}, 3, Value{{"column_1", "1,5,6,7"}, {"column_2", "2"}, {"column_3", "3"}}},
      {"repeated value is no header", "/d/a.csv", "id,label\nid,x\n", "", "csv", {"column_1", "column_2"}, 2,
       Value{{"column_1", "id"}, {"column_2", "label"}}},
      {"names with spaces and dashes", "/d/a.csv", "first name,e-mail\nann,a@x\n", "", "csv", {"first name", "e-mail"}, 1},
      {"a symbol makes the row data", "/d/a.csv", "price ($),name\n1,a\n", "", "csv", {"column_1", "column_2"}, 2},
      {"a number makes the row data", "/d/a.csv", "2024,name\n1,a\n", "", "csv", {"column_1", "column_2"}, 2},
      {"padded, trimmed, no byte-order mark", "/d/a.csv", "\xEF\xBB\xBFname , age\n bob \ncarol,30\n", "", "csv",
       {"name", "age"}, 2, Value{{"name", "bob"}, {"age", ""}}},
      {"a byte-order mark before a quoted header", "/d/a.csv", "\xEF\xBB\xBF\"name\",\"age\"\r\n\"bob\",30\r\n", "", "csv",
       {"name", "age"}, 1, Value{{"name", "bob"}, {"age", "30"}}},
      {"a byte-order mark before data", "/d/a.csv", "\xEF\xBB\xBF" "1,2\n3,4\n", "", "csv", {"column_1", "column_2"}, 2,
       Value{{"column_1", "1"}, {"column_2", "2"}}},
      {"duplicate header", "/d/a.csv", "name,name\nx,y\n", "", "csv", {"column_1", "column_2"}, 2},
      {"one column of sentences holding \";\"", "/d/notes.txt", "sentence\nwe came; we saw\nthey left; we stayed\nat noon\n",
       "", "csv", {"sentence"}, 3, Value{{"sentence", "we came; we saw"}}},
      {"sentences holding commas stay whole", "/d/notes.csv", "note\nfirst, then second\nonly this\nand, and, and\n", "",
       "csv", {"note"}, 3, Value{{"note", "first, then second"}}},
      {"a first row split unlike most rows is no delimiter", "/d/notes", "x;y\nb;c;d\ne\nf\n", "", "csv", {"column_1"}, 4,
       Value{{"column_1", "x;y"}}},
      {"header only", "/d/a.csv", "text,label\n", "The dropped delimited dataset has no data rows."},
      {"empty", "/d/a.csv", "", "The dropped delimited dataset has no columns."},
      {"blank lines only", "/d/a.csv", "\n\r\n\n", "The dropped delimited dataset has no columns."},
      {"not UTF-8", "/d/a.csv", "a,b\nx,\xff\n", "The delimited dataset contains a malformed row: "},
      // One stray quotation mark would make every record after it one field of a short table.
      {"a quoted field that never closes", "/d/a.csv", "text,label\ngood,pos\n\"bad,neg\nfine,pos\nworse,neg\n",
       "The delimited dataset contains a malformed row: the quoted field that opens on line 3 is never closed"},
      {"a doubled quotation mark at the end closes nothing", "/d/a.csv", "text,label\nsaid \"\"hi\"\",x\n\"ok\"\"",
       "The delimited dataset contains a malformed row: the quoted field that opens on line 3 is never closed"},
      {"129 columns", "/d/a.csv", std::string(128, ',') + "\n", "Delimited dataset inspection supports between 1 and 128 columns."},
      {"other extension", "/d/a.parquet", "x", "Dataset inspection supports CSV, TSV, JSON, JSONL, NDJSON, XLS, XLSX, XLSB, XLSM, and ODS files here."},
  };
  for (const Case& c : cases) check(c);
}

TEST(DatasetParse, GuessesTheLabelColumnOfTwoHeaderlessColumns) {
  auto rows = [](int distinct_labels) {
    std::string out;
    for (int i = 0; i < 100; ++i) out += fmt::format("sentence {} here,v{}\n", i, i % distinct_labels);
    return out;
  };
  auto three = rt::parse_structured_dataset("/d/a.csv", rows(3));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->field_names, (std::vector<std::string>{"input", "target"}));
  auto twelve = rt::parse_structured_dataset("/d/a.csv", rows(12));
  ASSERT_TRUE(twelve) << twelve.error();
  EXPECT_EQ(twelve->field_names, (std::vector<std::string>{"column_1", "column_2"}));
}

TEST(DatasetParse, RowLimitsAtTheirEdges) {
  auto lines = [](std::size_t n, const std::string& header, const std::string& line) {
    std::string out = header;
    out.reserve(n * (line.size() + 1));
    for (std::size_t i = 0; i < n; ++i) out += line + "\n";
    return out;
  };
  EXPECT_TRUE(rt::parse_structured_dataset("/d/a.csv", lines(250000, "text,label\n", "a,b")));
  EXPECT_EQ(rt::parse_structured_dataset("/d/a.csv", lines(250001, "text,label\n", "a,b")).error(),
            "Dataset inspection supports at most 250000 delimited rows.");
  EXPECT_TRUE(rt::parse_structured_dataset("/d/a.jsonl", lines(250000, "", "{}")));
  EXPECT_EQ(rt::parse_structured_dataset("/d/a.jsonl", lines(250001, "\n", "{}")).error(),
            "Dataset inspection supports at most 250000 JSONL rows.");
  EXPECT_EQ(rt::parse_structured_dataset("/d/a.json", "[" + lines(250001, "{}", ",{}") + "]").error(),
            "Dataset inspection supports at most 250000 JSON records.");
}

TEST(DatasetParse, JsonDocumentsAndLines) {
  std::string many = "{";
  for (int i = 0; i < 200; ++i) many += fmt::format("{}\"k{:03}\":{}", i ? "," : "", i, i);
  many += ",\"" + std::string(130, 'z') + "\":1}";
  std::vector<std::string> smallest;
  for (int i = 0; i < 128; ++i) smallest.push_back(fmt::format("k{:03}", i));
  const Case cases[] = {
      {"a malformed line is a null record", "/d/a.jsonl", "{\"a\":1}\r\n{oops\n\n  \n{\"b\":2}", "", "jsonl", {"a", "b"}, 3},
      {"blank lines only", "/d/a.ndjson", "\n  \n", "", "ndjson", {}, 0},
      {"first record key that holds an array", "/d/a.json", R"({"examples":3,"rows":[{"x":1}],"records":[{},{}]})", "",
       "json", {"x"}, 1},
      {"an empty array still counts", "/d/a.json", R"({"items":[],"data":[{"y":1}]})", "", "json", {"y"}, 1},
      {"the object is the record", "/d/a.json", R"({"b":1,"a":2})", "", "json", {"a", "b"}, 1},
      {"200 keys: the 128 smallest", "/d/a.json", many, "", "json", smallest, 1},
      {"long key cut", "/d/a.json", "{\"" + std::string(130, 'z') + "\":1}", "", "json", {std::string(120, 'z')}, 1},
      {"report with count 0 is a record", "/d/a.json",
       R"({"dataset_name":"gsm8k","score":0.8,"num":0,"metrics":{}})", "", "json",
       {"dataset_name", "metrics", "num", "score"}, 1},
      {"scalars give no names", "/d/a.json", "[1,2]", "", "json", {}, 2},
      {"not UTF-8", "/d/a.json", "[\"\xff\"]", "The dropped JSON dataset must be UTF-8."},
      {"malformed", "/d/a.json", "[1,", "The dropped JSON dataset is malformed."},
      {"top-level scalar", "/d/a.json", "3", "The dropped JSON must contain an object or array of records."},
      {"no records", "/d/a.json", "[]", "The dropped JSON dataset has no records."},
  };
  for (const Case& c : cases) check(c);

  auto report = rt::parse_structured_dataset(
      "/d/r.json", R"({"dataset_name":" gsm8k ","score":0.8,"num":12,"metrics":{},"model_name":"  "})");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->artifact_kind, "benchmark_report");
  EXPECT_EQ(report->row_count(), 0u);
  ASSERT_TRUE(report->benchmark);
  EXPECT_EQ(tq::json::write(tq::json::to_value(*report->benchmark)),
            R"({"dataset_name":"gsm8k","evaluated_examples":12,"model_name":null,"score":0.8})");
  auto nested = rt::parse_structured_dataset(
      "/d/r.json", R"({"dataset_name":"x","score":1,"num":1.0,"perf_metrics":{"summary":{"n_samples":5}}})");
  ASSERT_TRUE(nested && nested->benchmark);
  EXPECT_EQ(nested->benchmark->evaluated_examples, 5u);
}

// Tables are held as cells, not objects: read through the dataset, their rows must be the very
// objects the same data gives as JSON lines.
TEST(DatasetParse, TableRowsReadAsTheSameDataInJsonLines) {
  FxSheet typed{"Data",
                {{fx_text("name"), fx_text("n"), fx_text("when"), fx_text("ok")},
                 {fx_text("a"), fx_num(2024), fx_date(45306, "2024-01-15"), fx_bool(true)},
                 {fx_none(), fx_none(), fx_none(), fx_none()},
                 {fx_text("b"), fx_none(), fx_int(7), fx_bool(false)}}};
  // Numbers of every packed form, and one cell placed after the rows below it.
  FxSheet shapes{"Data",
                 {{fx_num(0.5), fx_num(-3), fx_none()},
                  {fx_num(-0.0), fx_num(1e20), fx_none()},
                  {fx_num(9007199254740992.0), fx_num(0.1), fx_int(-2147483647)}}};
  shapes.far = true;
  shapes.far_row = 1;
  shapes.far_col = 2;
  struct Pair {
    const char* name;
    std::string path;
    std::string bytes;
    std::string lines;
  };
  const Pair pairs[] = {
      {"numbers of every form, a cell out of order", "/d/a.xlsx", xlsx_bytes({shapes}),
       R"({"column_1":0.5,"column_2":-3.0,"column_3":null})"
       "\n"
       R"({"column_1":-0.0,"column_2":1e+20,"column_3":1.0})"
       "\n"
       R"({"column_1":9007199254740992.0,"column_2":0.1,"column_3":-2147483647.0})"},
      {"header and short rows", "/d/a.csv", "name,text,label\n a1 , hi ,pos\na2\na3,\"x,\ny\"\na4,z,neg\n",
       R"({"name":"a1","text":"hi","label":"pos"})"
       "\n"
       R"({"name":"a2","text":"","label":""})"
       "\n"
       R"({"name":"a3","text":"x,\ny","label":""})"
       "\n"
       R"({"name":"a4","text":"z","label":"neg"})"},
      {"no header, short first row", "/d/a.tsv", "1\n4\t5\t6\n",
       R"({"column_1":"1","column_2":"","column_3":""})"
       "\n"
       R"({"column_1":"4","column_2":"5","column_3":"6"})"},
      {"typed workbook", "/d/a.xlsx", xlsx_bytes({typed}),
       R"({"name":"a","n":2024.0,"when":"45306","ok":true})"
       "\n"
       R"({"name":"b","n":null,"when":7.0,"ok":false})"},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    auto table = rt::parse_structured_dataset(p.path, p.bytes);
    auto lines = rt::parse_structured_dataset("/d/a.jsonl", p.lines);
    ASSERT_TRUE(table) << table.error();
    ASSERT_TRUE(lines) << lines.error();
    ASSERT_EQ(table->row_count(), lines->row_count());
    std::vector<std::string> visited;
    table->visit_rows([&](const Value& row) {
      visited.push_back(tq::json::write(row));
      return true;
    });
    ASSERT_EQ(visited.size(), lines->row_count());
    std::vector<std::string> names = table->field_names;
    names.push_back("absent");
    for (std::size_t i = 0; i < lines->row_count(); ++i) {
      const std::string want = tq::json::write(lines->records[i]);
      EXPECT_EQ(tq::json::write(table->row(i)), want) << i;
      EXPECT_EQ(visited[i], want) << i;
      for (const std::string& name : names) {
        Value scratch, other;
        const Value* got = table->field(i, name, scratch);
        const Value* same = lines->field(i, name, other);
        ASSERT_EQ(got == nullptr, same == nullptr) << i << " " << name;
        if (got) EXPECT_EQ(tq::json::write(*got), tq::json::write(*same)) << i << " " << name;
      }
    }
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(DatasetParse, Workbooks) {
  FxSheet empty{"Blank", {}};
  FxSheet data{"Data",
               {{fx_text("name"), fx_text("n"), fx_text("when"), fx_text("ok")},
                {fx_text("a"), fx_num(2024), fx_date(45306, "2024-01-15"), fx_bool(true)},
                {fx_none(), fx_none(), fx_none(), fx_none()},
                {fx_text("b"), fx_none(), fx_none(), fx_bool(false)}}};
  const Value first{{"name", "a"}, {"n", 2024.0}, {"when", "45306"}, {"ok", true}};
  FxSheet dup{"Dup", {{fx_text("name"), fx_none(), fx_text("name")}, {fx_int(1), fx_int(2), fx_int(3)}}};
  FxSheet far{"Far", {{fx_text("a")}}};
  far.far = true;
  far.far_row = 1000000;
  FxSheet wide{"Wide", {std::vector<FxCell>(129, fx_text("x"))}};
  FxSheet header_only{"Only", {{fx_text("a"), fx_text("b")}}};
  auto ods_rows = [](std::size_t n) {
    return ods_bytes({FxSheet{"Rows", {{fx_text("v")}}}},
                     fmt::format(R"(<table:table-row table:number-rows-repeated="{}"><table:table-cell office:value-type="float" office:value="7"/></table:table-row>)", n));
  };
  // A first row with a blank name is data too: 250,001 rows are as many data rows.
  const std::string headless = ods_bytes(
      {FxSheet{"Rows", {{fx_text("v"), fx_none()}}}},
      R"(<table:table-row table:number-rows-repeated="250000"><table:table-cell office:value-type="float" office:value="7" table:number-columns-repeated="2"/></table:table-row>)");
  // A package whose sheet's deflated bytes are overwritten in their middle, and one cut short.
  std::string sheet_rows;
  for (int r = 1; r <= 2000; ++r) sheet_rows += fmt::format(R"(<row r="{0}"><c r="A{0}"><v>{0}</v></c></row>)", r);
  std::string corrupt = ZipBuilder()
                            .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)")
                            .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
                            .add("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheet_rows + "</sheetData></worksheet>")
                            .bytes();
  const std::string cut = corrupt.substr(0, corrupt.size() / 2);
  {
    const std::size_t header = corrupt.find("xl/worksheets/sheet1.xml") - 30;
    const std::size_t data_at = header + 30 + 24 + static_cast<unsigned char>(corrupt[header + 28]);
    for (std::size_t i = 40; i < 80; ++i) corrupt[data_at + i] = static_cast<char>(0xFF);
  }
  // Relationships that name no part: a target left out, and a sheet whose relationship is gone.
  auto package_with_rels = [](std::string_view rels) {
    return ZipBuilder()
        .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)")
        .add("xl/_rels/workbook.xml.rels", std::string(rels))
        .add("xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>)")
        .bytes();
  };
  const std::string no_target = package_with_rels(R"(<Relationships><Relationship Id="rId1" Type="x/worksheet"/></Relationships>)");
  const std::string no_rel = package_with_rels(R"(<Relationships><Relationship Id="rId2" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)");
  const std::string advice =
      "; open it in the program that made it and save it again, or export the sheet as CSV and drop that instead";
  const Case cases[] = {
      {"first populated sheet", "/d/a.xlsx", xlsx_bytes({empty, data}), "", "xlsx", {"name", "n", "when", "ok"}, 2, first},
      {"xlsb", "/d/a.xlsb", xlsb_bytes({empty, data}), "", "xlsb", {"name", "n", "when", "ok"}, 2, first},
      {"ods", "/d/a.ods", ods_bytes({empty, data}), "", "ods", {"name", "n", "when", "ok"}, 2,
       Value{{"name", "a"}, {"n", 2024.0}, {"when", "2024-01-15"}, {"ok", true}}},
      {"upper-case extension tries each reader", "/d/a.XLSM", xlsx_bytes({data}), "", "xlsm",
       {"name", "n", "when", "ok"}, 2, first},
      {"duplicate header makes the row data", "/d/a.xlsb", xlsb_bytes({dup}), "", "xlsb",
       {"column_1", "column_2", "column_3"}, 2, Value{{"column_1", "name"}, {"column_2", nullptr}, {"column_3", "name"}}},
      {"250,000 data rows", "/d/a.ods", ods_rows(250000), "", "ods", {"v"}, 250000, Value{{"v", 7.0}}},
      {"one row more", "/d/a.ods", ods_rows(250001), "Dataset inspection supports at most 250000 workbook rows."},
      {"250,001 rows without a header", "/d/a.ods", headless, "", "ods", {"column_1", "column_2"}, 250001,
       Value{{"column_1", "v"}, {"column_2", nullptr}}},
      {"far cell", "/d/a.xlsx", xlsx_bytes({far}), "Dataset inspection supports at most 250000 workbook rows."},
      {"129 columns", "/d/a.xlsx", xlsx_bytes({wide}), "Workbook inspection supports between 1 and 128 columns."},
      {"no populated sheet", "/d/a.xlsx", xlsx_bytes({empty}), "The dropped workbook has no populated sheets."},
      {"header only", "/d/a.ods", ods_bytes({header_only}), "Workbook sheet Only has no data rows."},
      // A refusal is one line, whatever the sheet's name holds.
      {"a sheet named over two lines", "/d/a.xlsb", xlsb_bytes({FxSheet{"Q1\n2024", header_only.rows}}),
       "Workbook sheet Q1 2024 has no data rows."},
      // In our words only: what is wrong and what to do, never the archive library's text.
      {"not a workbook", "/d/a.xlsx", "plain text",
       "The dropped workbook could not be opened: the file is damaged or is not an xlsx workbook: it is not a zip package, or "
       "one cut short" + advice},
      {"a package cut short", "/d/a.xlsx", cut,
       "The dropped workbook could not be opened: the file is damaged or is not an xlsx workbook: it is not a zip package, or "
       "one cut short" + advice},
      {"a damaged part", "/d/a.xlsx", corrupt,
       "The workbook sheet Data could not be read: the file is damaged: its part \"xl/worksheets/sheet1.xml\" cannot be read: "
       "its compressed data is damaged" + advice},
      {"a relationship without a target", "/d/a.xlsx", no_target,
       "The dropped workbook could not be opened: the file is damaged or is not an xlsx workbook: its part "
       "\"xl/_rels/workbook.xml.rels\" holds a relationship without a target" + advice},
      {"a sheet without its relationship", "/d/a.xlsx", no_rel,
       "The dropped workbook could not be opened: the file is damaged or is not an xlsx workbook: its part "
       "\"xl/_rels/workbook.xml.rels\" holds no relationship for the sheet \"Data\"" + advice},
      {"not an xls", "/d/a.xls", "plain text", "The dropped workbook could not be opened: "},
  };
  for (const Case& c : cases) check(c);
}

// The resident set of this process now, in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Text that deflates about 100:1.
std::string varied_text(std::size_t size) {
  std::string text(size, 'x');
  std::uint64_t state = 88172645463325252ull;
  for (std::size_t i = 0; i < text.size(); i += 128) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    text[i] = static_cast<char>('a' + state % 26);
  }
  return text;
}

// An xlsx package of one sheet "Data", with shared strings when given.
std::string package(std::string sheet, std::string strings = "") {
  ZipBuilder zip;
  zip.add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)")
      .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
      .add("xl/worksheets/sheet1.xml", std::move(sheet));
  if (!strings.empty()) zip.add("xl/sharedStrings.xml", std::move(strings));
  return zip.bytes();
}

// One cell of 64 MiB, in text that compresses about 100:1, is refused by the per-value limit as
// the part streams, in a child whose peak stays far below the cell's size: as an inline xlsx string, as a shared string and in an ods.
TEST(DatasetParse, AHugeCellIsRefusedWithinBoundedMemory) {
  constexpr std::size_t kCell = 64u << 20;
  auto huge = [] { return varied_text(kCell); };
  const std::string head = R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                           R"(<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c></row><row r="2">)";
  struct Case {
    const char* path;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"/d/inline.xlsx",
                   package(head + R"(<c r="A2" t="inlineStr"><is><t>)" + huge() + "</t></is></c></row></sheetData></worksheet>", ""),
                   "The workbook sheet Data could not be read: a cell in xl/worksheets/sheet1.xml holds more than 8388608 "
                   "bytes, the most one workbook value may hold"});
  cases.push_back({"/d/shared.xlsx",
                   package(head + R"(<c r="A2" t="s"><v>0</v></c></row></sheetData></worksheet>)",
                           "<sst><si><t>" + huge() + "</t></si></sst>"),
                   "The dropped workbook could not be opened: a shared string in xl/sharedStrings.xml holds more than "
                   "8388608 bytes, the most one workbook value may hold"});
  cases.push_back({"/d/huge.ods", ods_bytes({FxSheet{"Data", {{fx_text("text")}, {fx_text(huge())}}}}),
                   "The dropped workbook could not be opened: a cell in content.xml holds more than 8388608 bytes, the "
                   "most one workbook value may hold"});
  // An extension not in lower case tries every reader, but a refusal for size stays the answer,
  // however well the value compresses (a string of one repeated letter).
  cases.push_back({"/d/SHARED.XLSX", cases[1].bytes, cases[1].error});
  cases.push_back({"/d/SQUEEZED.XLSX",
                   package(head + R"(<c r="A2" t="s"><v>0</v></c></row></sheetData></worksheet>)",
                           "<sst><si><t>" + std::string(kCell, 'x') + "</t></si></sst>"),
                   "The dropped workbook could not be opened: a shared string in xl/sharedStrings.xml holds more than "
                   "8388608 bytes, the most one workbook value may hold"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_LT(c.bytes.size(), 2u << 20);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const long before = resident_kib();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      auto got = rt::parse_structured_dataset(c.path, c.bytes);
      const std::string message = got ? std::string("parsed") : got.error();
      [[maybe_unused]] auto n = ::write(fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_EQ(message, c.error);
    // The child starts with this process's pages; what it added stays well under the cell.
    EXPECT_LT(usage.ru_maxrss - before, 24 * 1024) << "peak " << usage.ru_maxrss << " KiB, started at " << before;
  }
}

// An xlsb record bounds its text's UTF-16; the text a cell holds is its UTF-8, half as long again
// for most scripts past Latin, and is held to the bound as every other reader's is.
TEST(DatasetParse, AnXlsbTextPastTheValueBoundInUtf8IsRefused) {
  using W = Biff12Writer;
  // 3,000,000 characters: 6,000,000 bytes of UTF-16 within 8 MiB, 9,000,000 of UTF-8 past it.
  auto wide = [](std::size_t chars) {
    std::string out = W::u32(static_cast<std::uint32_t>(chars));
    for (std::size_t i = 0; i < chars; ++i) out += "\x2D\x4E";
    return out;
  };
  auto package = [](const std::string& sheet, const std::string& strings) {
    return ZipBuilder()
        .add("xl/workbook.bin", W().record(156, W::u32(0) + W::u32(1) + W::wide("rId1") + W::wide("Data")).take())
        .add("xl/_rels/workbook.bin.rels",
             R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.bin"/></Relationships>)")
        .add("xl/worksheets/sheet1.bin", sheet)
        .add("xl/sharedStrings.bin", strings)
        .bytes();
  };
  const std::string header = W().record(0, W::u32(0) + W::u32(0) + W::u16(0) + std::string(1, 0)).take();
  const std::string row = W().record(0, W::u32(1) + W::u32(0) + W::u16(0) + std::string(1, 0)).take();
  const std::string name = W().record(6, W::u32(0) + W::u32(0) + W::wide("text")).take();
  const std::string text = wide(3'000'000);
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a cell's own text",
       package(header + name + row + W().record(6, W::u32(0) + W::u32(0) + text).take(), ""),
       "The workbook sheet Data could not be read: a cell in xl/worksheets/sheet1.bin holds more than 8388608 bytes, "
       "the most one workbook value may hold"},
      {"a shared string",
       package(header + name + row + W().record(7, W::u32(0) + W::u32(0) + W::u32(0)).take(),
               W().record(19, std::string(1, 0) + text).take()),
       "The dropped workbook could not be opened: a shared string in xl/sharedStrings.bin holds more than 8388608 "
       "bytes, the most one workbook value may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rt::parse_structured_dataset("/d/a.xlsb", c.bytes);
    ASSERT_FALSE(got) << "parsed";
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(DatasetParse, XlsDatesMatchTheXlsxFormOfTheSameSheet) {
  auto xls = rt::parse_structured_dataset("/d/dates.xls", slurp(TQ_FIXTURES_DIR "/training/dates.xls"));
  ASSERT_TRUE(xls) << xls.error();
  FxSheet same{"data",
               {{fx_text("name"), fx_text("when"), fx_text("count")},
                {fx_text("alpha"), fx_date(45306, ""), fx_num(3)},
                {fx_text("beta"), fx_date(45351 + 45000.0 / 86400, ""), fx_num(4.5)},
                {fx_text("gamma"), fx_date(61, ""), fx_num(2024)}}};
  auto xlsx = rt::parse_structured_dataset("/d/dates.xlsx", xlsx_bytes({same}));
  ASSERT_TRUE(xlsx) << xlsx.error();
  ASSERT_EQ(xls->row_count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(xls->row(i)["when"], xlsx->row(i)["when"]) << i;
    EXPECT_EQ(xls->row(i)["count"].get<double>(), xlsx->row(i)["count"].get<double>()) << i;
  }
  EXPECT_EQ(xls->row(1)["when"], "45351.520833333336");
}

// What a forked child answered for one file, and the most it held over what it started with:
// the worker it starts is counted in its peak.
struct ChildRead {
  std::string message;
  long added_kib = 0;
};
ChildRead read_in_child(const std::string& path, const std::string& bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", 0};
  const long before = resident_kib();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto got = rt::parse_structured_dataset(path, bytes);
    const std::string message = got ? fmt::format("{} rows", got->row_count()) : got.error();
    [[maybe_unused]] auto n = ::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRead out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.message.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return {"wait failed", 0};
  out.added_kib = usage.ru_maxrss - before;
  return out;
}


// A record of sixteen million empty fields is refused for its width, its fields counted and never
// held (each would cost a string: half a gigabyte), as many within the width over many rows are
// read and held packed, and a column of one 16 MiB sentence is read.
TEST(DatasetParse, DelimitedTextHoldsNoRecordPastItsWidth) {
  const std::string commas(16u << 20, ',');
  const ChildRead wide = read_in_child("/d/wide.csv", commas + "\n");
  EXPECT_EQ(wide.message, "Delimited dataset inspection supports between 1 and 128 columns.");
  EXPECT_LT(wide.added_kib, 64 * 1024);
  const ChildRead sentence = read_in_child("/d/one.txt", "text\n" + std::string(16u << 20, 'a') + "; b, c\n");
  EXPECT_EQ(sentence.message, "1 rows");
  EXPECT_LT(sentence.added_kib, 96 * 1024);
  // As many empty fields within the width, over 125,000 rows of 128: each is held in a few bytes.
  std::string rows;
  for (int r = 0; r < 125'000; ++r) rows += std::string(127, ',') + "\n";
  const ChildRead tall = read_in_child("/d/tall.csv", rows);
  EXPECT_EQ(tall.message, "125000 rows");
  EXPECT_LT(tall.added_kib, 96 * 1024);
}

// Files made to cost far more than their size: each is answered (read, or refused in words) within
// a stated peak. Peaks are of the forked child and the reader it starts, over this process's size.
TEST(DatasetParse, HostileWorkbooksAreAnsweredWithinAStatedPeak) {
  const std::vector<std::vector<std::string>> rows = {{"name", "n"}, {"a", "1"}, {"b", "2"}};
  // About eight million empty CONTINUE records after the shared strings.
  std::string flood;
  flood.reserve(8'000'000 * 4);
  for (int i = 0; i < 8'000'000; ++i) flood += std::string("\x3C\x00\x00\x00", 4);
  // A file of 512-byte sectors whose chain of allocation sectors goes on through every sector.
  std::string walked(8u << 20, '\0');
  walked.replace(0, 76, compound_bytes(xls_stream(rows)).substr(0, 76));
  walked.replace(30, 2, BiffWriter::u16(9));
  walked.replace(44, 4, BiffWriter::u32((8u << 20) / 512 / 128));
  walked.replace(68, 4, BiffWriter::u32(0));
  for (std::uint32_t n = 0; (n + 2) * 512 <= walked.size(); ++n) walked.replace((n + 1) * 512 + 508, 4, BiffWriter::u32(n + 1));
  // One shared string of 7 MiB in 32 rows and in 100,000 (700 GB placed); an ods row of one 7 MiB
  // cell repeated 250,000 times: each text is held once, whatever the cells it is placed in.
  const std::string seven = varied_text(7u << 20);
  auto shared = [&seven](int rows) {
    std::string shared_rows;
    for (int r = 2; r <= rows + 1; ++r) shared_rows += fmt::format(R"(<row r="{0}"><c r="A{0}" t="s"><v>0</v></c></row>)", r);
    return ZipBuilder()
        .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)")
        .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
        .add("xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c></row>)" +
                                             shared_rows + "</sheetData></worksheet>")
        .add("xl/sharedStrings.xml", "<sst><si><t>" + seven + "</t></si></sst>")
        .bytes();
  };
  const std::string repeated = ods_bytes({FxSheet{"Data", {{fx_text("text")}}}},
                                         R"(<table:table-row table:number-rows-repeated="250000"><table:table-cell office:value-type="string"><text:p>)" +
                                             seven + "</text:p></table:table-cell></table:table-row>");
  // 128 field names, then one row of 128 cells ("0.5", a number or a text) that its markup repeats
  // 250,000 times: about 1.2 KB.
  std::vector<FxCell> names;
  for (int c = 0; c < 128; ++c) names.push_back(fx_text(fmt::format("c{}", c)));
  auto repeated_row = [&names](const char* cell) {
    return ods_bytes({FxSheet{"Data", {names}}},
                     fmt::format(R"(<table:table-row table:number-rows-repeated="250000">{}</table:table-row>)", cell));
  };
  // A row of a billion empty cells.
  const std::string empty_run = ods_bytes(
      {FxSheet{"Data", {{fx_text("name")}, {fx_text("a")}}}},
      R"(<table:table-row><table:table-cell office:value-type="string"><text:p>b</text:p></table:table-cell>)"
      R"(<table:table-cell table:number-columns-repeated="1000000000"/></table:table-row>)");
  // Cell A2 placed two million times under a dimension of A1:B2.
  std::string placed = R"(<worksheet><dimension ref="A1:B2"/><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>n</t></is></c>)"
                       R"(<c r="B1" t="inlineStr"><is><t>m</t></is></c></row><row r="2">)";
  for (int i = 1; i <= 2'000'000; ++i) placed += fmt::format(R"(<c r="A2"><v>{}</v></c>)", i);
  placed += R"(<c r="B2"><v>2</v></c></row></sheetData></worksheet>)";
  // A shared text of 255 bytes named by 250,000 x 4 cells.
  std::string named = R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c><c r="B1" t="inlineStr"><is><t>b</t></is></c>)"
                      R"(<c r="C1" t="inlineStr"><is><t>c</t></is></c><c r="D1" t="inlineStr"><is><t>d</t></is></c></row>)";
  for (int r = 2; r <= 250'001; ++r) {
    named += fmt::format(R"(<row r="{0}"><c r="A{0}" t="s"><v>0</v></c><c r="B{0}" t="s"><v>0</v></c><c r="C{0}" t="s"><v>0</v></c><c r="D{0}" t="s"><v>0</v></c></row>)", r);
  }
  named += "</sheetData></worksheet>";
  // An xlsb shared string of 3.5 million characters named by 40 cells.
  std::vector<std::vector<FxCell>> xlsb_rows = {{fx_text("text")}};
  for (int r = 0; r < 40; ++r) xlsb_rows.push_back({fx_text(varied_text(3'500'000))});
  struct Case {
    const char* name;
    const char* path;
    std::string bytes;
    std::string answer;
    long peak_mib;
  };
  const Case cases[] = {
      {"a flood of CONTINUE records", "/d/flood.xls", compound_bytes(xls_stream(rows, flood)), "2 rows", 200},
      {"a chain of allocation sectors through every sector", "/d/walked.xls", walked,
       "The dropped workbook could not be opened: the file is damaged or is not an xls workbook: the workbook's compound "
       "document has a chain that loops; open it in the program that made it and save it again, or export the sheet as CSV "
       "and drop that instead", 64},
      {"one shared string in 32 rows", "/d/shared.xlsx", shared(32), "32 rows", 100},
      {"one shared string in 64 rows", "/d/shared.xlsx", shared(64), "64 rows", 100},
      {"one shared string in 100,000 rows", "/d/shared.xlsx", shared(100'000), "100000 rows", 100},
      {"an ods row repeated 250,000 times", "/d/rows.ods", repeated, "250000 rows", 100},
      // Held once: the repeated row, the repeated text, the shared text whatever its length.
      {"a 1.2 KB ods row of 128 numbers repeated 250,000 times", "/d/numbers.ods",
       repeated_row(R"(<table:table-cell office:value-type="float" office:value="0.5" table:number-columns-repeated="128"/>)"),
       "250000 rows", 48},
      {"the same of 128 texts", "/d/texts.ods",
       repeated_row(R"(<table:table-cell office:value-type="string" table:number-columns-repeated="128"><text:p>0.5</text:p></table:table-cell>)"),
       "250000 rows", 48},
      {"one 7 MiB ods cell in a row repeated 36 times", "/d/long.ods",
       ods_bytes({FxSheet{"Data", {{fx_text("text")}}}},
                 R"(<table:table-row table:number-rows-repeated="36"><table:table-cell office:value-type="string"><text:p>)" + seven +
                     "</text:p></table:table-cell></table:table-row>"),
       "36 rows", 80},
      {"a 255-byte shared text in 250,000 x 4 cells", "/d/named.xlsx",
       package(named, "<sst><si><t>" + std::string(255, 't') + "</t></si></sst>"), "250000 rows", 64},
      {"an xlsb shared string of 3.5 million characters in 40 cells", "/d/named.xlsb", xlsb_bytes({FxSheet{"Data", xlsb_rows}}),
       "40 rows", 80},
      // Costs its count in arithmetic; a later placement replaces the earlier one.
      {"a run of a billion empty cells", "/d/empty.ods", empty_run, "2 rows", 32},
      {"cell A2 placed two million times", "/d/placed.xlsx", package(placed, ""), "1 rows", 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRead got = read_in_child(c.path, c.bytes);
    EXPECT_EQ(got.message, c.answer);
    EXPECT_LT(got.added_kib, c.peak_mib * 1024) << "peak over the start: " << got.added_kib << " KiB";
  }
}

// A cell placed again, in its row or after later rows, replaces the earlier one; the rows it does
// not touch keep their cells; what many placements cost is what the last ones hold.
TEST(DatasetParse, ACellPlacedAgainReplacesTheEarlierOne) {
  auto sheet = [](std::string rows) {
    return ZipBuilder()
        .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)")
        .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
        .add("xl/worksheets/sheet1.xml",
             R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c><c r="B1" t="inlineStr"><is><t>b</t></is></c></row>)" +
                 rows + "</sheetData></worksheet>")
        .bytes();
  };
  std::string many;
  for (int i = 1; i <= 300'000; ++i) many += fmt::format(R"(<c r="A2"><v>{}</v></c>)", i);
  struct Case {
    const char* name;
    std::string rows;
    std::vector<Value> want;  // each data row as JSON
  };
  const Case cases[] = {
      {"twice in its row", R"(<row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>2</v></c><c r="A2"><v>7</v></c></row>)",
       {Value{{"a", 7.0}, {"b", 2.0}}}},
      {"after later rows", R"(<row r="2"><c r="A2"><v>1</v></c></row><row r="3"><c r="B3"><v>3</v></c></row><row r="2"><c r="A2"><v>9</v></c></row>)",
       {Value{{"a", 9.0}, {"b", nullptr}}, Value{{"a", nullptr}, {"b", 3.0}}}},
      {"a row placed before the rows read", R"(<row r="4"><c r="A4" t="inlineStr"><is><t>x</t></is></c></row><row r="2"><c r="B2"><v>5</v></c></row>)",
       {Value{{"a", nullptr}, {"b", 5.0}}, Value{{"a", "x"}, {"b", nullptr}}}},
      {"three hundred thousand times", "<row r=\"2\">" + many + R"(<c r="B2"><v>2</v></c></row>)", {Value{{"a", 300000.0}, {"b", 2.0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rt::parse_structured_dataset("/d/a.xlsx", sheet(c.rows));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->row_count(), c.want.size());
    for (std::size_t r = 0; r < c.want.size(); ++r) EXPECT_EQ(got->row(r), c.want[r]) << r;
  }
}

// Bytes flipped at random in an honest workbook: refused in words, or read whole, never read short.
TEST(DatasetParse, AnXlsWithFlippedBytesIsRefusedOrReadWhole) {
  const std::string base = slurp(TQ_FIXTURES_DIR "/tables/rows300.xls");
  ASSERT_GT(base.size(), 4096u);
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::uint32_t x = seed * 2654435761u;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    std::string damaged = base;
    for (int i = 0; i < 40; ++i) {
      const std::size_t at = 512 + next() % (damaged.size() - 512);
      damaged[at] = static_cast<char>(damaged[at] ^ (1 + next() % 255));
    }
    auto got = rt::parse_structured_dataset("/d/rows300.xls", damaged);
    if (got) {
      EXPECT_EQ(got->row_count(), 300u);
    } else {
      EXPECT_TRUE(got.error().starts_with("The dropped workbook could not be opened: ") ||
                  got.error().starts_with("The workbook sheet rows could not be read: "))
          << got.error();
    }
  }
}

// A reader that crashes, answers with what does not add up or is cut short, or leaves a child
// holding its answer open, is answered in words at once, and the next workbook is read as before:
// the application goes on.
TEST(DatasetParse, AWorkbookReaderThatFailsIsAnsweredInWords) {
  TempDir dir;
  const tq::bin::Layout real = tq::bin::layout();
  const std::string book = xlsx_bytes({FxSheet{"Data", {{fx_text("name")}, {fx_text("a")}}}});
  struct Case {
    const char* name;
    const char* script;
    std::string answer;
  };
  const Case cases[] = {
      {"a crash", "#!/bin/sh\ncat >/dev/null\nkill -SEGV $$\n",
       "The dropped workbook could not be opened: its reader ended with signal: 11 (SIGSEGV)"},
      {"an answer that does not add up", "#!/bin/sh\ncat >/dev/null\nprintf 'tq-workbook-table 1\\nxx'\n",
       "The dropped workbook could not be opened: its reader answered with a damaged table"},
      {"an answer cut after its head", "#!/bin/sh\ncat >/dev/null\nprintf 'tq-workbook-table 5\\n'\n",
       "The dropped workbook could not be opened: its reader answered with a damaged table"},
      {"a child of the reader holding its answer open",
       "#!/bin/sh\ncat >/dev/null\nsetsid sleep 10 &\nprintf 'tq-workbook-table 5\\n'\n",
       "The dropped workbook could not be opened: its reader answered with a damaged table"},
      {"words on several lines", "#!/bin/sh\ncat >/dev/null\nprintf 'first line\\nsecond line\\n' >&2\nexit 1\n",
       "first line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path program = dir.path() / "tarnquiver-workbook-read";
    std::filesystem::remove(program);
    {
      std::ofstream out(program);
      out << c.script;
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    tq::bin::set_layout(tq::bin::Layout{dir.path() / "tarnquiver-desktop", real.build_tree});
    const auto start = std::chrono::steady_clock::now();
    auto got = rt::parse_structured_dataset("/d/a.xlsx", book);
    const auto took = std::chrono::steady_clock::now() - start;
    tq::bin::set_layout(real);
    ASSERT_FALSE(got);
    // A crash may add "(core dumped)" where cores are kept.
    EXPECT_TRUE(got.error().starts_with(c.answer)) << got.error();
    EXPECT_EQ(got.error().find('\n'), std::string::npos) << got.error();
    // Not waiting for the pipe a child of the reader still holds.
    EXPECT_LT(took, std::chrono::seconds(5));
    auto again = rt::parse_structured_dataset("/d/a.xlsx", book);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->row_count(), 1u);
  }
}

// The worker's answer is read as it arrives from the pipe, in pieces of any size; an answer that
// does not add up is refused whole.
TEST(DatasetParse, TheWorkersAnswerIsReadInAnyPiecesAndRefusedWhenDamaged) {
  const std::string long_text(100'000, 'q');
  const std::string book = xlsx_bytes({FxSheet{"Data",
                                               {{fx_text("text"), fx_text("n"), fx_text("ok")},
                                                {fx_text(long_text), fx_num(1.25), fx_bool(true)},
                                                {fx_none(), fx_none(), fx_none()},
                                                {fx_text("short"), fx_int(-7), fx_none()}}}});
  auto table = rt::read_workbook_dataset(book, "xlsx", tq::spreadsheet::Format::Xlsx, rt::reading_limits(std::uint64_t{8} << 30));
  ASSERT_TRUE(table) << table.error();
  std::string answer;
  rt::encode_workbook_table(*table, [&](std::string_view piece) { answer += piece; });
  auto rows = [](const rt::ParsedDataset& t) {
    std::string out;
    t.visit_rows([&](const Value& row) {
      out += tq::json::write(row) + "\n";
      return true;
    });
    return out;
  };
  const std::string want = rows(*table);
  EXPECT_EQ(want, R"({"n":1.25,"ok":true,"text":")" + long_text + "\"}\n" + R"({"n":-7.0,"ok":null,"text":"short"})" "\n");
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, answer.size()}) {
    SCOPED_TRACE(piece);
    rt::WorkbookTableDecoder decoder("xlsx");
    for (std::size_t at = 0; at < answer.size(); at += piece) decoder.feed(std::string_view(answer).substr(at, piece));
    auto got = decoder.finish();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->field_names, table->field_names);
    EXPECT_EQ(rows(*got), want);
  }
  // The cells, then the row index: four bytes a row.
  const std::size_t cells_at = answer.size() - table->packed.bytes.size() - 4 * table->packed.rows();
  std::string bad_tag = answer, short_text = answer;
  bad_tag[cells_at] = 9;
  short_text[cells_at + 1] = static_cast<char>(0xFF);  // the long text's length, past the answer
  std::string bad_row = answer;
  bad_row[answer.size() - 4] = 2;  // the last row reads a packed row that is not there
  const std::pair<const char*, std::string> damaged[] = {
      {"one byte short", answer.substr(0, answer.size() - 1)},
      {"one byte over", answer + "x"},
      {"another version", "tq-workbook-table 1\n" + answer.substr(20)},
      {"a cell of no known kind", bad_tag},
      {"a text longer than the answer", short_text},
      {"cut before the cells", answer.substr(0, cells_at - 3)},
      {"a row past the packed rows", bad_row},
  };
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(rt::decode_workbook_table(bytes, "xlsx")),
              "The dropped workbook could not be opened: its reader answered with a damaged table");
  }
}

// An answer cut inside a cell's text length, whose row index then names the row that was never
// read, is refused; the decoder looks a row up only among the rows it read whole (an assertions
// build aborted here when it did not).
TEST(DatasetParse, TheDecoderReadsOnlyWhatItWasGiven) {
  auto u64 = [](std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
  };
  std::string cells;
  rt::PackedTable::put_int(cells, 5);
  const std::size_t first = cells.size();
  cells += static_cast<char>(rt::PackedTable::Tag::Text);
  cells += static_cast<char>(0x80);  // a length that goes on past the cells
  // Two rows of one column, each its own packed row; the index names row 0, then row 1.
  const std::string head = std::string("tq-workbook-table 5\n") + u64(2) + u64(1) + u64(1) + "t" + u64(0) + u64(0) +
                           u64(0) + u64(2) + u64(cells.size());
  const std::string index = std::string("\0\0\0\0\x01\0\0\0", 8);
  const std::string answers[] = {head + cells + index, head + cells.substr(0, first + 1) + index.substr(0, 7)};
  for (const std::string& answer : answers) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, answer.size()}) {
      SCOPED_TRACE(piece);
      rt::WorkbookTableDecoder decoder("xlsx");
      for (std::size_t at = 0; at < answer.size(); at += piece) decoder.feed(std::string_view(answer).substr(at, piece));
      EXPECT_EQ(error_of(decoder.finish()), "The dropped workbook could not be opened: its reader answered with a damaged table");
    }
  }
}

// What an answer's head announces is checked as a whole before anything is reserved for it: parts
// each within what the worker may hold, whose sum is not, are refused at the head, and the
// decoder holds no room for them.
TEST(DatasetParse, AnAnswerWhosePartsSumPastTheAllowanceIsRefusedAtItsHead) {
  auto u64 = [](std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
  };
  const std::uint64_t most = std::uint64_t{256} << 20;
  struct Case {
    const char* name;
    std::uint64_t shared_count, shared_bytes, packed_rows, cells_bytes;
  };
  const Case cases[] = {
      {"stored texts and cells", 1000, most / 2, 1000, most / 2 + 1},
      {"cells and their starts", 0, 0, 200'000, most - 1'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = std::string("tq-workbook-table 5\n") + u64(250'000) + u64(1) + u64(1) + "t" + u64(0) +
                             u64(c.shared_count) + u64(c.shared_bytes) + u64(c.packed_rows) + u64(c.cells_bytes);
    const auto before = ::mallinfo2().hblkhd;
    rt::WorkbookTableDecoder decoder("xlsx", most);
    decoder.feed(head);
    decoder.feed(std::string(4096, '\x06'));
    EXPECT_LT(::mallinfo2().hblkhd - std::min(before, ::mallinfo2().hblkhd), std::size_t{1} << 20);
    EXPECT_EQ(error_of(decoder.finish()), "The dropped workbook could not be opened: its reader answered with a damaged table");
  }
}


// Distinct shared texts the sheet names once each are held once while it is read (the reader's
// table is the table's), and what a read may hold is half the memory the machine has available:
// 13 texts of 1 MiB read beside a 40 MiB machine, where holding them twice would not fit; 25 are
// refused in words that name the machine's figure.
TEST(DatasetParse, SharedTextsAreHeldOnceWithinWhatTheMachineHas) {
  const std::string mib(1u << 20, 's');
  auto book = [&mib](int n) {
    std::string strings = "<sst>";
    std::string rows = R"(<row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c></row>)";
    for (int i = 0; i < n; ++i) {
      strings += "<si><t>" + mib + std::to_string(i) + "</t></si>";
      rows += fmt::format(R"(<row r="{0}"><c r="A{0}" t="s"><v>{1}</v></c></row>)", i + 2, i);
    }
    return ZipBuilder()
        .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)")
        .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
        .add("xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>")
        .add("xl/sharedStrings.xml", strings + "</sst>")
        .bytes();
  };
  MachineMemory machine(40);
  auto read = rt::parse_structured_dataset("/d/texts.xlsx", book(13));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->row_count(), 13u);
  auto got = rt::parse_structured_dataset("/d/texts.xlsx", book(25));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The dropped workbook could not be opened: reading the sheet would hold more than 20 MiB of memory, "
            "half of the 40 MiB this machine has available; split the sheet into smaller files, or shorten its longest texts");
  // A stand-in may make the machine smaller, never larger than it is.
  MachineMemory larger(1 << 30);
  EXPECT_LE(rt::memory_available(), static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));
}

// A text many cells share is stored once and named by each; an answer that names a text it does
// not hold is refused.
TEST(DatasetParse, ASharedTextIsStoredOnceAndNamedByEachCell) {
  const std::string long_text = varied_text(5000);
  std::string rows;
  for (int r = 2; r <= 9; ++r) {
    // Column A's cells come in reverse order in the last rows: the out-of-order road too.
    const int row = r < 6 ? r : 15 - r;
    rows += fmt::format(R"(<row r="{0}"><c r="A{0}" t="s"><v>{1}</v></c><c r="B{0}" t="s"><v>1</v></c></row>)", row, r % 3 ? 0 : 2);
  }
  const std::string book =
      ZipBuilder()
          .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="Data" r:id="rId1"/></sheets></workbook>)")
          .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
          .add("xl/worksheets/sheet1.xml",
               R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>text</t></is></c><c r="B1" t="s"><v>1</v></c></row>)" +
                   rows + "</sheetData></worksheet>")
          .add("xl/sharedStrings.xml", "<sst><si><t>" + long_text + "</t></si><si><t>short</t></si><si><t>" + long_text +
                                           "!</t></si></sst>")
          .bytes();
  auto table = rt::read_workbook_dataset(book, "xlsx", tq::spreadsheet::Format::Xlsx, rt::reading_limits(std::uint64_t{8} << 30));
  ASSERT_TRUE(table) << table.error();
  ASSERT_EQ(table->row_count(), 8u);
  // Each text the cells name once, whatever its length.
  EXPECT_EQ(table->packed.stored.size(), 3u);
  EXPECT_LT(table->packed.bytes.size(), 100u);
  std::string answer;
  rt::encode_workbook_table(*table, [&](std::string_view piece) { answer += piece; });
  EXPECT_LT(answer.size(), 2 * long_text.size() + 400);
  auto texts = [](const rt::ParsedDataset& t) {
    std::vector<std::string> out;
    t.visit_rows([&](const Value& row) {
      out.push_back(row["text"].get<std::string>() + "|" + row["short"].get<std::string>());
      return true;
    });
    return out;
  };
  std::vector<std::string> want;
  for (int row = 2; row <= 9; ++row) {
    const int r = row < 6 ? row : 15 - row;
    want.push_back((r % 3 ? long_text : long_text + "!") + "|short");
  }
  EXPECT_EQ(texts(*table), want);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3000}, answer.size()}) {
    SCOPED_TRACE(piece);
    rt::WorkbookTableDecoder decoder("xlsx");
    for (std::size_t at = 0; at < answer.size(); at += piece) decoder.feed(std::string_view(answer).substr(at, piece));
    auto got = decoder.finish();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(texts(*got), want);
  }

  // Answers made by hand: one column, stored texts, and cells naming them.
  auto made = [](std::vector<std::string_view> stored, std::vector<std::uint64_t> named) {
    rt::ParsedDataset t;
    t.field_names = {"t"};
    t.packed.width = 1;
    auto owner = std::make_shared<std::vector<std::string>>(stored.begin(), stored.end());
    for (const std::string& text : *owner) t.packed.stored.push_back(text);
    t.packed.stored_owner = owner;
    for (std::uint64_t index : named) {
      t.packed.row_of.push_back(static_cast<std::uint32_t>(t.packed.row_starts.size()));
      t.packed.row_starts.push_back(t.packed.bytes.size());
      rt::PackedTable::put_shared(t.packed.bytes, index);
    }
    t.table_rows = named.size();
    std::string out;
    rt::encode_workbook_table(t, [&](std::string_view piece) { out += piece; });
    return out;
  };
  const std::string mib(1u << 20, 'm');
  auto got = rt::decode_workbook_table(made({"a", "b"}, {1, 0, 1}), "xlsx");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->row(0), (Value{{"t", "b"}}));
  EXPECT_EQ(got->row(1), (Value{{"t", "a"}}));
  // A 1 MiB text named by 100,000 cells is held once: what the table holds, whatever the cells
  // it is placed in, is what may not pass the answer's allowance.
  const std::string named = made({mib}, std::vector<std::uint64_t>(100'000, 0));
  EXPECT_TRUE(rt::decode_workbook_table(named, "xlsx", 4u << 20));
  EXPECT_EQ(error_of(rt::decode_workbook_table(named, "xlsx", 2u << 20)),
            "The dropped workbook could not be opened: its reader answered with a damaged table");
  // The ends of these answers: the counts, the stored text "a" (three bytes) or "a" and "b", the
  // cell naming the first (two bytes), the row index (four).
  std::string not_text = made({"a"}, {0});
  not_text[not_text.size() - 9] = 1;  // the stored text's tag: a boolean
  std::string miscounted = made({"a", "b"}, {0});
  miscounted[miscounted.size() - 12 - 4 * 8] = 1;  // one stored text said, two sent
  const std::pair<const char*, std::string> damaged[] = {
      {"names a text past the last", made({"a", "b"}, {0, 2})},
      {"names one with none stored", made({}, {0})},
      {"a stored text that is no text", not_text},
      {"fewer texts said than sent", miscounted},
  };
  for (const auto& [name, bytes] : damaged) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(rt::decode_workbook_table(bytes, "xlsx")),
              "The dropped workbook could not be opened: its reader answered with a damaged table");
  }
}

}  // namespace
