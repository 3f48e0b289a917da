/*
 * Turns small grids of typed cells, or plain rows of strings, into the bytes of spreadsheet files,
 * returned in one string. The three zip formats take the same list of sheets and hand their
 * finished parts to ZipBuilder; xlsx and xlsb gather shared strings while the sheets are written,
 * so the string table can only follow them. The xls path has two steps: xls_stream lays out the
 * workbook records, and compound_bytes wraps such a stream, or any other bytes, in sectors. The
 * two record writers differ in how they frame type and size, so their output can't be mixed.
 */
#pragma once

// Small workbooks for tests: the same grid written as xlsx (zip of XML), ods (zip of XML) or
// xlsb (zip of BIFF12 records from a tiny writer); xls streams of BIFF8 records and the compound
// document that holds one, for files no honest writer makes.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "support/zip_builder.h"

namespace tq::testing {

// `kind` decides which of the other fields the writers read; the rest are ignored. The fx_ helpers
// fill the fields by position, so reordering them breaks the helpers.
struct FxCell {
  enum class Kind { None, Number, Int, Text, Bool, Date, Error } kind = Kind::None;
  double number = 0;
  std::string text;
  bool boolean = false;
};
inline FxCell fx_none() { return {}; }
inline FxCell fx_num(double v) { return {FxCell::Kind::Number, v, {}, false}; }
// Held as a double, which is exact for 32-bit integers, so xlsb_bytes can cast it back without
// loss.
inline FxCell fx_int(std::int32_t v) { return {FxCell::Kind::Int, double(v), {}, false}; }
inline FxCell fx_text(std::string s) { return {FxCell::Kind::Text, 0, std::move(s), false}; }
inline FxCell fx_bool(bool b) { return {FxCell::Kind::Bool, 0, {}, b}; }
// A date serial under a date style (ods writes the ISO date in `text` instead).
inline FxCell fx_date(double serial, std::string iso) { return {FxCell::Kind::Date, serial, std::move(iso), false}; }
// xlsx and ods write this text; xlsb writes one fixed error byte whatever the text says.
inline FxCell fx_error(std::string s) { return {FxCell::Kind::Error, 0, std::move(s), false}; }

// Cell rows[r][c] lands at row first_row + r and column first_col + c. Rows may differ in length.
struct FxSheet {
  std::string name;
  std::vector<std::vector<FxCell>> rows;
  std::uint32_t first_row = 0;  // 0-based offset of the grid
  std::uint32_t first_col = 0;
  // One more cell far away, as (0-based row, col), when set.
  bool far = false;
  // The far cell holds the number 1 and is written after the grid, so a row below the grid keeps
  // rows ascending. ods_bytes ignores all three fields.
  std::uint32_t far_row = 0;
  std::uint32_t far_col = 0;
};

// Builds a new string in one pass, so the ampersands it puts in are not escaped again. An
// apostrophe passes through, which suits the double-quoted attributes used here.
inline std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

inline std::string column_letters(std::uint32_t col) {
  std::string out;
  // Letters count from 1 with no zero digit, hence the n - 1 at each step. Column 27 gives n = 28:
  // 27 % 26 = 1 is B, then n = 1 gives A in front, so AB. The 64-bit n keeps the + 1 from wrapping
  // at the largest column.
  for (std::uint64_t n = std::uint64_t(col) + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), char('A' + (n - 1) % 26));
  return out;
}

