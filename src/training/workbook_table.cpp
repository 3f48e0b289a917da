// Dropped workbooks: read into a packed table in a worker process of their own (its answer is in
// workbook_answer.cpp), and what a read may hold, which comes from the memory the machine has.

#include "training/dataset_parse.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/process/process.h"
#include "core/text.h"
#include "platform/sysinfo.h"
#include "shell/bin.h"

namespace tq::remote_training {

json::Value workbook_cell_value(const spreadsheet::Cell& cell) {
  using Kind = spreadsheet::Cell::Kind;
  switch (cell.kind) {
    case Kind::Empty: return nullptr;
    case Kind::Int: return cell.integer;
    case Kind::Float: return std::isfinite(cell.number) ? json::Value(cell.number) : json::Value(nullptr);
    case Kind::Bool: return cell.boolean;
    case Kind::Text:
    case Kind::DateText:
    case Kind::Error: return std::string(spreadsheet::text_of(cell));
    case Kind::DateSerial: return spreadsheet::display_text(cell);
  }
  return nullptr;
}

std::uint64_t memory_available() {
  auto reader = sysinfo::system_reader();
  reader->refresh_memory();
  const std::uint64_t machine = reader->total_memory() - std::min(reader->used_memory(), reader->total_memory());
  // Tests stand in for a smaller machine (named nowhere a user reads); never for a larger one.
  if (const char* mib = std::getenv("TARNQUIVER_TEST_MEMORY_AVAILABLE_MIB"); mib && *mib) {
    std::uint64_t value = 0;
    const std::string_view text(mib);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value < (std::uint64_t{1} << 40)) return std::min(machine, value << 20);
  }
  return machine;
}

spreadsheet::Limits reading_limits(std::uint64_t available) {
  spreadsheet::Limits limits;
  limits.max_held_bytes = available / 2;
  limits.memory_available = available;
  return limits;
}

namespace {

using spreadsheet::HeldBytes;
constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();
// The sheet rows whose shown texts are noted: a header, the data rows a preview shows, and blank
// rows between them.
constexpr std::uint64_t kShownSheetRows = 32;

// A sheet's cells packed as they are placed, row by row as readers place them: each row that holds
// a cell packs all its cells, one after another, and a row the sheet repeats is packed once. The
// first row's display texts (the field names) are kept apart. Everything held is taken from the
// read's budget before it is spent, at what it takes here: a tag byte for every cell of a row that
// holds one, each value's bytes, a row's start, a stored text's view (its bytes stay, counted, in
// the reader's table, which the table keeps).
//
// A cell placed before one already packed (cells out of order, or a place filled twice) waits
// loose with its place; the loose cells are merged into the rows, a later one at a place winning,
// whenever they grow as large as the rows (and at the end): what that costs follows the cells
// placed, and a place filled a million times holds one cell.
class TableSink final : public spreadsheet::CellSink {
 public:
  Status size(std::uint64_t rows, std::uint64_t cols, HeldBytes& held) override {
    held.give_back(charged());
    *this = TableSink();
    rows_ = rows;
    cols_ = cols;
    // The row index, the rows touched by loose cells, and the names.
    fixed_ = 4 * rows + rows / 8 + 1 + cols * (sizeof(std::string) + 4 * kMaxWorkbookHeader);
    TQ_CHECK(held.take(fixed_));
    // Room for the most the rows may take, as address space: only what is written becomes memory.
    // A buffer that grew would double, holding the old beside the new while it copies.
    most_ = held.most();
    bytes_.reserve(most_);
    row_of_.assign(rows, kNoRow);
    touched_.assign(rows, false);
    header.assign(cols, std::string());
    return {};
  }

