// Excel binary workbooks (xlsb): BIFF12 records in a zip. Only what a sheet's values need is
// read: the sheet list, shared strings, the date formats of the cell styles and the cell
// records.

#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "workbook/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

namespace {

// Record types used here.
enum : std::uint32_t {
  kRowHdr = 0,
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

// Little-endian fields of one record's data.
class Fields {
 public:
  explicit Fields(std::string_view data) : data_(data) {}

  Result<std::uint32_t> u32() { return field<std::uint32_t>(); }
  Result<std::uint16_t> u16() { return field<std::uint16_t>(); }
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
    if (chars == 0xFFFFFFFF) return std::string();
    if ((data_.size() - pos_) / 2 < chars) return fail("a string runs past the end of its record");
    std::string out;
    out.reserve(chars);
    for (std::uint32_t i = 0; i < chars; ++i) {
      std::uint32_t unit = read_unit(i);
      std::uint32_t cp = unit;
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
    pos_ += std::size_t(chars) * 2;
    return out;
  }

 private:
  // A little-endian field of T's size, the machine's order being little-endian too.
  template <class T>
  Result<T> field() {
    if (data_.size() - pos_ < sizeof(T)) return fail("a record is shorter than its fields");
    T v;
    std::memcpy(&v, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  std::uint32_t read_unit(std::uint32_t i) const {
    std::uint16_t unit;
    std::memcpy(&unit, data_.data() + pos_ + std::size_t(i) * 2, 2);
    return unit;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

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
Cell rk_cell(std::uint32_t rk, const NumberStyle& style) {
  const bool div100 = rk & 1;
  if (rk & 2) {
    auto whole = static_cast<std::int32_t>(rk) >> 2;
    if (!div100 && !style.date) {
      Cell cell;
      cell.kind = Cell::Kind::Int;
      cell.integer = whole;
      cell.shown = style.shown;
      cell.decimals = style.decimals;
      return cell;
    }
    return number_cell(div100 ? whole / 100.0 : whole, style);
  }
  std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
  double value;
  std::memcpy(&value, &bits, 8);
  return number_cell(div100 ? value / 100.0 : value, style);
}

class XlsbBook final : public Workbook::Impl {
 public:
  explicit XlsbBook(zip::Archive archive) : archive_(std::move(archive)) {}

  Status load() {
    const std::string workbook_part = "xl/workbook.bin";
    auto rels = TQ_TRY(read_relationships(archive_, "xl/_rels/workbook.bin.rels", "xl", limits, kept));
    bool found = TQ_TRY(stream(workbook_part, false, false, [&](std::uint32_t type, std::string_view data) -> Status {
      if (type != kBundleSh) return {};
      Fields f(data);
      TQ_TRY(f.u32());  // visibility
      TQ_TRY(f.u32());  // tab id
      std::string rel_id = TQ_TRY(f.wide_string());
      names.push_back(TQ_TRY(f.wide_string()));
      auto rel = rels.by_id.find(rel_id);
      const bool worksheet = rel != rels.by_id.end() && rel->second.type.ends_with("/worksheet");
      sheet_parts_.push_back(worksheet ? rel->second.target : std::string());
      return kept.take(held_size(names.back()) + held_size(sheet_parts_.back()));
    }));
    if (!found) return fail("the archive has no xl/workbook.bin");
    std::string shared_part = "xl/sharedStrings.bin";
    std::string styles_part = "xl/styles.bin";
    for (const auto& [id, rel] : rels.by_id) {
      if (rel.type.ends_with("/sharedStrings")) shared_part = rel.target;
      if (rel.type.ends_with("/styles")) styles_part = rel.target;
    }
    kept.give_back(rels.held);
    TQ_CHECK(load_shared_strings(shared_part));
    TQ_CHECK(load_styles(styles_part));
    return {};
  }

  // Two passes over the sheet's records as the part inflates: the first measures the used range,
  // the second hands each cell to the sink as it is read.
  Result<Range> read_sheet_into(std::size_t index, CellSink& sink, HeldBytes& held) override {
    Range measured;
    const std::string& part = sheet_parts_[index];
    if (part.empty()) return measured;
    UsedRange used;
    CellWalk measure(*this, part, [&](std::uint64_t row, std::uint64_t col, Cell&&) -> Status {
      used.note(row, col);
      return {};
    });
    bool found = TQ_TRY(stream(part, false, false, [&](std::uint32_t type, std::string_view data) {
      return measure.record(type, data);
    }));
    if (!found) return fail(fmt::format("the archive has no {}", part));
    if (!used.size(measured, limits)) return measured;
    TQ_CHECK(sink.size(measured.rows, measured.cols, held));
    CellWalk place(*this, part, [&](std::uint64_t row, std::uint64_t col, Cell&& cell) -> Status {
      return sink.put(row - used.first_row, col - used.first_col, std::move(cell), held);
    });
    TQ_TRY(stream(part, false, true, [&](std::uint32_t type, std::string_view data) { return place.record(type, data); }));
    return measured;
  }

 private:
  // Streams the records of `part` to `visit`; false when the package has no such part.
  Result<bool> stream(const std::string& part, bool strings, bool again, RecordStream::Visit visit) {
    auto member = archive_.find(part);
    if (!member) return false;
    RecordStream records(part, strings, limits, std::move(visit));
    std::uint64_t fed = 0;
    auto feed = [&](std::string_view chunk) -> Status {
      fed += chunk.size();
      if (fed > limits.max_part_bytes) return fail(part_too_large(part, limits));
      return records.feed(chunk);
    };
    TQ_CHECK(again ? archive_.read_again_to(*member, feed) : archive_.read_to(*member, feed));
    TQ_CHECK(records.finish());
    return true;
  }

  Status load_shared_strings(const std::string& part) {
    TQ_TRY(stream(part, true, false, [&](std::uint32_t type, std::string_view data) -> Status {
      if (type != kSstItem) return {};
      Fields f(data);
      TQ_TRY(f.u8());  // rich-text and phonetic flags: the runs that follow are not needed
      const std::string text = TQ_TRY(f.wide_string());
      // The record's bound is on its UTF-16: the same text may be half as long again in UTF-8.
      if (text.size() > limits.max_value_bytes) return fail(value_too_large("a shared string", part, limits));
      // Kept as a cell would hold it: cells then refer to it without a copy.
      TQ_CHECK(shared->add(text, kept));
      return {};
    }));
    return {};
  }

  Status load_styles(const std::string& part) {
    NumberFormats formats;
    std::vector<std::uint16_t> xf_formats;  // resolved once every format is known
    bool in_cell_xfs = false;
    TQ_TRY(stream(part, false, false, [&](std::uint32_t type, std::string_view data) -> Status {
      Fields f(data);
      switch (type) {
        case kFmt: {
          std::uint16_t id = TQ_TRY(f.u16());
          formats.add(id, TQ_TRY(f.wide_string()));
          break;
        }
        case kBeginCellXfs: in_cell_xfs = true; break;
        case kEndCellXfs: in_cell_xfs = false; break;
        case kXf:
          // Style formats sit in their own list; only cell formats are referenced by cells.
          if (in_cell_xfs) {
            TQ_TRY(f.u16());  // parent
            TQ_CHECK(kept.take(2));
            xf_formats.push_back(TQ_TRY(f.u16()));
          }
          break;
      }
      return {};
    }));
    TQ_CHECK(kept.take(xf_formats.size() * sizeof(NumberStyle)));
    xf_style_.reserve(xf_formats.size());
    for (std::uint16_t id : xf_formats) xf_style_.push_back(formats.style(id));
    kept.give_back(2 * xf_formats.size());
    return {};
  }

  NumberStyle number_style(std::uint32_t style) const { return style < xf_style_.size() ? xf_style_[style] : NumberStyle(); }

  // `type`: the full form of the cell record.
  Result<Cell> cell_of(std::uint32_t type, Fields& f) const {
    const std::uint32_t style = TQ_TRY(f.u32()) & 0xFFFFFF;
    switch (type) {
      case kCellRk: return rk_cell(TQ_TRY(f.u32()), number_style(style));
      case kCellReal:
      case kFmlaNum: return number_cell(TQ_TRY(f.f64()), number_style(style));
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
        if (index >= shared->size()) return fail(fmt::format("shared string {} does not exist", index));
        // Each cell refers to the one text, held once by the workbook and once by the sink.
        return shared_cell((*shared)[index], index);
      }
      default: return Cell();
    }
  }

  // The full form of a short cell record's type.
  static std::uint32_t full_form(std::uint32_t short_type) {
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

  // A sheet's records in order, calling visit(row, col, cell) for each cell that holds a value.
  class CellWalk {
   public:
    using Visit = std::function<Status(std::uint64_t row, std::uint64_t col, Cell&& cell)>;
    CellWalk(const XlsbBook& book, std::string_view part, Visit visit) : book_(book), part_(part), visit_(std::move(visit)) {}

    Status record(std::uint32_t type, std::string_view data) {
      if (type == kRowHdr) {
        Fields f(data);
        row_ = TQ_TRY(f.u32());
        next_col_ = 0;
        return {};
      }
      const bool full = (type >= kCellBlank && type <= kFmlaError) || type == kCellRString;
      const bool short_form = type >= kShortBlank && type <= kShortIsst;
      if (!full && !short_form) return {};
      Fields f(data);
      const std::uint64_t col = full ? TQ_TRY(f.u32()) : next_col_;
      next_col_ = col + 1;
      Cell cell = TQ_TRY(book_.cell_of(full ? type : full_form(type), f));
      // The record's bound is on its UTF-16: the same text may be half as long again in UTF-8.
      if (cell.text.size() > book_.limits.max_value_bytes) return fail(value_too_large("a cell", part_, book_.limits));
      if (has_value(cell)) TQ_CHECK(visit_(row_, col, std::move(cell)));
      return {};
    }

   private:
    const XlsbBook& book_;
    std::string_view part_;
    Visit visit_;
    std::uint64_t row_ = 0;
    std::uint64_t next_col_ = 0;  // the column of a short cell record
  };

  zip::Archive archive_;
  std::vector<std::string> sheet_parts_;
  std::vector<NumberStyle> xf_style_;  // by style: what its number format makes of a number
};

}  // namespace

Result<ImplPtr> open_xlsb(std::string_view bytes, const Limits& limits) {
  auto archive = TQ_TRY(zip::Archive::open_view(bytes, limits.zip));
  return loaded(std::make_unique<XlsbBook>(std::move(archive)), limits);
}

}  // namespace tq::spreadsheet::detail