inline std::string xlsx_bytes(const std::vector<FxSheet>& sheets) {
  // One text in many cells is one shared string, as writers keep it.
  std::vector<std::string> shared;
  std::unordered_map<std::string, std::size_t> index_of;
  // The size before the push is the new text's index, so the texts a, b, a give 0, 1, 0.
  auto shared_index = [&](const std::string& s) {
    auto [at, fresh] = index_of.try_emplace(s, shared.size());
    if (fresh) shared.push_back(s);
    return at->second;
  };
  ZipBuilder zip;
  std::string workbook = R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const FxSheet& sheet = sheets[i];
    // The number i + 1 ties three places together: this r:id, the relationship with the same Id,
    // and the name of the sheet's part. They have to change together.
    workbook += fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", xml_escape(sheet.name), i + 1, i + 1);
    rels += fmt::format(R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.xml"/>)", i + 1, i + 1);
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
    auto cell_xml = [&](std::uint32_t r, std::uint32_t c, const FxCell& cell) -> std::string {
      std::string ref = column_letters(c) + std::to_string(r + 1);
      switch (cell.kind) {
        // A gap can be left out because each written cell carries its own reference, such as B3.
        case FxCell::Kind::None: return "";
        case FxCell::Kind::Number:
        case FxCell::Kind::Int: return fmt::format(R"(<c r="{}"><v>{}</v></c>)", ref, cell.number);
        // Style 1 is the second entry of cellXfs in styles.xml below, the one with the date
        // format; without it the serial reads as a plain number.
        case FxCell::Kind::Date: return fmt::format(R"(<c r="{}" s="1"><v>{}</v></c>)", ref, cell.number);
        case FxCell::Kind::Text: return fmt::format(R"(<c r="{}" t="s"><v>{}</v></c>)", ref, shared_index(cell.text));
        case FxCell::Kind::Bool: return fmt::format(R"(<c r="{}" t="b"><v>{}</v></c>)", ref, cell.boolean ? 1 : 0);
        case FxCell::Kind::Error: return fmt::format(R"(<c r="{}" t="e"><v>{}</v></c>)", ref, xml_escape(cell.text));
      }
      return "";
    };
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      std::uint32_t row = sheet.first_row + std::uint32_t(r);
      xml += fmt::format(R"(<row r="{}">)", row + 1);
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) xml += cell_xml(row, sheet.first_col + std::uint32_t(c), sheet.rows[r][c]);
      xml += "</row>";
    }
    if (sheet.far) xml += fmt::format(R"(<row r="{}">{}</row>)", sheet.far_row + 1, cell_xml(sheet.far_row, sheet.far_col, fx_num(1)));
    xml += "</sheetData></worksheet>";
    zip.add(fmt::format("xl/worksheets/sheet{}.xml", i + 1), xml);
  }
  workbook += "</sheets></workbook>";
  // These two ids end in a letter, so they can't clash with the numbered sheet ids.
  rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rIdY" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)";
  std::string sst = R"(<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";
  // Table order is the index the cells already refer to, so this runs after the last sheet and
  // keeps the order of `shared`.
  for (const auto& s : shared) sst += "<si><t>" + xml_escape(s) + "</t></si>";
  sst += "</sst>";
  zip.add("_rels/.rels", R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  zip.add("xl/workbook.xml", workbook);
  zip.add("xl/_rels/workbook.xml.rels", rels);
  zip.add("xl/sharedStrings.xml", sst);
  zip.add("xl/styles.xml", R"(<?xml version="1.0" encoding="UTF-8"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)");
  return zip.bytes();
}