  Status put(std::uint64_t row, std::uint64_t col, spreadsheet::Cell&& cell, HeldBytes& held) override {
    if (row >= rows_ || col >= cols_ || cell.kind == spreadsheet::Cell::Kind::Empty) return {};
    if (row == 0) header[col] = header_name(cell);
    if (row < kShownSheetRows) note_shown(row * cols_ + col, cell);
    if (placed_.empty() && (!any_ || row > last_row_ || (row == last_row_ && col >= next_col_))) {
      if (!any_ || row != last_row_) TQ_CHECK(open_row(row, held));
      for (; next_col_ < col; ++next_col_) PackedTable::put_null(bytes_);
      TQ_CHECK(pack(std::move(cell), bytes_, held, base_, true));
      next_col_ = col + 1;
      return {};
    }
    return place_loose(row, col, std::move(cell), held);
  }

  Status repeat_row(std::uint64_t row, std::uint64_t times, HeldBytes& held) override {
    if (times == 0 || row >= rows_) return {};
    for (std::uint64_t r = row + 1; r <= row + times && r < std::min<std::uint64_t>(rows_, kShownSheetRows); ++r) {
      for (std::uint64_t c = 0; c < cols_; ++c) {
        if (auto it = shown_.find(row * cols_ + c); it != shown_.end()) shown_[r * cols_ + c] = it->second;
      }
    }
    if (!placed_.empty()) TQ_CHECK(merge(held));
    const std::uint32_t packed = row_of_[row];
    if (packed == kNoRow) return {};
    if (row == last_row_) close_row();
    const std::uint64_t last = std::min(rows_ - 1, row + times);
    for (std::uint64_t r = row + 1; r <= last; ++r) row_of_[r] = packed;
    if (last > last_row_) {
      last_row_ = last;
      next_col_ = cols_;
    }
    return {};
  }

  bool sized(const spreadsheet::Range& range) const { return rows_ == range.rows && cols_ == range.cols && rows_ > 0; }

  // The rows that hold a cell, from `first` on, into `out`, packed rows no such row reads left
  // out, with how the sheet shows the cells of the first of them (`shown`); this sink's cells
  // are spent.
  Status take_rows(std::uint64_t first, PackedTable& out, std::vector<ParsedDataset::ShownCell>& shown, HeldBytes& held) {
    if (!placed_.empty()) TQ_CHECK(merge(held));
    close_row();
    for (std::uint64_t r = first, n = 0; r < std::min<std::uint64_t>(rows_, kShownSheetRows) && n < ParsedDataset::kShownRows; ++r) {
      if (row_of_[r] == kNoRow) continue;
      for (auto it = shown_.lower_bound(r * cols_); it != shown_.end() && it->first < (r + 1) * cols_; ++it) {
        shown.push_back({static_cast<std::size_t>(n), static_cast<std::size_t>(it->first % cols_), it->second});
      }
      ++n;
    }
    // The packed rows still read close up in place: each moves to a place at or before its own.
    std::vector<std::uint32_t> moved(starts_.size(), kNoRow);
    for (std::uint64_t r = first; r < rows_; ++r) {
      if (row_of_[r] != kNoRow) moved[row_of_[r]] = 0;
    }
    std::size_t end = 0;
    std::uint32_t kept = 0;
    for (std::size_t p = 0; p < starts_.size(); ++p) {
      if (moved[p] == kNoRow) continue;
      const std::size_t from = starts_[p];
      const std::size_t size = (p + 1 < starts_.size() ? starts_[p + 1] : bytes_.size()) - from;
      if (from != end) std::memmove(bytes_.data() + end, bytes_.data() + from, size);
      starts_[kept] = end;
      moved[p] = kept++;
      end += size;
    }
    starts_.resize(kept);
    std::size_t n = 0;
    for (std::uint64_t r = first; r < rows_; ++r) {
      if (row_of_[r] != kNoRow) row_of_[n++] = moved[row_of_[r]];
    }
    row_of_.resize(n);
    // The room past the end was never written: it is address space, not memory.
    bytes_.resize(end);
    out.width = cols_;
    out.bytes = std::move(bytes_);
    out.row_starts = std::move(starts_);
    out.row_of = std::move(row_of_);
    out.stored = std::move(stored_);
    return {};
  }

