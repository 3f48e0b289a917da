#pragma once

// Reads the cells of spreadsheet workbooks held in memory: xlsx and xlsm (Office Open XML) and
// ods (OpenDocument) from core/zip and pugixml, xlsb (BIFF12) and xls (BIFF5 and BIFF8) with small
// record readers of our own. A sheet is read as its used range: the rectangle from the first to the
// last row and column that hold a value, so its origin is the first used cell.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/zip.h"

namespace tq::spreadsheet {

enum class Format { Xls, Xlsx, Xlsb, Ods };

// How a number's format shows it, where that is not as plain digits: a serial day number as a
// date, a time of day or both, or a fraction as a percent.
enum class Shown : std::uint8_t { plain, date, time, date_time, percent };

struct Cell {
  enum class Kind : std::uint8_t {
    Empty,
    Int,
    Float,
    Bool,
    Text,
    DateSerial,  // a date or time held as a serial day number, in `number`
    DateText,    // a date, time or duration held as ISO 8601 text, in `text`
    Error,       // the error's display text ("#DIV/0!"), in `text`
  };
  Kind kind = Kind::Empty;
  bool boolean = false;
  // How the sheet shows the number (shown_text); the value itself stays as read. `decimals`: a
  // percent's decimal places (kShortestDecimals: as many as the value needs); for a time, 1 when
  // its seconds show.
  Shown shown = Shown::plain;
  std::uint8_t decimals = 0;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;
  // A text the reader holds once for many cells (a shared string, a value repeated over an ods run):
  // not copied into each cell, whose `text` is then empty, and valid while the workbook's shared
  // texts are (Workbook::shared_texts).
  // `shared_id` tells the reader's shared texts apart (one id, one text, for the whole read), so
  // that whoever keeps the cells can keep each such text once too. Read through text_of.
  const std::string_view* shared = nullptr;
  std::uint32_t shared_id = 0;
};

// The text a text, date-text or error cell holds, wherever it is kept.
inline std::string_view text_of(const Cell& cell) { return cell.shared ? *cell.shared : std::string_view(cell.text); }

struct Limits {
  // Workbooks are not refused for how well they compress: deflate cannot pass about 1,000:1, and
  // ordinary writers come near that on sheets of repeated values. What a package may inflate
  // into is bounded in all and part by part, and every part is streamed as it inflates, so that
  // inflating costs time, not memory.
  zip::Limits zip{.max_total_bytes = 1ull << 30, .max_ratio = 0};
  std::uint64_t max_part_bytes = 512ull << 20;
  // A used range beyond these is measured but not filled, so a far cell allocates nothing.
  std::uint64_t max_rows = 250'001;
  std::uint64_t max_cols = 128;
  // One cell's, shared string's or tag's bytes as stored: far above any honest cell (the common
  // spreadsheet programs stop a cell at 32,767 characters), far below what would strain memory.
  // A larger one fails the read before a parser holds it.
  std::uint64_t max_value_bytes = 8ull << 20;
  // What reading one sheet holds in memory, counted before it is spent: the reader's tables (its
  // shared texts, the cells it keeps until the range is known) and what the sink keeps of each
  // cell, in the form it keeps it. A text many cells name is held, and counted, once, and so is a
  // row a sheet repeats: what walking such a sheet costs grows with its cells, not with how often
  // a text is placed. Whoever reads a user's workbook sets this from the memory the machine has
  // (`memory_available`); left alone, a read is bounded by nothing but its other limits.
  std::uint64_t max_held_bytes = std::numeric_limits<std::uint64_t>::max();
  // The machine's available memory that max_held_bytes was taken from, for the refusal's words;
  // 0 when the bound was not taken from the machine.
  std::uint64_t memory_available = 0;
};

// The bytes one sheet's read holds, against Limits::max_held_bytes. Each holder takes its bytes
// before it spends them and gives back what it lets go.
class HeldBytes {
 public:
  explicit HeldBytes(std::uint64_t most, std::uint64_t memory_available = 0)
      : most_(most), memory_available_(memory_available) {}
  explicit HeldBytes(const Limits& limits) : HeldBytes(limits.max_held_bytes, limits.memory_available) {}
  // Fails, taking nothing, when `bytes` more would pass the most.
  Status take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes) { held_ -= std::min(held_, bytes); }
  std::uint64_t held() const { return held_; }
  std::uint64_t most() const { return most_; }
  // The refusal of a read that would hold more than the most, naming where the most came from.
  std::string refusal() const;