// `extra_rows` is raw XML put unescaped after the grid of each sheet, so it has to be made of
// whole table rows.
inline std::string ods_bytes(const std::vector<FxSheet>& sheets, const std::string& extra_rows = "") {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>)";
  for (const FxSheet& sheet : sheets) {
    xml += fmt::format(R"(<table:table table:name="{}">)", xml_escape(sheet.name));
    // Cells here carry no coordinates: position follows from what was written before. An offset of
    // 3 is therefore one empty row repeated 3 times, and a zero offset is skipped because a repeat
    // count must be positive.
    if (sheet.first_row) xml += fmt::format(R"(<table:table-row table:number-rows-repeated="{}"><table:table-cell/></table:table-row>)", sheet.first_row);
    for (const auto& row : sheet.rows) {
      xml += "<table:table-row>";
      if (sheet.first_col) xml += fmt::format(R"(<table:table-cell table:number-columns-repeated="{}"/>)", sheet.first_col);
      for (const FxCell& cell : row) {
        switch (cell.kind) {
          // Unlike in xlsx, a gap needs a cell of its own, or the cells after it would move left.
          case FxCell::Kind::None: xml += "<table:table-cell/>"; break;
          case FxCell::Kind::Number:
          case FxCell::Kind::Int: xml += fmt::format(R"(<table:table-cell office:value-type="float" office:value="{}"><text:p>{}</text:p></table:table-cell>)", cell.number, cell.number); break;
          // Only the ISO text is used, not the serial, and it goes in unescaped.
          case FxCell::Kind::Date: xml += fmt::format(R"(<table:table-cell office:value-type="date" office:date-value="{}"><text:p>{}</text:p></table:table-cell>)", cell.text, cell.text); break;
          case FxCell::Kind::Text: xml += fmt::format(R"(<table:table-cell office:value-type="string"><text:p>{}</text:p></table:table-cell>)", xml_escape(cell.text)); break;
          // The visible text is x for both values, so only the attribute tells true from false.
          case FxCell::Kind::Bool: xml += fmt::format(R"(<table:table-cell office:value-type="boolean" office:boolean-value="{}"><text:p>x</text:p></table:table-cell>)", cell.boolean ? "true" : "false"); break;
          // No value type is given; the error shows only in the text beside the formula.
          case FxCell::Kind::Error: xml += fmt::format(R"(<table:table-cell table:formula="of:=1/0"><text:p>{}</text:p></table:table-cell>)", xml_escape(cell.text)); break;
        }
      }
      // Trailing empty cells, as office suites write them.
      xml += R"(<table:table-cell table:number-columns-repeated="16000"/></table:table-row>)";
    }
    xml += extra_rows;
    // Stands for some 17 billion empty cells in one short element, so a reader that expands
    // repeats before dropping blanks will run out of memory or time.
    xml += R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="16384"/></table:table-row></table:table>)";
  }
  xml += "</office:spreadsheet></office:body></office:document-content>";
  // OpenDocument wants the mimetype member first and uncompressed, so that the file type can be
  // read near the start of the archive; hence the call order and the `true`.
  return ZipBuilder().add("mimetype", "application/vnd.oasis.opendocument.spreadsheet", true).add("content.xml", xml).bytes();
}

// BIFF12 records: a 1-2 byte type and a 1-4 byte size, both 7 bits a byte, then the data.
class Biff12Writer {
 public:
  // The size is taken from the data, so the two can't disagree. Four size bytes of 7 bits cover
  // data below 256 MiB.
  Biff12Writer& record(std::uint32_t type, const std::string& data) {
    varint(type);
    varint(static_cast<std::uint32_t>(data.size()));
    out_ += data;
    return *this;
  }
  std::string take() { return std::move(out_); }