  // Row 0's display texts, trimmed and cut as field names; empty where it holds no cell.
  std::vector<std::string> header;

 private:
  static std::string header_name(const spreadsheet::Cell& cell) {
    using Kind = spreadsheet::Cell::Kind;
    const bool text = cell.kind == Kind::Text || cell.kind == Kind::DateText || cell.kind == Kind::Error;
    const std::string shown = text ? std::string() : spreadsheet::display_text(cell);
    return std::string(text::truncate_chars(text::trim(text ? spreadsheet::text_of(cell) : shown), kMaxWorkbookHeader));
  }

  // How the sheet shows a number of its first rows, where its format says more than its digits;
  // a later cell at the place replaces the note.
  void note_shown(std::uint64_t place, const spreadsheet::Cell& cell) {
    using Kind = spreadsheet::Cell::Kind;
    const bool number = cell.kind == Kind::Int || cell.kind == Kind::Float || cell.kind == Kind::DateSerial;
    if (number && cell.shown != spreadsheet::Shown::plain) {
      std::string text = spreadsheet::shown_text(cell);
      if (text != spreadsheet::display_text(cell)) {
        shown_[place] = std::move(text);
        return;
      }
    }
    if (!shown_.empty()) shown_.erase(place);
  }

  std::uint64_t charged() const { return fixed_ + base_ + loose_charged_ + stored_charged_; }

  // Packs `cell` into `out`, taking its bytes (all but the tag when `tag_paid`) into `counter`;
  // a text the reader shares is stored once, the first time a cell names it.
  Status pack(spreadsheet::Cell&& cell, std::string& out, HeldBytes& held, std::uint64_t& counter, bool tag_paid) {
    using Kind = spreadsheet::Cell::Kind;
    const std::uint64_t paid = tag_paid ? 1 : 0;
    auto take = [&](std::uint64_t bytes) -> Status {
      TQ_CHECK(held.take(bytes - paid));
      counter += bytes - paid;
      return {};
    };
    switch (cell.kind) {
      case Kind::Empty:
        TQ_CHECK(take(1));
        PackedTable::put_null(out);
        break;
      case Kind::Int:
        TQ_CHECK(take(PackedTable::int_size(cell.integer)));
        PackedTable::put_int(out, cell.integer);
        break;
      case Kind::Float:
        // A number that is not finite is nothing.
        if (std::isfinite(cell.number)) {
          TQ_CHECK(take(PackedTable::number_size(cell.number)));
          PackedTable::put_number(out, cell.number);
        } else {
          TQ_CHECK(take(1));
          PackedTable::put_null(out);
        }
        break;
      case Kind::Bool:
        TQ_CHECK(take(1));
        PackedTable::put_bool(out, cell.boolean);
        break;
      case Kind::Text:
      case Kind::DateText:
      case Kind::Error:
        if (cell.shared) {
          const std::uint64_t index = TQ_TRY(store(cell, held));
          TQ_CHECK(take(PackedTable::shared_size(index)));
          PackedTable::put_shared(out, index);
        } else {
          TQ_CHECK(take(PackedTable::text_size_for(cell.text.size())));
          PackedTable::put_text(out, cell.text);
        }
        break;
      case Kind::DateSerial: {
        // A date serial is its text.
        const std::string shown = spreadsheet::display_text(cell);
        TQ_CHECK(take(PackedTable::text_size_for(shown.size())));
        PackedTable::put_text(out, shown);
        break;
      }
    }
    return {};
  }

  // The stored number of the reader's shared text the cell names, storing its view the first time.
  Result<std::uint64_t> store(const spreadsheet::Cell& cell, HeldBytes& held) {
    const std::uint32_t id = cell.shared_id;
    if (id >= stored_of_.size()) {
      TQ_CHECK(grow(stored_of_, std::uint64_t{id} + 1 - stored_of_.size(), held));
      stored_of_.resize(std::uint64_t{id} + 1, 0);
    }
    if (stored_of_[id] == 0) {
      // The text stays where the reader keeps it, which the table keeps alive: only its view here.
      TQ_CHECK(grow(stored_, 1, held));
      stored_.push_back(*cell.shared);
      stored_of_[id] = static_cast<std::uint32_t>(stored_.size());
    }
    return stored_of_[id] - 1;
  }

