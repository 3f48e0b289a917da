// Excel binary workbooks (xlsb): BIFF12 records in a zip. Only what a sheet's values need is
// read: the sheet list, shared strings, the date formats of the cell styles and the cell
// records.

#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "core/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

namespace {

// Record types used here.
enum : std::uint32_t {
  kRowHdr = 0,
  // walk tests the cell types as two unbroken runs, 1 to 11 and 12 to 18, so these values must
  // stay consecutive. kCellRString lies outside both and is tested by name.
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  // The short forms of the cell records carry no column: theirs is the one after the previous
  // cell's in the row. Writers use them for every cell after the first of a row.
  kShortBlank = 12,
  kShortRk = 13,
  kShortError = 14,
  kShortBool = 15,
  kShortReal = 16,
  kShortSt = 17,
  kShortIsst = 18,
  kSstItem = 19,
  kFmt = 44,
  kXf = 47,
  kCellRString = 62,
  kBundleSh = 156,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

// The data is a view into the bytes handed to Records, so the part must stay in memory while a
// record or its Fields is in use.
struct Record {
  std::uint32_t type = 0;
  std::string_view data;
};

// Walks the records of one part.
class Records {
 public:
  explicit Records(std::string_view bytes) : bytes_(bytes) {}

  // The next record, none at the end, or an error for a cut record.
  Result<std::optional<Record>> next() {
    if (pos_ >= bytes_.size()) return std::optional<Record>();
    Record record;
    // Both header numbers hold seven bits per byte, lowest first, with the high bit set when more
    // follow. The bytes 0x9C 0x01 give 0x1C + (1 << 7) = 156, which is kBundleSh.
    record.type = TQ_TRY(varint(2));
    std::uint32_t size = TQ_TRY(varint(4));
    // The size is compared with what is left, not added to the position, so a huge size cannot
    // overflow the test. pos_ never passes the end, so the subtraction cannot wrap.
    if (size > bytes_.size() - pos_) return fail("a record runs past the end of its part");
    record.data = bytes_.substr(pos_, size);
    pos_ += size;
    return std::optional<Record>(record);
  }

 private:
  Result<std::uint32_t> varint(int max_bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= bytes_.size()) return fail("a record header is cut short");
      auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
      value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) return value;
    }
    // The last byte allowed ends the number even if its high bit is set. The byte after it belongs
    // to the next field.
    return value;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Little-endian fields of one record's data.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}