  // These three copy the value's bytes as they lie in memory, so the little-endian order the
  // format needs comes from a little-endian host.
  static std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
  static std::string u16(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
  static std::string f64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
  // ASCII only, as UTF-16LE with its length in characters.
  static std::string wide(const std::string& s) {
    std::string out = u32(static_cast<std::uint32_t>(s.size()));
    for (char c : s) {
      out += c;
      out += '\0';
    }
    return out;
  }

 private:
  void varint(std::uint32_t v) {
    // Low bits go first, and the top bit says another byte follows. Type 617 becomes E9 04: 617 &
    // 127 is 69 hex, plus 80 hex, then 617 >> 7 is 4. The loop tests at its end so that zero still
    // writes one byte.
    do {
      std::uint8_t byte = v & 0x7F;
      v >>= 7;
      if (v) byte |= 0x80;
      out_ += static_cast<char>(byte);
    } while (v);
  }
  std::string out_;
};

// `short_cells`: every cell after the first of a row in its short form, which carries no column
// (the previous cell's plus one; a gap is a short blank), as many writers store them.
inline std::string xlsb_bytes(const std::vector<FxSheet>& sheets, bool short_cells = false) {
  using W = Biff12Writer;
  // Shared by all sheets, since the workbook has one string table.
  std::vector<std::string> shared;
  std::unordered_map<std::string, std::size_t> index_of;
  ZipBuilder zip;
  W workbook;
  std::string rels = R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const FxSheet& sheet = sheets[i];
    workbook.record(156, W::u32(0) + W::u32(std::uint32_t(i + 1)) + W::wide(fmt::format("rId{}", i + 1)) + W::wide(sheet.name));
    rels += fmt::format(R"(<Relationship Id="rId{}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet{}.bin"/>)", i + 1, i + 1);
    W body;
    auto cell = [&](std::uint32_t r, std::uint32_t c, const FxCell& x, bool in_short = false) {
      (void)r;
      // The long form starts with the column; the short form drops it, and the style field comes
      // next in both.
      std::string head = in_short ? std::string() : W::u32(c);
      const std::uint32_t shift = in_short ? 11 : 0;  // short blank 12 ... short shared string 18
      switch (x.kind) {
        case FxCell::Kind::None:
          // In the short form a gap after the first cell must write a blank, because the next
          // cell's column is counted from it. In the long form nothing is needed.
          if (in_short) body.record(12, W::u32(0));
          break;
        case FxCell::Kind::Number: body.record(5 + shift, head + W::u32(0) + W::f64(x.number)); break;
        // The value sits in the upper 30 bits, and the low bits 10 mark an integer: 5 is stored as
        // 22, and -1 as FFFFFFFE hex. Values must fit in 30 signed bits, or the shift drops their
        // top bits.
        case FxCell::Kind::Int: body.record(2 + shift, head + W::u32(0) + W::u32((std::uint32_t(std::int32_t(x.number)) << 2) | 2)); break;
        // The same record as a number; only style 1, the second format in styles.bin, makes it a
        // date.
        case FxCell::Kind::Date: body.record(5 + shift, head + W::u32(1) + W::f64(x.number)); break;
        case FxCell::Kind::Text: {
          // One text in many cells is one shared string, as writers keep it.
          auto [at, fresh] = index_of.try_emplace(x.text, shared.size());
          if (fresh) shared.push_back(x.text);
          body.record(7 + shift, head + W::u32(0) + W::u32(std::uint32_t(at->second)));
          break;
        }
        case FxCell::Kind::Bool: body.record(4 + shift, head + W::u32(0) + std::string(1, x.boolean ? 1 : 0)); break;
        case FxCell::Kind::Error: body.record(3 + shift, head + W::u32(0) + std::string(1, 0x07)); break;
      }
    };
    for (std::size_t r = 0; r < sheet.rows.size(); ++r) {
      std::uint32_t row = sheet.first_row + std::uint32_t(r);
      // Cell records hold no row number: they belong to the last row record before them, so this
      // one has to come first.
      body.record(0, W::u32(row) + W::u32(0) + W::u16(0) + std::string(1, 0));
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        cell(row, sheet.first_col + std::uint32_t(c), sheet.rows[r][c], short_cells && c > 0);
      }
    }
    if (sheet.far) {
      body.record(0, W::u32(sheet.far_row) + W::u32(0) + W::u16(0) + std::string(1, 0));
      // Written in the long form even with `short_cells`, since its column doesn't follow from a
      // previous cell.
      cell(sheet.far_row, sheet.far_col, fx_num(1));
    }
    zip.add(fmt::format("xl/worksheets/sheet{}.bin", i + 1), body.take());
  }
  rels += R"(</Relationships>)";
  W sst;
  for (const auto& s : shared) sst.record(19, std::string(1, 0) + W::wide(s));
  W styles;
  // The cells' style field counts the 47 records from 0, so the plain format must stay first and
  // the date format second.
  styles.record(617, W::u32(2)).record(47, W::u16(0) + W::u16(0) + std::string(12, 0)).record(47, W::u16(0) + W::u16(14) + std::string(12, 0)).record(618, "");
  zip.add("xl/workbook.bin", workbook.take());
  zip.add("xl/_rels/workbook.bin.rels", rels);
  zip.add("xl/sharedStrings.bin", sst.take());
  zip.add("xl/styles.bin", styles.take());
  return zip.bytes();
}

