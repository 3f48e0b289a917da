#pragma once

// Inside workbook/spreadsheet: what the per-format readers share. Not for use elsewhere.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <expat.h>

#include "workbook/spreadsheet.h"
#include "core/zip.h"

namespace tq::spreadsheet {

namespace detail {
class SharedTexts;
}

struct Workbook::Impl {
  virtual ~Impl() = default;
  // Hands the sheet's cells to `sink`, taking what the read holds from `held`, which carries
  // what the workbook keeps already (`held_bytes`).
  virtual Result<Range> read_sheet_into(std::size_t index, CellSink& sink, HeldBytes& held) = 0;
  std::vector<std::string> names;
  Limits limits;
  // What the workbook keeps while any sheet is read (shared texts, its list of sheets), taken
  // at open and carried into every read.
  HeldBytes kept{0};
  // The texts cells name instead of holding: shared, so that they outlive the workbook for
  // whoever keeps the cells (Workbook::shared_texts).
  std::shared_ptr<detail::SharedTexts> shared;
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

// A workbook's shared texts, packed one after another into blocks: a text costs its bytes and its
// view, not a string object and an allocator chunk of its own (a table of short distinct texts
// held as strings takes twice the memory). Blocks and views are never moved, so a view handed
// to a cell stays valid while the workbook is read.
class SharedTexts {
 public:
  // Keeps a copy of `text`, taking what that holds from `kept` before it is spent: a new block
  // whole when one is begun, and the text's view with its share of the views' table.
  Status add(std::string_view text, HeldBytes& kept);
  const std::string_view& operator[](std::size_t i) const { return views_[i]; }
  std::size_t size() const { return views_.size(); }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::deque<std::string_view> views_;  // grows in blocks of its own: no copy of what is kept
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// A workbook whose reader was just made: given its limits and the budget of what it keeps, then
// loaded (its sheet list, shared texts, styles) with `args`.
template <class Book, class... Args>
Result<ImplPtr> loaded(std::unique_ptr<Book> book, const Limits& limits, Args&&... args) {
  book->limits = limits;
  book->kept = HeldBytes(limits);
  book->shared = std::make_shared<SharedTexts>();
  TQ_CHECK(book->load(std::forward<Args>(args)...));
  return ImplPtr(std::move(book));
}

// The used range of a sheet, measured from the cells that hold values (runs of repeated cells
// count by their ends, never expanded).
class UsedRange {
 public:
  // A block of `rows` x `cols` cells holding values, its top-left cell at (row, col).
  void note(std::uint64_t row, std::uint64_t col, std::uint64_t rows = 1, std::uint64_t cols = 1) {
    if (rows == 0 || cols == 0) return;
    any_ = true;
    first_row = std::min(first_row, row);
    first_col = std::min(first_col, col);
    last_row = std::max(last_row, saturating_add(row, rows - 1));
    last_col = std::max(last_col, saturating_add(col, cols - 1));
  }
  bool any() const { return any_; }
  // The range's size, empty without cells; true when it has cells within the limits.
  bool size(Range& out, const Limits& limits) const {
    out = Range();
    if (!any_) return false;
    out.rows = saturating_add(last_row - first_row, 1);
    out.cols = saturating_add(last_col - first_col, 1);
    return out.rows <= limits.max_rows && out.cols <= limits.max_cols;
  }
  bool contains(std::uint64_t row, std::uint64_t col) const {
    return any_ && row >= first_row && row <= last_row && col >= first_col && col <= last_col;
  }

  std::uint64_t first_row = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t first_col = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last_row = 0;
  std::uint64_t last_col = 0;