 private:
  std::uint64_t most_;
  std::uint64_t memory_available_;
  std::uint64_t held_ = 0;
};

// A text's object and, past what it holds inline, the allocator's chunk for its bytes: the
// bytes, the chunk's head, rounded up to the allocator's 16-byte steps, 32 at least.
inline std::uint64_t held_size(const std::string& s) {
  if (s.capacity() <= 15) return sizeof(std::string);
  return sizeof(std::string) + std::max<std::uint64_t>(32, (s.capacity() + 1 + 8 + 15) & ~std::uint64_t{15});
}

struct Range {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  // rows * cols cells, row by row; empty when the range is empty or beyond the limits.
  std::vector<Cell> cells;

  bool empty() const { return rows == 0 || cols == 0; }
  bool filled() const { return !cells.empty(); }
  const Cell& at(std::uint64_t row, std::uint64_t col) const { return cells[row * cols + col]; }
};

// Where a sheet's cells go as they are read, so that a caller keeps them in a form of its own
// and nothing holds them twice. The sink takes what it keeps from `held` before keeping it.
class CellSink {
 public:
  virtual ~CellSink() = default;
  // The used range's size, before any cell, when the range has cells and fits the limits. It
  // may come again with another size: the cells put so far are then void.
  virtual Status size(std::uint64_t rows, std::uint64_t cols, HeldBytes& held) = 0;
  // One cell that holds a value, at its row and column within the used range. A later cell at
  // the same place replaces the earlier one.
  virtual Status put(std::uint64_t row, std::uint64_t col, Cell&& cell, HeldBytes& held) = 0;
  // Row `row`, whose cells were just put, is repeated in the `times` rows after it (an ods row
  // repeated by its markup); no cell of those rows was put before.
  virtual Status repeat_row(std::uint64_t row, std::uint64_t times, HeldBytes& held) = 0;
};

class Workbook {
 public:
  // Parses the workbook from its bytes, which must outlive it (a packaged workbook reads them in
  // place); nothing is read again from disk.
  static Result<Workbook> open(Format format, std::string_view bytes, const Limits& limits = {});

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // Sheet names in workbook order.
  const std::vector<std::string>& sheet_names() const;
  // The texts the workbook holds once for many cells (shared strings, a value repeated over a run),
  // kept alive for as long as the owner returned lives: a cell's `shared` text stays valid with it,
  // after the workbook itself is gone, so whoever keeps cells can keep their texts without a copy.
  std::shared_ptr<const void> shared_texts() const;
  // The range's cells hold their own texts, each cell counted at what a Cell takes.
  Result<Range> read_sheet(std::size_t index);
  // The same sheet with its cells handed to `sink`; the range returned has the used range's size
  // and no cells. The sink was sized to it exactly when the range has cells within the limits.
  Result<Range> read_sheet(std::size_t index, CellSink& sink);

  struct Impl;

 private:
  explicit Workbook(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `error` refuses a workbook for its size (one value past `max_value_bytes`, a read past
// `max_held_bytes`, or the archive's caps) rather than for not being of the format asked for: a
// caller that tries another format after it would only lose the reason.
bool is_size_refusal(std::string_view error);
// A reader's failure that is neither a refusal for size nor a password, said for people: the part
// of the package that could not be read and how, or that the file is no package at all, in our
// words, never the archive library's. Other failures (a record or tag that is damaged, which
// already name their part in ours) come back as they are.
std::string damage_detail(std::string_view error);

// Shortest decimal text that reads back to the same double, in plain digits (no exponent);
// whole numbers have no fractional part: 2024.0 gives "2024", 0.1 gives "0.1".
std::string plain_number(double value);

// The text a cell shows: digits for numbers (serial days for a date), "true" or "false", the
// text itself, "" for an empty cell.
std::string display_text(const Cell& cell);

inline constexpr std::uint8_t kShortestDecimals = 31;
// The text as the sheet shows the cell, where its number format says more than its digits: a
// serial day number as its date ("2024-03-15"), time ("14:30", "14:30:05") or both, a fraction
// under a percent format as a percent ("25%", "12.50%"); any other cell as display_text. Serial
// days count from 1900 as spreadsheet programs count them (day 60 is their 29 February 1900).
std::string shown_text(const Cell& cell);

}  // namespace tq::spreadsheet