// A BIFF8 workbook stream: records as given, each a type, a size and the data.
class BiffWriter {
 public:
  // Built by shifts, low byte first, so the result doesn't depend on the host's byte order: 0x0809
  // gives 09 08.
  static std::string u16(std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
  static std::string u32(std::uint32_t v) { return u16(std::uint16_t(v)) + u16(std::uint16_t(v >> 16)); }
  // A string of one-byte characters with a two-byte count, as cells and shared strings hold it.
  static std::string narrow(const std::string& s) { return u16(std::uint16_t(s.size())) + std::string(1, 0) + s; }
  // The size field has 16 bits and nothing is split into continuation records here, so the data
  // must stay below 64 KiB.
  BiffWriter& record(std::uint16_t type, const std::string& data) {
    out_ += u16(type) + u16(std::uint16_t(data.size())) + data;
    return *this;
  }
  std::size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// One sheet "S" of text cells, row by row, as shared strings (BIFF8); `after_strings` is put
// right after the shared string table, whose declared count is `declared` when given.
inline std::string xls_stream(const std::vector<std::vector<std::string>>& rows, const std::string& after_strings = "",
                              std::optional<std::uint32_t> declared = std::nullopt) {
  using W = BiffWriter;
  // Repeated texts are kept, one entry per cell, so that a cell's index is just its place in row
  // order.
  std::vector<std::string> strings;
  for (const auto& row : rows) strings.insert(strings.end(), row.begin(), row.end());
  // The first count is of uses, the second of distinct strings; `declared` replaces only the
  // second, so it can disagree with the strings that follow.
  std::string sst = W::u32(std::uint32_t(strings.size())) + W::u32(declared.value_or(std::uint32_t(strings.size())));
  for (const auto& s : strings) sst += W::narrow(s);
  W sheet;
  sheet.record(0x0809, W::u16(0x0600) + W::u16(0x0010) + std::string(12, 0));
  std::uint32_t index = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      // `index` goes up in the same row-by-row order in which `strings` was filled; the two loops
      // must stay in step.
      sheet.record(0x00FD, W::u16(std::uint16_t(r)) + W::u16(std::uint16_t(c)) + W::u16(15) + W::u32(index++));
    }
  }
  sheet.record(0x000A, "");
  const std::string name = "S";
  W globals;
  globals.record(0x0809, W::u16(0x0600) + W::u16(0x0005) + std::string(12, 0));
  // The record's full length: 4 bytes of type and size, 8 fixed bytes, then the name. It is needed
  // in advance because the record contains an offset that lies beyond itself.
  const std::size_t boundsheet = 4 + 8 + name.size();
  std::string tail = W().record(0x00FC, sst).take() + after_strings + W().record(0x000A, "").take();
  // Offset of the sheet's first record from the start of the stream. With no rows and nothing
  // after the strings it is 20 + 13 + 16 = 49. It has to be computed before the next line makes
  // `globals` longer.
  const std::uint32_t sheet_at = std::uint32_t(globals.size() + boundsheet + tail.size());
  globals.record(0x0085, W::u32(sheet_at) + std::string(2, 0) + std::string(1, char(name.size())) + std::string(1, 0) + name);
  return globals.take() + tail + sheet.take();
}