  // Makes room in `c` for `more` elements as the container itself would (doubling), taking the new
  // room from the budget before it is spent, while the old is still held: the two are held at once
  // while it copies. The texts' starts and numbers are charged at their containers' capacities.
  template <class C>
  Status grow(C& c, std::uint64_t more, HeldBytes& held) {
    if (c.size() + more <= c.capacity()) return {};
    constexpr std::uint64_t unit = sizeof(typename C::value_type);
    const std::uint64_t was = c.capacity() * unit;
    const std::uint64_t room = std::max<std::uint64_t>(2 * c.capacity(), c.size() + more) * unit;
    TQ_CHECK(held.take(room));
    c.reserve(room / unit);
    held.give_back(was);
    stored_charged_ += room - was;
    return {};
  }

  // Starts packing `row` after the rows packed so far: its cells' tags and its start are taken now.
  Status open_row(std::uint64_t row, HeldBytes& held) {
    close_row();
    TQ_CHECK(held.take(cols_ + 8));
    base_ += cols_ + 8;
    starts_.push_back(bytes_.size());
    row_of_[row] = static_cast<std::uint32_t>(starts_.size() - 1);
    any_ = true;
    open_ = true;
    last_row_ = row;
    next_col_ = 0;
    return {};
  }

  void close_row() {
    if (!open_) return;
    for (; next_col_ < cols_; ++next_col_) PackedTable::put_null(bytes_);
    open_ = false;
  }

  std::size_t packed_size(std::uint32_t packed) const {
    return (packed + 1 < starts_.size() ? starts_[packed + 1] : bytes_.size()) - starts_[packed];
  }

  Status place_loose(std::uint64_t row, std::uint64_t col, spreadsheet::Cell&& cell, HeldBytes& held) {
    auto take = [&](std::uint64_t bytes) -> Status {
      TQ_CHECK(held.take(bytes));
      loose_charged_ += bytes;
      return {};
    };
    if (placed_.empty()) {
      close_row();
      // The merge copies each packed row at most once, with its start, and indexes the rows anew.
      TQ_CHECK(take(bytes_.size() + 12 * starts_.size()));
      if (loose_.capacity() == 0) loose_.reserve(most_);
    }
    if (!touched_[row]) {
      // The merge packs a row that loose cells touch anew: as large as it was, or all empty.
      touched_[row] = true;
      TQ_CHECK(take((row_of_[row] == kNoRow ? cols_ : packed_size(row_of_[row])) + 8));
    }
    const std::size_t at = loose_.size();
    std::uint64_t cell_bytes = 0;
    TQ_CHECK(pack(std::move(cell), loose_, held, cell_bytes, false));
    loose_charged_ += cell_bytes;
    // Its copy in the merged row, and its place.
    TQ_CHECK(take(cell_bytes + sizeof(Placed)));
    placed_.push_back({row * cols_ + col, at});
    if (loose_.size() + sizeof(Placed) * placed_.size() >= std::max<std::size_t>(bytes_.size(), 1u << 20)) {
      return merge(held);
    }
    return {};
  }

