#pragma once

// Inside core/spreadsheet: what the per-format readers share. Not for use elsewhere.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "core/spreadsheet.h"
#include "core/zip.h"

namespace tq::spreadsheet {

struct Workbook::Impl {
  virtual ~Impl() = default;
  virtual Result<Range> read_sheet(std::size_t index) = 0;
  // By default the range is read whole and its cells then handed over one by one; a reader that
  // can place cells as it reads them does so instead.
  virtual Result<Range> read_sheet_into(std::size_t index, CellSink& sink);
  std::vector<std::string> names;
  Limits limits;
};

namespace detail {

using ImplPtr = std::unique_ptr<Workbook::Impl>;

Result<ImplPtr> open_xlsx(std::string_view bytes, const Limits& limits);
Result<ImplPtr> open_ods(std::string_view bytes, const Limits& limits);
Result<ImplPtr> open_xlsb(std::string_view bytes, const Limits& limits);
Result<ImplPtr> open_xls(std::string_view bytes, const Limits& limits);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Counts the cells one sheet expands into against `max_expanded_bytes`, before each is placed.
class ExpansionBudget {
 public:
  explicit ExpansionBudget(const Limits& limits) : limits_(limits) {}
  // One value placed `copies` times.
  Status spend(const Cell& cell, std::uint64_t copies = 1);

 private:
  const Limits& limits_;
  std::uint64_t spent_ = 0;
};

// Sheets are read in two passes over what was parsed: the first measures the used range from
// the cells that hold values (runs of repeated cells count by their ends, never expanded), the
// second fills a grid of exactly that size, and only when it is within the limits.
class RangeBuilder {
 public:
  explicit RangeBuilder(const Limits& limits) : budget_(limits) {}

  // A block of `rows` x `cols` cells holding one value, its top-left cell at (row, col).
  void note(std::uint64_t row, std::uint64_t col, std::uint64_t rows = 1, std::uint64_t cols = 1) {
    if (rows == 0 || cols == 0) return;
    any_ = true;
    first_row_ = std::min(first_row_, row);
    first_col_ = std::min(first_col_, col);
    last_row_ = std::max(last_row_, saturating_add(row, rows - 1));
    last_col_ = std::max(last_col_, saturating_add(col, cols - 1));
  }

  // Sizes the range; true when it has cells within the limits, which are then to be filled.
  bool size(Range& out, const Limits& limits) const {
    out = Range();
    if (!any_) return false;
    out.rows = saturating_add(last_row_ - first_row_, 1);
    out.cols = saturating_add(last_col_ - first_col_, 1);
    if (out.rows > limits.max_rows || out.cols > limits.max_cols) return false;
    out.cells.resize(out.rows * out.cols);
    return true;
  }

  // Places one cell into the filled range, taking its text.
  Status put(Range& range, std::uint64_t row, std::uint64_t col, Cell&& cell) {
    if (!range.filled() || row < first_row_ || row > last_row_ || col < first_col_ || col > last_col_) return {};
    TQ_CHECK(budget_.spend(cell));
    range.cells[(row - first_row_) * range.cols + (col - first_col_)] = std::move(cell);
    return {};
  }

  // The filled range's cell at (row, col), when the range holds it.
  Cell* find(Range& range, std::uint64_t row, std::uint64_t col) const {
    if (!range.filled() || row < first_row_ || row > last_row_ || col < first_col_ || col > last_col_) return nullptr;
    return &range.cells[(row - first_row_) * range.cols + (col - first_col_)];
  }

  // Places a block into the filled range; the parts outside it are dropped.
  Status put(Range& range, std::uint64_t row, std::uint64_t col, const Cell& cell,
             std::uint64_t rows = 1, std::uint64_t cols = 1) {
    if (!range.filled() || rows == 0 || cols == 0) return {};
    const std::uint64_t r0 = std::max(row, first_row_);
    const std::uint64_t r1 = std::min(saturating_add(row, rows - 1), last_row_);
    const std::uint64_t c0 = std::max(col, first_col_);
    const std::uint64_t c1 = std::min(saturating_add(col, cols - 1), last_col_);
    if (r0 > r1 || c0 > c1) return {};
    // Both spans lie within the range, which fits the limits: no overflow.
    TQ_CHECK(budget_.spend(cell, (r1 - r0 + 1) * (c1 - c0 + 1)));
    for (std::uint64_t r = r0; r <= r1 && r0 <= r1; ++r) {
      for (std::uint64_t c = c0; c <= c1 && c0 <= c1; ++c) {
        range.cells[(r - first_row_) * range.cols + (c - first_col_)] = cell;
      }
    }
    return {};
  }

