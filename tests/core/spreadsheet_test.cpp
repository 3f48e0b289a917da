#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include <functional>

#include "workbook/spreadsheet.h"
#include "workbook/spreadsheet_formats.h"
#include "core/zip.h"
#include "support/workbook_builder.h"

namespace {

using namespace tq::testing;
namespace ss = tq::spreadsheet;
using Kind = ss::Cell::Kind;

std::vector<FxSheet> sample_book() {
  FxSheet empty{"Empty", {}};
  FxSheet data{"Data",
               {{fx_text("name"), fx_text("score"), fx_text("when"), fx_text("ok")},
                {fx_text("alpha"), fx_num(2024), fx_date(45306, "2024-01-15"), fx_bool(true)},
                {fx_text("beta"), fx_none(), fx_date(45351.5, "2024-02-29T12:00:00"), fx_error("#DIV/0!")}}};
  data.first_row = 1;  // the used range starts at B2
  data.first_col = 1;
  return {empty, data};
}

TEST(Spreadsheet, ReadsTheUsedRangeOfEachFormatAlike) {
  struct Case {
    const char* name;
    ss::Format format;
    std::string bytes;
  };
  const auto book = sample_book();
  const Case cases[] = {{"xlsx", ss::Format::Xlsx, xlsx_bytes(book)},
                        {"xlsb", ss::Format::Xlsb, xlsb_bytes(book)},
                        {"xlsb with short cell records", ss::Format::Xlsb, xlsb_bytes(book, true)},
                        {"ods", ss::Format::Ods, ods_bytes(book)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = ss::Workbook::open(c.format, c.bytes);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->sheet_names(), (std::vector<std::string>{"Empty", "Data"}));
    auto empty = opened->read_sheet(0);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    auto range = opened->read_sheet(1);
    ASSERT_TRUE(range) << range.error();
    ASSERT_EQ(range->rows, 3u);
    ASSERT_EQ(range->cols, 4u);
    EXPECT_EQ(range->at(0, 0).text, "name");
    EXPECT_EQ(range->at(1, 1).kind, Kind::Float);
    EXPECT_EQ(ss::display_text(range->at(1, 1)), "2024");
    EXPECT_EQ(range->at(1, 3).kind, Kind::Bool);
    EXPECT_EQ(range->at(2, 1).kind, Kind::Empty);
    EXPECT_EQ(range->at(2, 3).kind, Kind::Error);
    EXPECT_EQ(range->at(2, 3).text, "#DIV/0!");
    if (c.format == ss::Format::Ods) {
      EXPECT_EQ(range->at(1, 2).kind, Kind::DateText);
      EXPECT_EQ(range->at(2, 2).text, "2024-02-29T12:00:00");
    } else {
      EXPECT_EQ(range->at(1, 2).kind, Kind::DateSerial);
      EXPECT_EQ(ss::display_text(range->at(2, 2)), "45351.5");
    }
  }
}

TEST(Spreadsheet, MeasuresAFarCellWithoutFillingIt) {
  FxSheet far{"Far", {{fx_text("a")}}};
  far.far = true;
  far.far_row = 1048575;
  far.far_col = 16383;
  const std::string repeated_row =
      R"(<table:table-row table:number-rows-repeated="4000000000"><table:table-cell office:value-type="float" office:value="1" table:number-columns-repeated="100000"/></table:table-row>)";
  struct Case {
    const char* name;
    ss::Format format;
    std::string bytes;
    std::uint64_t rows, cols;
  };
  const Case cases[] = {
      {"xlsx", ss::Format::Xlsx, xlsx_bytes({far}), 1048576, 16384},
      {"xlsb", ss::Format::Xlsb, xlsb_bytes({far}), 1048576, 16384},
      {"ods repeats", ss::Format::Ods, ods_bytes({FxSheet{"R", {{fx_text("a")}}}}, repeated_row), 4000000001,
       100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto book = ss::Workbook::open(c.format, c.bytes);
    ASSERT_TRUE(book) << book.error();
    auto range = book->read_sheet(0);
    ASSERT_TRUE(range) << range.error();
    EXPECT_EQ(range->rows, c.rows);
    EXPECT_EQ(range->cols, c.cols);
    EXPECT_FALSE(range->filled());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// How well a part compresses refuses nothing: 8 MiB of blank markup (far past 1,000:1) reads. What
// a part inflates into does: past its limit the read stops, in the archive's words for its caps.
TEST(Spreadsheet, RefusesAPartByWhatItInflatesIntoNotByItsRatio) {
  // 8 MiB of blank text deflates to a few KiB.
  std::string sheet = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
                      std::string(8 << 20, ' ') + R"(<row r="1"><c r="A1"><v>5</v></c></row></sheetData></worksheet>)";
  std::string bytes = ZipBuilder()
                          .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)")
                          .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
                          .add("xl/worksheets/sheet1.xml", sheet)
                          .bytes();
  ASSERT_LT(bytes.size(), 64u << 10);
  auto book = ss::Workbook::open(ss::Format::Xlsx, bytes);
  ASSERT_TRUE(book) << book.error();
  auto range = book->read_sheet(0);
  ASSERT_TRUE(range) << range.error();
  EXPECT_EQ(ss::display_text(range->at(0, 0)), "5");
  ss::Limits limits;
  limits.max_part_bytes = 4 << 20;
  auto small = ss::Workbook::open(ss::Format::Xlsx, bytes, limits);
  ASSERT_TRUE(small) << small.error();
  auto refused = small->read_sheet(0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "zip member \"xl/worksheets/sheet1.xml\" is larger than 4194304 bytes");
  EXPECT_TRUE(ss::is_size_refusal(refused.error()));
}

// A sheet that names no dimension and has too many cells to keep is read twice (measured, then
// placed); the archive's total counts its part once, so a sheet whose part fits the total reads
// whole even when two passes over it would not.
TEST(Spreadsheet, ASheetReadTwiceCountsItsPartOnceAgainstTheArchiveTotal) {
  FxSheet sheet{"Wide", {{fx_text("n"), fx_text("m")}}};
  for (int r = 0; r < 40'000; ++r) sheet.rows.push_back({fx_int(r), fx_int(r % 7)});
  const std::string bytes = xlsx_bytes({sheet});
  auto archive = tq::zip::Archive::open_bytes(bytes).value();
  const std::uint64_t part = archive.entry(*archive.find("xl/worksheets/sheet1.xml")).value().size;
  ss::Limits limits;
  limits.zip.max_total_bytes = part + part / 2 + (64 << 10);  // one pass and the small parts, not two
  auto book = ss::Workbook::open(ss::Format::Xlsx, bytes, limits);
  ASSERT_TRUE(book) << book.error();
  auto range = book->read_sheet(0);
  ASSERT_TRUE(range) << range.error();
  EXPECT_EQ(range->rows, 40'001u);
  EXPECT_EQ(range->at(40'000, 0).number, 39'999);
}

// A sheet part as written by hand: each cell's value is its element's first text, blank text
// counting only when it is the element's one child; inline strings join their own texts and
// the first text of each run; the last <v> of a cell counts. Cells far into a large part (read
// in many pieces) land where their references say.
TEST(Spreadsheet, XlsxCellValuesFollowTheirElementsText) {
  struct Case {
    const char* cell;  // the <c> element, at column A of its row
    const char* want;  // display text; "" for no value
  };
  const Case cases[] = {
      {R"(<c t="str"><v>  </v></c>)", "  "},
      {R"(<c t="str"><v> <!--note--></v></c>)", ""},
      {R"(<c t="str"><v>ab<!--note-->cd</v></c>)", "ab"},
      {R"(<c t="str"><v><![CDATA[x<y]]></v></c>)", "x<y"},
      {R"(<c t="str"><v>  <![CDATA[z]]></v></c>)", "z"},
      {R"(<c t="str"><v>a&amp;b&#x41;</v></c>)", "a&bA"},
      {R"(<c><v>1</v><v>2</v></c>)", "2"},
      {R"(<c t="inlineStr"><is><t>a</t><r><t>b</t><t>not</t></r><rPh><t>no</t></rPh><t> c</t></is></c>)", "ab c"},
      {R"(<x:c t="inlineStr"><x:is><x:t>prefixed</x:t></x:is></x:c>)", "prefixed"},
      {R"(<c t="b"><v>1</v></c>)", "true"},
      {R"(<c t="e"><v>#N/A</v></c>)", "#N/A"},
      {R"(<c><v>0.5</v></c>)", "0.5"},
      {R"(<c><v>not a number</v></c>)", "not a number"},
  };
  std::string cells;
  int row = 1;
  for (const Case& c : cases) cells += fmt::format(R"(<row r="{}">{}</row>)", row++, c.cell);
  // Enough rows that the part is inflated and parsed in many pieces.
  for (; row <= 40000; ++row) cells += fmt::format(R"(<row><c r="B{}"><v>{}</v></c></row>)", row, row);
  cells += R"(<row r="40001"><c r="C40001" t="str"><v>last</v></c></row>)";
  const std::string head =
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  std::string sheet;
  // The dimension a sheet names is only a hint: none, exact, too large, too small or unreadable,
  // the cells read the same.
  for (const char* dimension : {"", "A1:C40001", "A1:Z50000", "B2:C3", "C3:A1", "junk"}) {
    SCOPED_TRACE(dimension);
    sheet = head + (*dimension ? fmt::format(R"(<dimension ref="{}"/>)", dimension) : std::string()) + "<sheetData>" +
            cells + "</sheetData></worksheet>";
    std::string bytes = ZipBuilder()
                            .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)")
                            .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
                            .add("xl/worksheets/sheet1.xml", sheet)
                            .bytes();
    auto book = ss::Workbook::open(ss::Format::Xlsx, bytes);
    ASSERT_TRUE(book) << book.error();
    auto range = book->read_sheet(0);
    ASSERT_TRUE(range) << range.error();
    ASSERT_EQ(range->rows, 40001u);
    ASSERT_EQ(range->cols, 3u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].cell);
      EXPECT_EQ(ss::display_text(range->at(i, 0)), cases[i].want);
    }
    EXPECT_EQ(ss::display_text(range->at(29999, 1)), "30000");
    EXPECT_EQ(range->at(40000, 2).text, "last");
    EXPECT_EQ(range->at(40000, 1).kind, Kind::Empty);
  }

  // A fault far into the part is reported as the part's.
  sheet.insert(sheet.size() - std::string("</sheetData></worksheet>").size(), "<row><c>");
  std::string broken = ZipBuilder()
                           .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)")
                           .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
                           .add("xl/worksheets/sheet1.xml", sheet)
                           .bytes();
  auto bad = ss::Workbook::open(ss::Format::Xlsx, broken)->read_sheet(0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("its part \"xl/worksheets/sheet1.xml\" is not well-formed XML at byte ")) << bad.error();
}

TEST(Spreadsheet, FormatsNumbersInPlainDigits) {
  const std::pair<double, const char*> cases[] = {
      {2024.0, "2024"}, {0.1, "0.1"}, {-3.25, "-3.25"}, {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"}, {45351.520833333336, "45351.520833333336"}};
  for (auto [value, text] : cases) EXPECT_EQ(ss::plain_number(value), text) << value;
}

TEST(Spreadsheet, TellsDateFormatsApart) {
  const std::pair<const char*, bool> cases[] = {
      {"yyyy-mm-dd", true}, {"[h]:mm", true},     {"0.00", false},      {"\"day\" 0", false},
      {"[Red]0.00", false}, {"#,##0;[Red]-#,##0", false}, {"General", false}, {"d/m/yy h:mm", true}};
  for (auto [code, date] : cases) EXPECT_EQ(ss::detail::is_date_format_code(code), date) << code;
}

// A number is shown as its format shows it (a date, a time, both, a percent) while its value and
// kind stay as read: built-in formats, custom codes with escapes and quoted text, and a duration,
// which shows its digits.
TEST(Spreadsheet, ShowsANumberAsItsFormatDoes) {
  const std::string styles =
      R"(<styleSheet><numFmts count="4"><numFmt numFmtId="164" formatCode="0.0%"/>)"
      R"(<numFmt numFmtId="165" formatCode="yyyy\-mm\-dd\ hh:mm"/><numFmt numFmtId="166" formatCode="[h]:mm:ss"/>)"
      R"(<numFmt numFmtId="167" formatCode="&quot;mm&quot; 0.00"/></numFmts><cellXfs count="10"><xf numFmtId="0"/>)"
      R"(<xf numFmtId="9"/><xf numFmtId="10"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/>)"
      R"(<xf numFmtId="166"/><xf numFmtId="167"/><xf numFmtId="21"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  const struct {
    const char* value;
    Kind kind;
    const char* shown;
  } cells[] = {
      {"0.25", Kind::Float, "0.25"},          {"0.25", Kind::Float, "25%"},
      {"0.125", Kind::Float, "12.50%"},       {"45366", Kind::DateSerial, "2024-03-15"},
      {"0.1234", Kind::Float, "12.3%"},       {"45366.5", Kind::DateSerial, "2024-03-15 12:00"},
      {"1.5", Kind::DateSerial, "1.5"},       {"3", Kind::Float, "3"},
      {"0.50001", Kind::DateSerial, "12:00:01"}, {"59", Kind::DateSerial, "1900-02-28"},
  };
  std::string row;
  for (std::size_t i = 0; i < std::size(cells); ++i) {
    row += fmt::format(R"(<c r="{}1" s="{}"><v>{}</v></c>)", static_cast<char>('A' + i), i, cells[i].value);
  }
  const std::string book =
      ZipBuilder()
          .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)")
          .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
          .add("xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\">" + row + "</row></sheetData></worksheet>")
          .add("xl/styles.xml", styles)
          .bytes();
  auto wb = ss::Workbook::open(ss::Format::Xlsx, book);
  ASSERT_TRUE(wb) << wb.error();
  auto range = wb->read_sheet(0);
  ASSERT_TRUE(range) << range.error();
  ASSERT_EQ(range->cols, std::size(cells));
  for (std::size_t i = 0; i < std::size(cells); ++i) {
    SCOPED_TRACE(cells[i].value);
    const ss::Cell& cell = range->at(0, i);
    EXPECT_EQ(cell.kind, cells[i].kind);
    EXPECT_EQ(ss::display_text(cell), ss::plain_number(std::stod(cells[i].value)));
    EXPECT_EQ(ss::shown_text(cell), cells[i].shown);
  }

  // Codes as writers spell them: the first section decides, "m" is minutes beside an hour or a
  // second, letters in quotes or brackets are no format letters.
  const struct {
    const char* code;
    ss::Shown shown;
    int decimals;
  } codes[] = {
      {"0%", ss::Shown::percent, 0},        {"#,##0.000%;[Red]-0%", ss::Shown::percent, 3},
      {"d/m/yyyy", ss::Shown::date, 0},     {"mmm-yy", ss::Shown::date, 0},
      {"h:mm AM/PM", ss::Shown::time, 0},   {"mm:ss", ss::Shown::time, 1},
      {"dd/mm/yy hh:mm:ss", ss::Shown::date_time, 1}, {"[$-409]mmmm d, yyyy", ss::Shown::date, 0},
      {"[h]:mm", ss::Shown::plain, 0},      {"\"%\" 0.00", ss::Shown::plain, 0},
      {"General", ss::Shown::plain, 0},     {"0.00;\"yy\"", ss::Shown::plain, 0},
  };
  for (const auto& c : codes) {
    SCOPED_TRACE(c.code);
    const auto style = ss::detail::number_style_of_code(c.code);
    EXPECT_EQ(style.shown, c.shown);
    EXPECT_EQ(style.decimals, c.decimals);
  }
}

// A package of one xlsx sheet whose markup is written by hand.
std::string xlsx_of_sheet(const std::string& cells) {
  return ZipBuilder()
      .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)")
      .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
      .add("xl/worksheets/sheet1.xml", "<worksheet><sheetData><row r=\"1\">" + cells + "</row></sheetData></worksheet>")
      .bytes();
}

// An xlsb package of one sheet holding one text cell stored in the cell record itself.
std::string xlsb_of_text_cell(const std::string& text) {
  using W = Biff12Writer;
  W book, sheet;
  book.record(156, W::u32(0) + W::u32(1) + W::wide("rId1") + W::wide("S"));
  sheet.record(0, W::u32(0) + W::u32(0) + W::u16(0) + std::string(1, 0));
  sheet.record(6, W::u32(0) + W::u32(0) + W::wide(text));
  return ZipBuilder()
      .add("xl/workbook.bin", book.take())
      .add("xl/_rels/workbook.bin.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.bin"/></Relationships>)")
      .add("xl/worksheets/sheet1.bin", sheet.take())
      .bytes();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// One value past the per-value limit fails the read with the limit named, in every format and
// wherever the value sits: a cell, an inline string, a shared string, a string of many small
// runs (its text counted, not its markup). A value well under it reads. The limit is lowered here so that the fixtures stay small.
TEST(Spreadsheet, RefusesAValuePastTheLimitInEveryFormat) {
  ss::Limits limits;
  limits.max_value_bytes = 4096;
  struct Case {
    const char* name;
    ss::Format format;
    std::function<std::string(std::size_t)> make;  // a workbook whose one value holds about n bytes
    const char* where;
  };
  const auto text = [](std::size_t n) { return std::string(n, 'y'); };
  const Case cases[] = {
      {"xlsx shared string", ss::Format::Xlsx, [&](std::size_t n) { return xlsx_bytes({FxSheet{"S", {{fx_text(text(n))}}}}); },
       "a shared string in xl/sharedStrings.xml"},
      {"xlsx inline string", ss::Format::Xlsx,
       [&](std::size_t n) { return xlsx_of_sheet(R"(<c r="A1" t="inlineStr"><is><t>)" + text(n) + "</t></is></c>"); },
       "a cell in xl/worksheets/sheet1.xml"},
      {"xlsx inline string of many runs", ss::Format::Xlsx,
       [&](std::size_t n) {
         std::string runs;
         for (std::size_t i = 0; i < n / 2; ++i) runs += "<r><t>ab</t></r>";
         return xlsx_of_sheet(R"(<c r="A1" t="inlineStr"><is>)" + runs + "</is></c>");
       },
       "a cell in xl/worksheets/sheet1.xml"},
      {"ods cell", ss::Format::Ods, [&](std::size_t n) { return ods_bytes({FxSheet{"S", {{fx_text(text(n))}}}}); },
       "a cell in content.xml"},
      {"xlsb shared string", ss::Format::Xlsb, [&](std::size_t n) { return xlsb_bytes({FxSheet{"S", {{fx_text(text(n / 2))}}}}); },
       "a shared string in xl/sharedStrings.bin"},
      {"xlsb cell", ss::Format::Xlsb, [&](std::size_t n) { return xlsb_of_text_cell(text(n / 2)); },
       "a cell in xl/worksheets/sheet1.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = [&](const std::string& bytes) -> tq::Result<ss::Range> {
      auto book = ss::Workbook::open(c.format, bytes, limits);
      if (!book) return tq::fail(book.error());
      return book->read_sheet(0);
    };
    auto refused = read(c.make(5000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("{} holds more than 4096 bytes, the most one workbook value may hold", c.where));
    auto read_fine = read(c.make(3000));
    ASSERT_TRUE(read_fine) << read_fine.error();
    EXPECT_GE(read_fine->at(0, 0).text.size(), 300u);
  }
  // An xls string holds at most 65,535 characters: the limit is
  // tried against this workbook's longest text, "slow, then fast".
  const std::string xls = slurp(TQ_FIXTURES_DIR "/tables/legacy.xls");
  ASSERT_FALSE(xls.empty());
  limits.max_value_bytes = 10;
  auto book = ss::Workbook::open(ss::Format::Xls, xls, limits);
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error(), "a shared string in the workbook stream holds more than 10 bytes, the most one workbook value may hold");
  EXPECT_TRUE(ss::is_size_refusal(book.error()));
  limits.max_value_bytes = 15;
  book = ss::Workbook::open(ss::Format::Xls, xls, limits);
  ASSERT_TRUE(book) << book.error();
  auto read = book->read_sheet(0);
  ASSERT_TRUE(read) << read.error();
}

// The xls reader follows each structure only as far as the file and the other structures agree:
// a workbook whose parts disagree is refused in words, never read short.
TEST(Spreadsheet, RefusesXlsStructuresThatDisagree) {
  using W = BiffWriter;
  const std::vector<std::vector<std::string>> rows = {{"name", "n"}, {"a", "1"}, {"b", "2"}};
  const std::string stream = xls_stream(rows);
  auto read = [](const std::string& bytes) -> tq::Result<ss::Range> {
    auto book = ss::Workbook::open(ss::Format::Xls, bytes);
    if (!book) return tq::fail(book.error());
    return book->read_sheet(0);
  };
  auto honest = read(compound_bytes(stream));
  ASSERT_TRUE(honest) << honest.error();
  ASSERT_EQ(honest->rows, 3u);
  EXPECT_EQ(honest->at(2, 0).text, "b");

  auto patched = [&](std::size_t at, const std::string& bytes) {
    std::string out = stream;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  const std::size_t sst = stream.find(std::string("\xFC\x00", 2));
  const std::size_t sheet_eof = stream.size() - 4;
  // A file whose header points its allocation table past the file, a DIFAT that walks every sector.
  std::string far_table = compound_bytes(stream);
  far_table.replace(44, 4, W::u32(0xFFFFFFF0));
  std::string walked = std::string(8u << 20, '\0');
  {
    const std::string head = compound_bytes(stream).substr(0, 76);
    walked.replace(0, head.size(), head);
    walked.replace(30, 2, W::u16(9));
    walked.replace(44, 4, W::u32((8u << 20) / 512 / 128));
    walked.replace(68, 4, W::u32(0));
    for (std::uint32_t n = 0; n + 1 < (8u << 20) / 512 - 1; ++n) walked.replace((n + 1) * 512 + 508, 4, W::u32(n + 1));
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"more shared strings declared than held", compound_bytes(xls_stream(rows, "", 9)),
       "the workbook stream declares 9 shared strings but holds 6"},
      {"a cell naming a shared string past the table", compound_bytes(xls_stream(rows, "", 5)),
       "the workbook stream names shared string 5 of 5"},
      {"a record that runs past the stream", compound_bytes(patched(sheet_eof - 12, W::u16(0x00FD) + W::u16(200))),
       "the workbook stream holds a record that runs past its end"},
      {"a sheet that never ends", compound_bytes(stream.substr(0, sheet_eof)), "the workbook stream ends inside sheet S"},
      {"a sheet that starts elsewhere", compound_bytes(patched(sst - 9, W::u32(7))),
       "the workbook stream does not start sheet S where it says"},
      {"a string cut short", compound_bytes(patched(sst + 2, W::u16(12))),
       "the workbook stream declares 6 shared strings but holds 0"},
      {"an allocation table past the file", far_table,
       "the workbook's compound document declares more allocation sectors than the file holds"},
      {"a DIFAT that walks every sector", walked, "the workbook's compound document has a chain that loops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto got = read(c.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// What reading a sheet holds is counted before it is spent: the workbook's shared texts at open
// (each entry of the table too: 20,000 empty ones take no text but hold their views), the cells a
// sink keeps as they come. Past the most, the read is refused in words.
TEST(Spreadsheet, RefusesAReadThatWouldHoldPastItsBudget) {
  ss::Limits limits;
  limits.max_held_bytes = 64 << 10;
  const std::string refusal = "reading the sheet would hold more than 65536 bytes of memory, the most it was given; split "
      "the sheet into smaller files, or shorten its longest texts";
  std::string empty_entries = "<sst>";
  for (int i = 0; i < 20'000; ++i) empty_entries += "<si/>";
  const std::string empties =
      ZipBuilder()
          .add("xl/workbook.xml", R"(<workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)")
          .add("xl/_rels/workbook.xml.rels", R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)")
          .add("xl/worksheets/sheet1.xml", R"(<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>)")
          .add("xl/sharedStrings.xml", empty_entries + "</sst>")
          .bytes();
  std::vector<std::vector<FxCell>> texts, numbers;
  for (int r = 0; r < 2000; ++r) {
    texts.push_back({fx_text(fmt::format("a distinct text, number {}", r))});
    numbers.push_back({fx_num(r + 0.5), fx_num(r)});
  }
  std::vector<std::vector<std::string>> xls_rows;
  for (int r = 0; r < 2000; ++r) xls_rows.push_back({fmt::format("a distinct text, number {}", r)});
  // A range's cells hold their own texts, so each copy of a repeated row is charged as it is
  // placed: two rows of 3,500 characters each repeated 10 times hold 22 copies, about 77 KB, though
  // each repetition alone holds 39 KB.
  std::string two_repeated;
  for (const char fill : {'a', 'b'}) {
    two_repeated += "<table:table-row table:number-rows-repeated=\"11\"><table:table-cell office:value-type=\"string\"><text:p>" +
                    std::string(3500, fill) + "</text:p></table:table-cell></table:table-row>";
  }
  struct Case {
    const char* name;
    ss::Format format;
    std::string bytes;
    bool at_open;  // the workbook's own tables pass the most before any sheet is read
  };
  const Case cases[] = {
      {"xlsx shared strings", ss::Format::Xlsx, xlsx_bytes({FxSheet{"S", texts}}), true},
      {"20,000 empty shared strings", ss::Format::Xlsx, empties, true},
      {"xlsb shared strings", ss::Format::Xlsb, xlsb_bytes({FxSheet{"S", texts}}), true},
      {"xls shared strings", ss::Format::Xls, compound_bytes(xls_stream(xls_rows)), true},
      {"ods cells", ss::Format::Ods, ods_bytes({FxSheet{"S", numbers}}), false},
      {"xlsx cells", ss::Format::Xlsx, xlsx_bytes({FxSheet{"S", numbers}}), false},
      {"two ods rows each repeated 10 times", ss::Format::Ods, ods_bytes({FxSheet{"S", {{fx_text("head")}}}}, two_repeated), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto book = ss::Workbook::open(c.format, c.bytes, limits);
    tq::Result<ss::Range> got = book ? book->read_sheet(0) : tq::Result<ss::Range>(tq::fail(book.error()));
    ASSERT_FALSE(got);
    EXPECT_EQ(book.has_value(), !c.at_open);
    EXPECT_EQ(got.error(), refusal);
    EXPECT_TRUE(ss::is_size_refusal(got.error()));
    // With room the same sheet reads.
    auto roomy = ss::Workbook::open(c.format, c.bytes);
    ASSERT_TRUE(roomy) << roomy.error();
    auto read = roomy->read_sheet(0);
    EXPECT_TRUE(read) << read.error();
  }
  // With room, every copy reads, and each holds its own row's text.
  const std::string two_bytes = ods_bytes({FxSheet{"S", {{fx_text("head")}}}}, two_repeated);
  auto two = ss::Workbook::open(ss::Format::Ods, two_bytes)->read_sheet(0);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->rows, 23u);
  EXPECT_EQ(ss::text_of(two->at(11, 0)), std::string(3500, 'a'));
  EXPECT_EQ(ss::text_of(two->at(12, 0)), std::string(3500, 'b'));
  EXPECT_EQ(ss::text_of(two->at(22, 0)), std::string(3500, 'b'));
  // A bound taken from the machine names the machine's figure.
  ss::Limits machine;
  machine.memory_available = std::uint64_t{6} << 20;
  machine.max_held_bytes = machine.memory_available / 2;
  auto book = ss::Workbook::open(ss::Format::Xlsx, xlsx_bytes({FxSheet{"S", texts}}), machine);
  ASSERT_TRUE(book) << book.error();
  ss::Limits less = machine;
  less.memory_available = std::uint64_t{2} << 20;
  less.max_held_bytes = less.memory_available / 2;
  auto refused = ss::Workbook::open(ss::Format::Xlsx, xlsx_bytes({FxSheet{"S", texts}}), less);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "reading the sheet would hold more than 1 MiB of memory, half of the 2 MiB this machine has "
            "available; split the sheet into smaller files, or shorten its longest texts");
}

// The per-value limit counts a value's text, not the markup around it: a text of exactly the
// limit reads, one byte more is refused.
TEST(Spreadsheet, AValueOfExactlyTheLimitReads) {
  ss::Limits limits;
  limits.max_value_bytes = 4096;
  for (std::size_t n : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'q');
    const std::pair<ss::Format, std::string> books[] = {
        {ss::Format::Xlsx, xlsx_of_sheet(R"(<c r="A1" t="inlineStr"><is><t>)" + text + "</t></is></c>")},
        {ss::Format::Xlsx, xlsx_bytes({FxSheet{"S", {{fx_text(text)}}}})},
        {ss::Format::Ods, ods_bytes({FxSheet{"S", {{fx_text(text)}}}})},
    };
    for (const auto& [format, bytes] : books) {
      tq::Result<ss::Range> got = tq::fail("not opened");
      auto book = ss::Workbook::open(format, bytes, limits);
      got = book ? book->read_sheet(0) : tq::Result<ss::Range>(tq::fail(book.error()));
      if (n == 4096) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->at(0, 0).text, text);
      } else {
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find("holds more than 4096 bytes"), std::string::npos) << got.error();
      }
    }
  }
}

TEST(Spreadsheet, RefusesBytesThatAreNoXlsWorkbook) {
  auto book = ss::Workbook::open(ss::Format::Xls, "not a workbook at all");
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error(), "not an xls workbook (no compound document)");
}

}  // namespace