  Result<std::uint32_t> u32() {
    // Each read checks its length before it moves pos_, which keeps pos_ within the data and this
    // unsigned subtraction from wrapping. memcpy is used because a field may start at any
    // alignment.
    if (data_.size() - pos_ < 4) return fail("a record is shorter than its fields");
    std::uint32_t v;
    std::memcpy(&v, data_.data() + pos_, 4);
    pos_ += 4;
    return v;
  }
  Result<std::uint16_t> u16() {
    if (data_.size() - pos_ < 2) return fail("a record is shorter than its fields");
    std::uint16_t v;
    std::memcpy(&v, data_.data() + pos_, 2);
    pos_ += 2;
    return v;
  }
  Result<std::uint8_t> u8() {
    if (data_.size() - pos_ < 1) return fail("a record is shorter than its fields");
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  Result<double> f64() {
    if (data_.size() - pos_ < 8) return fail("a record is shorter than its fields");
    double v;
    std::memcpy(&v, data_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }
  // A length-prefixed UTF-16LE string as UTF-8; a nullable one of length 0xFFFFFFFF is empty.
  Result<std::string> wide_string() {
    std::uint32_t chars = TQ_TRY(u32());
    // Only the length has been consumed here, so a field after a null string is still read from
    // the right place.
    if (chars == 0xFFFFFFFF) return std::string();
    // Halving the bytes left avoids the overflow that doubling the count could cause. The test
    // comes before reserve, so a false count cannot ask for a large allocation.
    if ((data_.size() - pos_) / 2 < chars) return fail("a string runs past the end of its record");
    std::string out;
    out.reserve(chars);
    for (std::uint32_t i = 0; i < chars; ++i) {
      std::uint32_t unit = read_unit(i);
      std::uint32_t cp = unit;
      // A high surrogate joins the next unit only if that is a low one: 0xD83D 0xDE00 gives
      // 0x10000 + 0xF400 + 0x200 = 0x1F600. Otherwise the next unit is left for its own turn, and
      // this one becomes U+FFFD below.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < chars) {
        std::uint32_t low = read_unit(i + 1);
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
      text::append_utf8(out, cp);
    }
    // read_unit counts from pos_, so the position moves only once the whole string has been
    // decoded.
    pos_ += std::size_t(chars) * 2;
    return out;
  }

 private:
  std::uint32_t read_unit(std::uint32_t i) const {
    std::uint16_t unit;
    std::memcpy(&unit, data_.data() + pos_ + std::size_t(i) * 2, 2);
    return unit;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

// A code not listed, 0x2A included, is shown as #N/A, so an error cell always gets a text.
std::string_view error_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2B: return "#DATA!";
    default: return "#N/A";
  }
}

// An RK number: a 30-bit integer or the top 30 bits of a double, optionally divided by 100.
Cell rk_cell(std::uint32_t rk, bool date) {
  // Bit 0 asks for the division and bit 1 marks an integer. For 123.45 stored as 12345 hundredths,
  // rk is 12345 * 4 + 3 = 49383; the shift gives back 12345 and the division 123.45.
  const bool div100 = rk & 1;
  if (rk & 2) {
    // The cast to a signed type comes before the shift so that the sign is kept: 0xFFFFFFFE
    // becomes -1.
    auto whole = static_cast<std::int32_t>(rk) >> 2;
    // Only an undivided integer without a date style stays an Int. A date must go through
    // number_cell, which is told of the style.
    if (!div100 && !date) {
      Cell cell;
      cell.kind = Cell::Kind::Int;
      cell.integer = whole;
      return cell;
    }
    return number_cell(div100 ? whole / 100.0 : whole, date);
  }
  // The 30 bits become the top of the double and the rest is zero: 0x3FF00000 gives 1.0, and
  // 0x3FF00001 gives 0.01 after the division.
  std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
  double value;
  std::memcpy(&value, &bits, 8);
  return number_cell(div100 ? value / 100.0 : value, date);
}

// load reads the sheet list, shared strings and styles once; read_sheet then reads a sheet's part
// from the kept archive at each call. Cells refer to strings and styles by position, so load must
// succeed before a sheet is read.
class XlsbBook final : public Workbook::Impl {
 public:
  explicit XlsbBook(zip::Archive archive) : archive_(std::move(archive)) {}

  Status load() {
    const std::string workbook_part = "xl/workbook.bin";
    auto workbook = TQ_TRY(read_part(archive_, workbook_part));
    if (!workbook) return fail("the archive has no xl/workbook.bin");
    auto rels = TQ_TRY(read_relationships("xl/_rels/workbook.bin.rels", "xl"));
    Records records(*workbook);
    while (auto record = TQ_TRY(records.next())) {
      if (record->type != kBundleSh) continue;
      Fields f(record->data);
      TQ_TRY(f.u32());  // visibility
      TQ_TRY(f.u32());  // tab id
      std::string rel_id = TQ_TRY(f.wide_string());
      // names and sheet_parts_ grow together, one entry per kBundleSh record, so one index serves
      // both.
      names.push_back(TQ_TRY(f.wide_string()));
      auto found = rels.find(rel_id);
      // A sheet that is not a worksheet, or whose relationship is missing, keeps its place with an
      // empty part name. read_sheet gives an empty range for it.
      sheet_parts_.push_back(found == rels.end() || !found->second.worksheet ? std::string()
                                                                             : found->second.target);
    }
    std::string shared_part = "xl/sharedStrings.bin";
    std::string styles_part = "xl/styles.bin";
    // The usual part names above stand unless a relationship of the matching type names another
    // target.
    for (const auto& [id, rel] : rels) {
      if (rel.type.ends_with("/sharedStrings")) shared_part = rel.target;
      if (rel.type.ends_with("/styles")) styles_part = rel.target;
    }
    TQ_CHECK(load_shared_strings(shared_part));
    TQ_CHECK(load_styles(styles_part));
    return {};
  }

  Result<Range> read_sheet(std::size_t index) override {
    Range range;
    if (sheet_parts_[index].empty()) return range;
    TQ_CHECK(measure(sheet_parts_[index], false));
    auto bytes = TQ_TRY(read_part(archive_, sheet_parts_[index]));
    if (!bytes) return fail(fmt::format("the archive has no {}", sheet_parts_[index]));
    RangeBuilder builder(limits);
    // The first walk only notes where values lie, so that the range can be sized before the second
    // walk fills it. Both decode the same bytes and so meet the same cells.
    TQ_CHECK(walk(*bytes, [&](std::uint64_t row, std::uint64_t col, const Cell&) -> Status {
      builder.note(row, col);
      return {};
    }));
    if (builder.size(range, limits)) {
      TQ_CHECK(walk(*bytes, [&](std::uint64_t row, std::uint64_t col, const Cell& cell) {
        return builder.put(range, row, col, cell);
      }));
    }
    return range;
  }

 private:
  struct Rel {
    std::string type;
    std::string target;
    bool worksheet = false;
  };

  Result<std::unordered_map<std::string, Rel>> read_relationships(const std::string& part,
                                                                 std::string_view folder) {
    std::unordered_map<std::string, Rel> out;
    auto bytes = TQ_TRY(read_part(archive_, part));
    // Without a relationships part the map is empty: the sheets are still listed, but each reads
    // as empty.
    if (!bytes) return out;
    pugi::xml_document doc;
    TQ_CHECK(load_xml(doc, *bytes, part));
    for (pugi::xml_node rel = child(doc, "Relationships").first_child(); rel; rel = rel.next_sibling()) {
      if (local_name(rel.name()) != "Relationship") continue;
      std::string type = rel.attribute("Type").value();
      bool worksheet = type.ends_with("/worksheet");
      out[rel.attribute("Id").value()] =
          Rel{type, resolve_part(folder, rel.attribute("Target").value()), worksheet};
    }
    return out;
  }

  // A part is read whole: its records are measured as it streams first.
  Status measure(const std::string& part, bool strings) {
    // A missing part passes here, and the caller decides: read_sheet fails, while
    // load_shared_strings goes on with no strings.
    auto member = archive_.find(part);
    return member ? measure_records(archive_, *member, part, strings, limits) : Status();
  }

  Status load_shared_strings(const std::string& part) {
    TQ_CHECK(measure(part, true));
    auto bytes = TQ_TRY(read_part(archive_, part));
    if (!bytes) return {};
    Records records(*bytes);
    while (auto record = TQ_TRY(records.next())) {
      if (record->type != kSstItem) continue;
      Fields f(record->data);
      TQ_TRY(f.u8());  // rich-text and phonetic flags: the runs that follow are not needed
      // Cells name a string by its position, so every item is kept, even an empty or repeated one.
      // Skipping one would shift all that follow.
      shared_.push_back(TQ_TRY(f.wide_string()));
    }
    return {};
  }

  Status load_styles(const std::string& part) {
    auto bytes = TQ_TRY(read_part(archive_, part));
    if (!bytes) return {};
    // Whether each custom format shows a date, by format id. An id is looked up as soon as a kXf
    // record is met, so only formats read before it count.
    std::unordered_map<std::uint32_t, bool> custom;
    bool in_cell_xfs = false;
    Records records(*bytes);
    while (auto record = TQ_TRY(records.next())) {
      Fields f(record->data);
      switch (record->type) {
        case kFmt: {
          std::uint16_t id = TQ_TRY(f.u16());
          custom[id] = is_date_format_code(TQ_TRY(f.wide_string()));
          break;
        }
        case kBeginCellXfs: in_cell_xfs = true; break;
        case kEndCellXfs: in_cell_xfs = false; break;
        case kXf:
          // Style formats sit in their own list; only cell formats are referenced by cells.
          if (in_cell_xfs) {
            TQ_TRY(f.u16());  // parent
            std::uint16_t id = TQ_TRY(f.u16());
            auto found = custom.find(id);
            // A format defined in the workbook wins over the built-in meaning of the same id. The
            // position in xf_date_ is the style number that cells carry.
            xf_date_.push_back(found != custom.end() ? found->second : is_builtin_date_format(id));
          }
          break;
      }
    }
    return {};
  }

  // A style past the end of the list counts as no date, so without a styles part all numbers are
  // plain.
  bool date_style(std::uint32_t style) const { return style < xf_date_.size() && xf_date_[style]; }

  // `type`: the full form of the cell record.
  Result<Cell> cell_of(std::uint32_t type, Fields& f) const {
    // The fields must stand just past the column, if the record has one. The style is the low 24
    // bits: 0x01000005 means style 5.
    const std::uint32_t style = TQ_TRY(f.u32()) & 0xFFFFFF;
    switch (type) {
      case kCellRk: return rk_cell(TQ_TRY(f.u32()), date_style(style));
      case kCellReal:
      case kFmlaNum: return number_cell(TQ_TRY(f.f64()), date_style(style));
      case kCellBool:
      case kFmlaBool: {
        Cell cell;
        cell.kind = Cell::Kind::Bool;
        cell.boolean = TQ_TRY(f.u8()) != 0;
        return cell;
      }
      case kCellError:
      case kFmlaError: return error_cell(error_text(TQ_TRY(f.u8())));
      case kCellSt:
      case kFmlaString: return text_cell(TQ_TRY(f.wide_string()));
      case kCellRString: {
        TQ_TRY(f.u8());
        return text_cell(TQ_TRY(f.wide_string()));
      }
      case kCellIsst: {
        std::uint32_t index = TQ_TRY(f.u32());
        // A bad index fails the whole sheet instead of leaving the cell empty.
        if (index >= shared_.size()) return fail(fmt::format("shared string {} does not exist", index));
        return text_cell(shared_[index]);
      }
      // Of the types walk passes on, only kCellBlank gets here.
      default: return Cell();
    }
  }

  // The full form of a short cell record's type.
  static std::uint32_t full_form(std::uint32_t short_type) {
    // walk calls this only for types 12 to 18, so the default stands for kShortIsst alone.
    switch (short_type) {
      case kShortBlank: return kCellBlank;
      case kShortRk: return kCellRk;
      case kShortError: return kCellError;
      case kShortBool: return kCellBool;
      case kShortReal: return kCellReal;
      case kShortSt: return kCellSt;
      default: return kCellIsst;
    }
  }

  // Calls visit(row, col, cell) for each cell that holds a value, in record order, and stops at
  // the first error from a record or from visit.
  template <class F>
  Status walk(std::string_view bytes, F&& visit) const {
    Records records(bytes);
    std::uint64_t row = 0;
    std::uint64_t next_col = 0;  // the column of a short cell record
    while (auto record = TQ_TRY(records.next())) {
      if (record->type == kRowHdr) {
        Fields f(record->data);
        row = TQ_TRY(f.u32());
        next_col = 0;
        continue;
      }
      const bool full = (record->type >= kCellBlank && record->type <= kFmlaError) || record->type == kCellRString;
      const bool short_form = record->type >= kShortBlank && record->type <= kShortIsst;
      if (!full && !short_form) continue;
      Fields f(record->data);
      const std::uint64_t col = full ? TQ_TRY(f.u32()) : next_col;
      // This moves on for blank cells too. After a full record in column 2, a short blank takes
      // column 3 and the next short cell column 4.
      next_col = col + 1;
      Cell cell = TQ_TRY(cell_of(full ? record->type : full_form(record->type), f));
      if (has_value(cell)) TQ_CHECK(visit(row, col, cell));
    }
    return {};
  }

  zip::Archive archive_;
  std::vector<std::string> sheet_parts_;
  std::vector<std::string> shared_;
  std::vector<bool> xf_date_;
};

}  // namespace

Result<ImplPtr> open_xlsb(std::string_view bytes, const Limits& limits) {
  auto archive = TQ_TRY(zip::Archive::open_view(bytes, limits.zip));
  auto book = std::make_unique<XlsbBook>(std::move(archive));
  // The limits must be set before load, which already measures the shared strings against them.
  book->limits = limits;
  TQ_CHECK(book->load());
  return ImplPtr(std::move(book));
}

}  // namespace tq::spreadsheet::detail