  // The loose cells merged into the rows: a later cell at a place wins.
  Status merge(HeldBytes& held) {
    std::stable_sort(placed_.begin(), placed_.end(), [](const Placed& a, const Placed& b) { return a.place < b.place; });
    const std::string_view base = bytes_, loose = loose_;
    std::string merged;
    merged.reserve(most_);
    std::vector<std::uint64_t> starts;
    std::vector<std::uint32_t> copied(starts_.size(), kNoRow);
    std::vector<std::size_t> at(cols_);     // where each cell of a touched row comes from
    std::vector<const char*> from(cols_);   // in the rows or among the loose cells
    auto next = placed_.begin();
    for (std::uint64_t r = 0; r < rows_; ++r) {
      const std::uint32_t packed = row_of_[r];
      if (next == placed_.end() || next->place / cols_ != r) {
        if (packed == kNoRow) continue;
        if (copied[packed] == kNoRow) {
          copied[packed] = static_cast<std::uint32_t>(starts.size());
          starts.push_back(merged.size());
          merged += base.substr(starts_[packed], packed_size(packed));
        }
        row_of_[r] = copied[packed];
        continue;
      }
      std::fill(from.begin(), from.end(), nullptr);
      if (packed != kNoRow) {
        const std::size_t start = starts_[packed], end = start + packed_size(packed);
        for (std::size_t c = 0, i = start; c < cols_ && i < end; ++c) {
          at[c] = i;
          from[c] = base.data();
          i += PackedTable::cell_size(base.substr(i));
        }
      }
      for (; next != placed_.end() && next->place / cols_ == r; ++next) {
        at[next->place % cols_] = next->at;
        from[next->place % cols_] = loose.data();
      }
      starts.push_back(merged.size());
      row_of_[r] = static_cast<std::uint32_t>(starts.size() - 1);
      for (std::size_t c = 0; c < cols_; ++c) {
        if (!from[c]) {
          PackedTable::put_null(merged);
          continue;
        }
        const std::string_view all = from[c] == loose.data() ? loose : base;
        merged += all.substr(at[c], PackedTable::cell_size(all.substr(at[c])));
      }
    }
    // What was held for the rows and the loose cells goes back; the merged rows are held instead.
    const std::uint64_t last_placed = placed_.back().place / cols_;
    held.give_back(base_ + loose_charged_);
    base_ = merged.size() + 8 * starts.size();
    loose_charged_ = 0;
    TQ_CHECK(held.take(base_));
    bytes_ = std::move(merged);
    starts_ = std::move(starts);
    std::string().swap(loose_);
    std::vector<Placed>().swap(placed_);
    touched_.assign(rows_, false);
    // Rows after the last one packed are packed in order again.
    any_ = true;
    open_ = false;
    last_row_ = std::max(last_row_, last_placed);
    next_col_ = cols_;
    return {};
  }

  struct Placed {
    std::uint64_t place;  // row * cols + col
    std::size_t at;       // in loose_
  };

  std::uint64_t rows_ = 0, cols_ = 0;
  std::uint64_t most_ = 0;             // the most the read may hold
  std::string bytes_;                  // the packed rows
  std::vector<std::uint64_t> starts_;  // where each packed row starts
  std::vector<std::uint32_t> row_of_;  // the packed row each row reads; kNoRow: none
  // Packing in order: the last row packed, and the column its next cell may take.
  bool any_ = false, open_ = false;
  std::uint64_t last_row_ = 0, next_col_ = 0;
  std::string loose_;
  std::vector<Placed> placed_;
  std::vector<bool> touched_;  // rows that loose cells touch
  // The shown texts of the first rows' cells (a few thousand short texts at most), by place.
  std::map<std::uint64_t, std::string> shown_;
  std::vector<std::string_view> stored_;  // the reader's shared texts the cells name, by stored number
  std::vector<std::uint32_t> stored_of_;  // by the reader's shared text: its stored number + 1, 0 for none
  // What was taken from the budget: the fixed index, the rows, the loose cells and the merge's
  // room, the stored texts.
  std::uint64_t fixed_ = 0, base_ = 0, loose_charged_ = 0, stored_charged_ = 0;
};

// What a user can do about a workbook its reader cannot follow.
constexpr std::string_view kDamageAdvice =
    "; open it in the program that made it and save it again, or export the sheet as CSV and drop that instead";

// A failure that says the file is not what its reader follows, rather than one of the stated
// limits, which say what to change themselves.
bool is_damage(std::string_view error) {
  return !spreadsheet::is_size_refusal(error) && error.find("password-protected") == std::string_view::npos;
}

// A sheet's name as a refusal says it: on one line, as a refusal is one line (its reader's first
// line is all that is taken of it), with any break in the name a space.
std::string sheet_named(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos ? std::string(name) : text::collapse_whitespace(name);
}

std::string_view workbook_kind(spreadsheet::Format format) {
  switch (format) {
    case spreadsheet::Format::Xls: return "an xls workbook";
    case spreadsheet::Format::Xlsx: return "an xlsx workbook";
    case spreadsheet::Format::Xlsb: return "an xlsb workbook";
    case spreadsheet::Format::Ods: return "an ods workbook";
  }
  return "a workbook";
}

}  // namespace