 private:
  bool any_ = false;
};

// A sink that fills a range, each cell counted at what a Cell takes, with its own text.
struct RangeSink final : CellSink {
  Range range;
  std::uint64_t taken = 0;
  Status size(std::uint64_t rows, std::uint64_t cols, HeldBytes& held) override;
  Status put(std::uint64_t row, std::uint64_t col, Cell&& cell, HeldBytes& held) override;
  Status repeat_row(std::uint64_t row, std::uint64_t times, HeldBytes& held) override;
};

// Whether a cell holds a value (an empty text does not).
inline bool has_value(const Cell& cell) {
  return cell.kind != Cell::Kind::Empty && !(cell.kind == Cell::Kind::Text && text_of(cell).empty());
}

// Number formats that show a date or a time: the built-in ids and custom format codes.
bool is_builtin_date_format(std::uint32_t id);
bool is_date_format_code(std::string_view code);

// What a number format makes of a number: whether it holds a date (the cell is then a date
// serial, as is_date_format_code decides), and how the sheet shows it.
struct NumberStyle {
  bool date = false;
  Shown shown = Shown::plain;
  std::uint8_t decimals = 0;
};
NumberStyle builtin_number_style(std::uint32_t id);
NumberStyle number_style_of_code(std::string_view code);

// Each custom number format's style, by its id: ids past the table (no honest writer reaches
// them; the common programs number theirs from 164 up) have none of their own, so that a hostile
// table holds no more than this.
class NumberFormats {
 public:
  void add(std::uint32_t id, std::string_view code);
  NumberStyle style(std::uint32_t id) const;