// A compound document of 4096-byte sectors holding `stream` as "Workbook": the allocation table
// first, then the directory, then the stream, in ordinary sectors whatever its size. The header maps up to 109 table sectors: streams of up to about 400 MiB.
inline std::string compound_bytes(std::string stream) {
  using W = BiffWriter;
  constexpr std::size_t kSector = 4096;
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
  const std::size_t size = stream.size();
  // Pads to whole sectors, with at least one for an empty stream: 5000 bytes become 8192. `size`
  // keeps the true length for the directory.
  stream.resize(std::max<std::size_t>(1, (size + kSector - 1) / kSector) * kSector, '\0');
  const std::size_t data_sectors = stream.size() / kSector;
  // A table sector holds 1024 entries, and the table must cover itself, the directory and the
  // data. 1022 data sectors still fit one table sector; 1023 need two.
  std::size_t fat_sectors = 1;
  while (fat_sectors * (kSector / 4) < fat_sectors + 1 + data_sectors) ++fat_sectors;
  std::string fat;
  for (std::size_t i = 0; i < fat_sectors; ++i) fat += W::u32(kFatSector);
  fat += W::u32(kEnd);  // the directory
  for (std::size_t i = 0; i < data_sectors; ++i) {
    // Data sector i has number fat_sectors + 1 + i, and its entry names the next one. With one
    // table sector and two data sectors, entry 2 holds 3 and entry 3 ends the chain.
    fat += W::u32(i + 1 < data_sectors ? std::uint32_t(fat_sectors + 2 + i) : kEnd);
  }
  while (fat.size() < fat_sectors * kSector) fat += W::u32(kFree);
  std::string header("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // Fields go by position. The 12 is the sector size as a power of two and must match kSector. The
  // directory follows the table, so its sector number equals the table's sector count. A 100-byte
  // stream sets the cut-off to 100 and, not being below it, stays in ordinary sectors.
  header += std::string(16, 0) + W::u16(0x3E) + W::u16(4) + W::u16(0xFFFE) + W::u16(12) + W::u16(6) + std::string(6, 0);
  // Streams under the usual 4096 bytes would live in a mini stream: the cut-off is lowered instead.
  header += W::u32(1) + W::u32(std::uint32_t(fat_sectors)) + W::u32(std::uint32_t(fat_sectors)) + W::u32(0) +
            W::u32(std::uint32_t(std::min(size, kSector)));
  // No mini stream table and no further list of table sectors: both chains are empty.
  header += W::u32(kEnd) + W::u32(0) + W::u32(kEnd) + W::u32(0);
  for (std::size_t i = 0; i < 109; ++i) header += W::u32(i < fat_sectors ? std::uint32_t(i) : kFree);
  // Sector 0 starts one full sector into the file, so the header is padded to that size.
  header.resize(kSector, '\0');
  // Makes one 128-byte directory entry. The name is UTF-16 padded to 64 bytes, and its stored
  // length counts the terminator: 18 for Workbook.
  auto entry = [](const std::string& name, char type, std::uint32_t start, std::uint64_t length, std::uint32_t child) {
    std::string e;
    for (char c : name) e += std::string{c, 0};
    e += std::string(2, 0);
    const std::size_t name_bytes = e.size();
    e.resize(64, '\0');
    e += W::u16(std::uint16_t(name_bytes)) + std::string(1, type) + std::string(1, 1);
    e += W::u32(kFree) + W::u32(kFree) + W::u32(child) + std::string(36, 0);
    e += W::u32(start) + W::u32(std::uint32_t(length)) + W::u32(std::uint32_t(length >> 32));
    return e;
  };
  // The root's child is 1, the position of the Workbook entry right after it. That entry gives the
  // unpadded size, so a reader drops the padding.
  std::string directory = entry("Root Entry", 5, kEnd, 0, 1) + entry("Workbook", 2, std::uint32_t(fat_sectors + 1), size, kFree);
  directory.resize(kSector, '\0');
  return header + fat + directory + stream;
}

}  // namespace tq::testing