Result<ParsedDataset> read_workbook_dataset(std::string_view bytes, std::string_view extension,
                                            std::optional<spreadsheet::Format> format,
                                            const spreadsheet::Limits& limits) {
  using spreadsheet::Format;
  Result<spreadsheet::Workbook> opened = fail("no reader");
  if (format) {
    opened = spreadsheet::Workbook::open(*format, bytes, limits);
  } else {
    // The extension names a workbook but not in lower case: the first reader that opens it. A
    // refusal for size ends the search: the next reader would only lose its reason.
    for (Format f : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
      opened = spreadsheet::Workbook::open(f, bytes, limits);
      if (opened || spreadsheet::is_size_refusal(opened.error())) break;
    }
  }
  if (!opened) {
    if (!is_damage(opened.error())) return fail(fmt::format("The dropped workbook could not be opened: {}", opened.error()));
    return fail(fmt::format("The dropped workbook could not be opened: the file is damaged or is not {}: {}{}",
                            format ? workbook_kind(*format) : "a workbook", spreadsheet::damage_detail(opened.error()),
                            kDamageAdvice));
  }
  spreadsheet::Workbook& book = *opened;

  std::optional<spreadsheet::Range> used;
  TableSink table;
  std::string sheet_name;
  for (std::size_t i = 0; i < book.sheet_names().size(); ++i) {
    auto range = book.read_sheet(i, table);
    if (!range) {
      if (!is_damage(range.error())) {
        return fail(fmt::format("The workbook sheet {} could not be read: {}", sheet_named(book.sheet_names()[i]), range.error()));
      }
      return fail(fmt::format("The workbook sheet {} could not be read: the file is damaged: {}{}", sheet_named(book.sheet_names()[i]),
                              spreadsheet::damage_detail(range.error()), kDamageAdvice));
    }
    if (range->empty()) continue;
    used = std::move(*range);
    sheet_name = book.sheet_names()[i];
    break;
  }
  if (!used) return fail("The dropped workbook has no populated sheets.");
  if (used->rows > kMaxDataRows + 1) {
    return fail(fmt::format("Dataset inspection supports at most {} workbook rows.", kMaxDataRows));
  }
  if (used->cols < 1 || used->cols > kMaxColumns || !table.sized(*used)) {
    return fail(fmt::format("Workbook inspection supports between 1 and {} columns.", kMaxColumns));
  }
  const std::size_t width = used->cols;

  std::vector<std::string> names;
  for (std::size_t i = 0; i < width; ++i) {
    names.push_back(table.header[i].empty() ? generated_field_name(i) : std::move(table.header[i]));
  }
  bool header = std::unordered_set<std::string>(names.begin(), names.end()).size() == width &&
                std::none_of(names.begin(), names.end(),
                             [](const std::string& n) { return n.starts_with("column_"); });
  if (!header) {
    for (std::size_t i = 0; i < width; ++i) names[i] = generated_field_name(i);
  }

  ParsedDataset out;
  out.source_format = std::string(extension);
  out.artifact_kind = "dataset";
  // The data rows close up in place: the header row and rows without a cell drop out. A last merge
  // of loose cells holds no more than their placing took from the read's budget already.
  spreadsheet::HeldBytes taken(std::numeric_limits<std::uint64_t>::max());
  TQ_CHECK(table.take_rows(header ? 1 : 0, out.packed, out.shown, taken));
  out.packed.stored_owner = book.shared_texts();
  if (out.packed.rows() == 0) return fail(fmt::format("Workbook sheet {} has no data rows.", sheet_named(sheet_name)));
  out.table_rows = out.packed.rows();
  out.field_names = std::move(names);
  return out;
}

