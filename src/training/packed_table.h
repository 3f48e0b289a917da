#pragma once

// A table's cells packed row after row into a few bytes each: a tag byte, then a whole number in
// 7-bit groups, the eight bytes of a fraction, or a text's length and bytes. A table of numbers and
// short texts takes a few bytes a cell where one JSON value a cell takes sixteen and more; cells
// become JSON values only when they are read. A text that many cells hold (a workbook's shared
// string, a value repeated over a run) is stored once, apart, and each of those cells names it by
// its number; a row the sheet repeats is packed once, and each of its rows reads it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace tq::remote_training {

class PackedTable {
 public:
  enum class Tag : unsigned char { Null, False, True, Int, Whole, Float, Text, Shared };

  // Each appends one cell to `out`. A finite number with no fraction (within 2^53, -0 aside)
  // takes the whole-number form and reads back as the same double.
  static void put_null(std::string& out) { out += static_cast<char>(Tag::Null); }
  static void put_bool(std::string& out, bool value);
  static void put_int(std::string& out, std::int64_t value);
  static void put_number(std::string& out, double value);
  static void put_text(std::string& out, std::string_view text);
  // What put_text appends before a text of `length` bytes: its tag and length.
  static void put_text_head(std::string& out, std::uint64_t length);
  // A cell that holds the stored text number `index` (see `stored`).
  static void put_shared(std::string& out, std::uint64_t index);
  // What put_int, put_number, put_text of a text of `length` bytes and put_shared append.
  static std::size_t int_size(std::int64_t value);
  static std::size_t number_size(double value);
  static std::size_t text_size_for(std::uint64_t length);
  static std::size_t shared_size(std::uint64_t index);

  // The size of the cell that `bytes` begin with, as its first bytes give it (it may run past
  // their end): kShort when they end before its size is known, kMalformed when they begin no cell.
  static constexpr std::size_t kShort = 0;
  static constexpr std::size_t kMalformed = static_cast<std::size_t>(-1);
  static std::size_t cell_size(std::string_view bytes);
  // The cell that `bytes` begin with, which hold it whole; a stored text's number as a number.
  static json::Value decode(std::string_view bytes);
  // The same, with a stored text read from this table (null when it has no such text).
  json::Value value(std::string_view bytes) const;
  // The number of the stored text a Shared cell names; bytes that begin another cell give none.
  static std::optional<std::uint64_t> shared_index(std::string_view bytes);
  // The length of the text a Text cell holds (which `bytes` hold whole); 0 for another cell.
  static std::uint64_t text_size(std::string_view bytes);

  // Rows of `width` cells: packed row i starts at row_starts[i] and ends where the next starts (the
  // last at the end of `bytes`); row r of the table reads packed row row_of[r].
  std::size_t width = 0;
  std::string bytes;
  std::vector<std::uint64_t> row_starts;
  std::vector<std::uint32_t> row_of;
  // The stored texts, by number: views into what `stored_owner` keeps alive (the bytes an answer
  // brought them in, or the reader's own table of shared texts, so that the worker holds each once).
  std::vector<std::string_view> stored;
  std::shared_ptr<const void> stored_owner;

  // Stored text number `index`; none past the last.
  std::optional<std::string_view> shared_text(std::uint64_t index) const {
    if (index >= stored.size()) return std::nullopt;
    return stored[index];
  }

  // A cell as it is stored, read without building its JSON value: its tag, a text's bytes (a stored
  // text's too) and, for a stored text, its number, by which a walk does the work a text needs once
  // however many cells hold it.
  static constexpr std::uint64_t kNotStored = ~std::uint64_t{0};
  struct CellView {
    Tag tag = Tag::Null;
    std::string_view text;
    std::uint64_t stored = kNotStored;
    std::string_view bytes;  // the packed cell
  };
  // `cell` holds one whole cell (as each_view hands them out).
  CellView view(std::string_view cell) const;
  // Each cell of `row` in order: `visit(col, view)`.
  template <class F>
  void each_view(std::size_t row, F&& visit) const {
    std::string_view rest = row_bytes(row);
    for (std::size_t col = 0; col < width && !rest.empty(); ++col) {
      const std::size_t size = cell_size(rest);
      if (size == kShort || size == kMalformed || size > rest.size()) return;
      visit(col, view(rest.substr(0, size)));
      rest.remove_prefix(size);
    }
  }

  std::size_t rows() const { return row_of.size(); }
  // The cells of packed row `packed` (not of table row `packed`).
  std::string_view packed_row(std::size_t packed) const;
  std::string_view row_bytes(std::size_t row) const { return packed_row(row_of[row]); }
  json::Value cell(std::size_t row, std::size_t col) const;
  // Each cell of `row` in order: `visit(col, value)`.
  template <class F>
  void each_cell(std::size_t row, F&& visit) const {
    std::string_view rest = row_bytes(row);
    for (std::size_t col = 0; col < width && !rest.empty(); ++col) {
      const std::size_t size = cell_size(rest);
      if (size == kShort || size == kMalformed || size > rest.size()) return;
      visit(col, value(rest));
      rest.remove_prefix(size);
    }
  }
};

}  // namespace tq::remote_training