 private:
  ExpansionBudget budget_;
  bool any_ = false;
  std::uint64_t first_row_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t first_col_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last_row_ = 0;
  std::uint64_t last_col_ = 0;
};

// A sink that fills a range.
struct RangeSink final : CellSink {
  Range range;
  void size(std::uint64_t rows, std::uint64_t cols) override {
    range.rows = rows;
    range.cols = cols;
    range.cells.clear();
    range.cells.resize(rows * cols);
  }
  void put(std::uint64_t row, std::uint64_t col, Cell&& cell) override {
    if (row >= range.rows || col >= range.cols) return;
    // A range's cells hold their own text: it may outlive the workbook.
    if (cell.shared) {
      cell.text = *cell.shared;
      cell.shared = nullptr;
    }
    range.cells[row * range.cols + col] = std::move(cell);
  }
};

// Whether a cell holds a value (an empty text does not).
inline bool has_value(const Cell& cell) {
  return cell.kind != Cell::Kind::Empty && !(cell.kind == Cell::Kind::Text && text_of(cell).empty());
}

// Number formats that show a date or a time: the built-in ids and custom format codes.
bool is_builtin_date_format(std::uint32_t id);
bool is_date_format_code(std::string_view code);

// A cell for a number stored under a style: a date serial when its format shows a date.
inline Cell number_cell(double value, bool date) {
  Cell cell;
  cell.kind = date ? Cell::Kind::DateSerial : Cell::Kind::Float;
  cell.number = value;
  return cell;
}

Cell text_cell(std::string text);
// An error cell from its text, the newer "#GETTING_DATA" shown as "#DATA!".
Cell error_cell(std::string_view text);

// Column number (0-based) and row number (0-based) of an "AB12" reference; the row is absent
// when the reference has letters only. Fails for anything else.
struct CellRef {
  std::uint64_t col = 0;
  std::uint64_t row = 0;
  bool has_row = false;
};
Result<CellRef> parse_cell_ref(std::string_view ref);

// Zip-based workbooks: one member by name, absent when the archive lacks it.
Result<std::optional<std::string>> read_part(zip::Archive& archive, std::string_view name);
// Parses XML in place in `bytes`, which must outlive the document. No DTD is read and no
// entity beyond the predefined ones is expanded.
Status load_xml(pugi::xml_document& doc, std::string& bytes, std::string_view part);
// The element or attribute name without its namespace prefix.
inline std::string_view local_name(const char* name) {
  std::string_view n(name);
  std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}
// The first child element with this local name.
inline pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
  }
  return {};
}
// The attribute with this local name (any prefix).
inline pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (local_name(a.name()) == local) return a;
  }
  return {};
}

// The path of a relationship target, relative to the folder of the part that names it.
std::string resolve_part(std::string_view base_folder, std::string_view target);

// The failure for one value (`what`: "a cell", "a shared string", ...) past the per-value limit.
std::string value_too_large(std::string_view what, std::string_view part, const Limits& limits);

// Counts, in the markup of a sheet, shared-string or content part as it inflates, the text bytes
// of each value element (an xlsx cell, shared or inline string, an ods cell, outermost: its text
// as stored, the markup around and inside it not counted) and the bytes of each tag, and fails at the first past the per-value limit: before a parser holds it, whatever the
// parser keeps of it.
class ValueMeter {
 public:
  ValueMeter(std::string part, const Limits& limits) : part_(std::move(part)), limits_(limits) {}
  Status feed(std::string_view chunk);

 private:
  Status tag_end();

  std::string part_;
  const Limits& limits_;
  std::uint64_t offset_ = 0;  // bytes fed so far
  bool in_tag_ = false;
  char quote_ = 0;
  char last_ = 0;              // the tag's byte before '>'
  std::uint64_t tag_start_ = 0;
  std::string head_;           // the tag's first bytes, for its name
  std::string value_;          // the open value element's local name; empty when none
  std::uint64_t value_bytes_ = 0;  // its text so far
};

// Streams an xlsb part's records (a type and a size of 7 bits a byte, then the data) and fails
// at the first record past the per-value limit, before the part is read whole.
Status measure_records(zip::Archive& archive, std::size_t member, std::string_view part, bool strings,
                       const Limits& limits);

}  // namespace detail
}  // namespace tq::spreadsheet