namespace {

constexpr std::string_view kWorker = "tarnquiver-workbook-read";
// A workbook's read is bounded in its bytes and cells; this deadline is for a reader that loops.
constexpr auto kWorkerDeadline = std::chrono::seconds(300);

Result<std::filesystem::path> worker_program() {
  // Only the one beside the running executable: a path fixed at build time may hold anything on
  // the machine the application is installed on.
  if (auto program = bin::sibling_program(kWorker, std::nullopt)) return *program;
  return fail(fmt::format("The dropped workbook could not be opened: {} is missing beside the application", kWorker));
}

}  // namespace

std::string_view workbook_format_name(std::optional<spreadsheet::Format> format) {
  if (!format) return "any";
  switch (*format) {
    case spreadsheet::Format::Xls: return "xls";
    case spreadsheet::Format::Xlsx: return "xlsx";
    case spreadsheet::Format::Xlsb: return "xlsb";
    case spreadsheet::Format::Ods: return "ods";
  }
  return "any";
}

bool workbook_format_named(std::string_view name, std::optional<spreadsheet::Format>& format) {
  using spreadsheet::Format;
  format.reset();
  if (name == "any") return true;
  for (Format f : {Format::Xls, Format::Xlsx, Format::Xlsb, Format::Ods}) {
    if (workbook_format_name(f) == name) {
      format = f;
      return true;
    }
  }
  return false;
}

Result<ParsedDataset> parse_workbook_dataset(std::string_view bytes, std::string_view extension,
                                             std::optional<spreadsheet::Format> format,
                                             const std::function<void()>& taken) {
  auto program = TQ_TRY(worker_program());
  // The machine's figure, read once for both sides of the read: the worker may hold half of it,
  // and its answer, held here, the other half.
  const std::uint64_t available = memory_available();
  process::Command cmd(program.string());
  cmd.arg(std::string(extension)).arg(std::string(workbook_format_name(format))).arg(std::to_string(::getpid()));
  cmd.arg("table").arg(std::to_string(available));
  process::RunOptions options;
  options.timeout = kWorkerDeadline;
  options.stdin_view = bytes;
  options.on_input_done = taken;
  options.kill_grace = std::chrono::milliseconds(0);
  options.pipe_linger = std::chrono::milliseconds(100);
  // The answer is read into the table as it arrives: it is never held beside it.
  WorkbookTableDecoder answer(extension, reading_limits(available).max_held_bytes);
  options.on_out = [&answer](std::string_view piece) { answer.feed(piece); };
  auto run = process::run(std::move(cmd), options);
  if (!run) return fail(fmt::format("The dropped workbook could not be opened: its reader could not start: {}", run.error()));
  const auto& status = run->status;
  using Kind = process::ExitStatus::Kind;
  if (run->timed_out || (status.kind == Kind::signaled && status.code == SIGXCPU)) {
    return fail(fmt::format("The dropped workbook could not be opened: reading it took longer than {} seconds",
                            kWorkerDeadline.count()));
  }
  // The reader's words are its first line, as the tool takes them too.
  if (const std::string_view said = std::string_view(run->err).substr(0, run->err.find('\n'));
      status.kind == Kind::exited && status.code == 1 && !said.empty()) {
    return fail(text::from_utf8_lossy(said));
  }
  if (!status.success() || answer.truncated()) {
    return fail(fmt::format("The dropped workbook could not be opened: its reader ended with {}; the file may be damaged",
                            status.describe()));
  }
  return answer.finish();
}

}  // namespace tq::remote_training