 private:
  static constexpr std::uint32_t kMaxId = 65'535;
  std::vector<std::optional<NumberStyle>> custom_;  // by id
};

// A cell for a number stored under a style: a date serial when its format shows a date.
inline Cell number_cell(double value, const NumberStyle& style) {
  Cell cell;
  cell.kind = style.date ? Cell::Kind::DateSerial : Cell::Kind::Float;
  cell.number = value;
  cell.shown = style.shown;
  cell.decimals = style.decimals;
  return cell;
}

Cell text_cell(std::string text);
// An error cell from its text, the newer "#GETTING_DATA" shown as "#DATA!".
Cell error_cell(std::string_view text);
// A text cell naming the reader's shared text number `id`; empty for an empty text.
inline Cell shared_cell(const std::string_view& text, std::uint32_t id) {
  Cell cell;
  if (text.empty()) return cell;
  cell.kind = Cell::Kind::Text;
  cell.shared = &text;
  cell.shared_id = id;
  return cell;
}

// Column number (0-based) and row number (0-based) of an "AB12" reference; the row is absent
// when the reference has letters only. Fails for anything else.
struct CellRef {
  std::uint64_t col = 0;
  std::uint64_t row = 0;
  bool has_row = false;
};
Result<CellRef> parse_cell_ref(std::string_view ref);

// The element or attribute name without its namespace prefix.
inline std::string_view local_name(std::string_view n) {
  std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The value of the attribute whose local name is `local` (any prefix) among expat's name/value
// pairs; null when absent.
const XML_Char* attribute(const XML_Char** attrs, std::string_view local);

// The path of a relationship target, relative to the folder of the part that names it.
std::string resolve_part(std::string_view base_folder, std::string_view target);

// The failure for one value (`what`: "a cell", "a shared string", ...) past the per-value limit.
std::string value_too_large(std::string_view what, std::string_view part, const Limits& limits);

// A part parsed as it is inflated, in pieces, so that neither its text nor a tree of it is ever
// held whole. The handler sees element starts and ends by depth (the root element is depth 1)
// and, for the element it asks to capture, the text a document tree would give as that
// element's value: its first text child, where white space alone counts only as the element's
// single child. No DTD is read and no entity beyond the predefined ones is expanded.
class StreamedPart {
 public:
  struct Handler {
    // `attrs`: name, value, name, value, ..., null. True to capture the element's text.
    std::function<Status(int depth, std::string_view local, const XML_Char** attrs, bool& capture)> start;
    // `text`: the captured value (empty when not captured or when it has no text).
    std::function<Status(int depth, std::string_view local, std::string&& text)> end;
    // When set, every piece of character data as it comes (kind Chars), a CDATA section's text
    // once it ends (Cdata), and a comment or processing instruction, which ends a run of text
    // (Boundary, no text).
    enum class Piece { Chars, Cdata, Boundary };
    std::function<Status(std::string_view text, Piece kind)> text;
  };

  StreamedPart(std::string part, Handler handler);
  ~StreamedPart();
  StreamedPart(const StreamedPart&) = delete;
  StreamedPart& operator=(const StreamedPart&) = delete;

  Status feed(std::string_view chunk) { return parse(chunk.data(), chunk.size(), false); }
  Status finish() { return parse(nullptr, 0, true); }

 private:
  Status parse(const char* data, std::size_t size, bool last);
  void stop(std::string message);
  void end_run(bool closing);
  void keep(std::string&& text);
  void split_run();
  void pass_text(std::string_view text, Handler::Piece kind);

  static void on_start(void* self, const XML_Char* name, const XML_Char** attrs);
  static void on_end(void* self, const XML_Char* name);
  static void on_text(void* self, const XML_Char* text, int length);
  static void on_cdata_start(void* self);
  static void on_cdata_end(void* self);
  static void on_comment(void* self, const XML_Char*);
  static void on_pi(void* self, const XML_Char*, const XML_Char*);
  static void on_entity_decl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*);

  std::string part_;
  Handler handler_;
  XML_Parser parser_ = nullptr;
  std::string error_;
  int depth_ = 0;
  bool capturing_ = false;
  int capture_depth_ = 0;
  bool has_child_ = false;  // the captured element has a child node already
  bool has_text_ = false;
  bool in_cdata_ = false;
  std::string text_;   // the captured element's value
  std::string run_;    // character data since the last markup
  std::string cdata_;  // the open CDATA section
};

// A package's relationships by id, targets resolved against the folder of the part they belong
// to; `held`: what they take, taken from the workbook's `kept` and given back by the caller.
struct Relationship {
  std::string type;
  std::string target;
};
struct Relationships {
  std::unordered_map<std::string, Relationship> by_id;
  std::uint64_t held = 0;
};
// None when the package has no part `rels_part`. External targets are left out.
Result<Relationships> read_relationships(zip::Archive& archive, const std::string& rels_part, std::string_view folder,
                                         const Limits& limits, HeldBytes& kept);

// The refusal of a part that inflates past `max_part_bytes`, in the archive's words for its caps.
std::string part_too_large(std::string_view part, const Limits& limits);

// Streams one member of the archive through `parser`, measuring its values with a ValueMeter
// as it goes. `again`: the member's second pass, after a first that read it whole.
Status stream_part(zip::Archive& archive, std::size_t member, const std::string& part, StreamedPart& parser,
                   const Limits& limits, bool again = false);

// Counts, in the markup of a sheet, shared-string or content part as it inflates, the text bytes
// of each value element (an xlsx cell, shared or inline string, an ods cell, outermost: its text
// as stored, the markup around and inside it not counted) and the bytes of each tag, and fails at
// the first past the per-value limit: before a parser holds it, whatever the parser keeps of it.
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
  // Elements open; text outside every element (before the root or after it) is a token the XML
  // parser holds whole and scans again with each piece, so a run of it is bounded like a value.
  std::uint64_t depth_ = 0;
  std::uint64_t loose_ = 0;  // bytes of the current run outside every element
};

// An xlsb part's records (a type and a size of 7 bits a byte, then the data) as the part
// inflates: each record is handed over whole, and one past the per-value limit fails before it is
// gathered. `strings`: the part is a shared string table (for the refusal's words).
class RecordStream {
 public:
  using Visit = std::function<Status(std::uint32_t type, std::string_view data)>;
  RecordStream(std::string part, bool strings, const Limits& limits, Visit visit)
      : part_(std::move(part)), strings_(strings), limits_(limits), visit_(std::move(visit)) {}
  Status feed(std::string_view chunk);
  // Fails when the part ends inside a record.
  Status finish() const;

 private:
  std::string part_;
  bool strings_;
  const Limits& limits_;
  Visit visit_;
  int state_ = 0;  // 0: in a type, 1: in a size, 2: in the data
  std::uint32_t value_ = 0, type_ = 0, size_ = 0;
  int shift_ = 0, count_ = 0;
  std::string data_;  // the record being gathered
};

}  // namespace detail
}  // namespace tq::spreadsheet
