// The worker's answer for a dropped workbook's table, in both forms: packed for the application
// (and read back there as it arrives), and as JSON lines for the bundled tool, which takes a text
// many cells hold once and a row the sheet repeats once, and whose hold is counted before anything
// is written.

#include "training/dataset_parse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/text.h"

namespace tq::remote_training {

namespace {

constexpr std::string_view kTableMagic = "tq-workbook-table 5\n";

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// A shown text's bytes, at most: a date and time, or a percent of the largest double in plain
// digits with the most decimal places a format has.
constexpr std::size_t kMaxShownBytes = 400;
// Its head: the counts, the field names, each at most kMaxWorkbookHeader characters, and the
// shown texts of the first rows.
constexpr std::size_t kMaxAnswerHead = kTableMagic.size() + 7 * 8 + kMaxColumns * (8 + 4 * kMaxWorkbookHeader) +
                                       ParsedDataset::kShownRows * kMaxColumns * (3 * 8 + kMaxShownBytes);
constexpr std::string_view kDamagedAnswer = "The dropped workbook could not be opened: its reader answered with a damaged table";

// What a text costs the tool as a string of its own: a byte a character while every character is
// one byte, else two a character (the engine's two strings), which the UTF-8 bytes bound.
std::uint64_t tool_text_cost(std::string_view text) {
  const bool wide = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return (wide ? 2 : 1) * static_cast<std::uint64_t>(text.size()) + 32;
}

// Pieces gathered into writes of about 64 KiB, so that many short texts are not a write each; a
// long piece goes straight through, never copied.
class Gathered {
 public:
  explicit Gathered(const std::function<void(std::string_view)>& write) : write_(write) { buffer_.reserve(kWrite); }
  void put(std::string_view piece) {
    if (piece.size() >= kWrite) {
      flush();
      write_(piece);
      return;
    }
    buffer_ += piece;
    if (buffer_.size() >= kWrite) flush();
  }
  // To append to in place; `ready()` after.
  std::string& buffer() { return buffer_; }
  void ready() {
    if (buffer_.size() >= kWrite) flush();
  }
  void flush() {
    if (buffer_.empty()) return;
    write_(buffer_);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kWrite = 64u << 10;
  const std::function<void(std::string_view)>& write_;
  std::string buffer_;
};

}  // namespace

namespace {

// What is written before its pages are handed back.
constexpr std::size_t kLetGoPiece = 1u << 20;

// Hands back to the system the whole pages inside `bytes`, which were just written and are never
// read again: a page that holds anything else is kept.
void let_go_of(std::string_view bytes) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t last = (start + bytes.size()) & ~(page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

void encode_workbook_table(const ParsedDataset& table, const std::function<void(std::string_view)>& write, bool let_go) {
  const PackedTable& packed = table.packed;
  std::uint64_t stored_bytes = 0;
  for (std::string_view text : packed.stored) stored_bytes += PackedTable::text_size_for(text.size());
  Gathered out(write);
  std::string& head = out.buffer();
  head += kTableMagic;
  put_u64(head, table.table_rows);
  put_u64(head, table.field_names.size());
  for (const std::string& name : table.field_names) {
    put_u64(head, name.size());
    head += name;
  }
  put_u64(head, table.shown.size());
  for (const auto& cell : table.shown) {
    put_u64(head, cell.row);
    put_u64(head, cell.col);
    put_u64(head, cell.text.size());
    head += cell.text;
  }
  put_u64(head, packed.stored.size());
  put_u64(head, stored_bytes);
  put_u64(head, packed.row_starts.size());
  put_u64(head, packed.bytes.size());
  // Each stored text as a text cell: its head, then its bytes from where they are kept.
  for (std::string_view text : packed.stored) {
    PackedTable::put_text_head(out.buffer(), text.size());
    out.put(text);
    if (let_go && text.size() >= kLetGoPiece) {
      out.flush();
      let_go_of(text);
    }
  }
  if (!let_go) {
    out.put(packed.bytes);
  } else {
    const std::string_view rows(packed.bytes);
    for (std::size_t at = 0; at < rows.size(); at += kLetGoPiece) {
      const std::string_view piece = rows.substr(at, kLetGoPiece);
      out.put(piece);
      out.flush();
      let_go_of(piece);
    }
  }
  // The row index, four bytes a row.
  for (const std::uint32_t p : packed.row_of) {
    for (int i = 0; i < 4; ++i) out.buffer() += static_cast<char>(p >> (8 * i) & 0xFF);
    out.ready();
  }
  out.flush();
}

Status write_workbook_rows(const ParsedDataset& table, const spreadsheet::Limits& limits,
                           const std::function<void(std::string_view)>& write, bool let_go) {
  using Tag = PackedTable::Tag;
  const PackedTable& packed = table.packed;
  const std::size_t width = table.field_names.size();
  const std::size_t rows = table.table_rows;
  const std::uint64_t stored_count = packed.stored.size();
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  // A row that reads the same packed row as the row before it is said to repeat it, not written.
  const auto repeats = [&](std::size_t r) { return r > 0 && packed.row_of[r] == packed.row_of[r - 1]; };
  const auto is_text = [](const PackedTable::CellView& cell) { return cell.tag == Tag::Text || cell.tag == Tag::Shared; };

  // Who reads what, by written row: each packed row's readers and each stored text's cells, with
  // the first and last written row of each (a few bytes a row and a stored text beside the table).
  std::vector<std::uint32_t> reads(packed.row_starts.size(), 0), first_w(packed.row_starts.size(), kNone),
      last_w(packed.row_starts.size(), 0);
  std::vector<std::uint32_t> s_uses(stored_count, 0), s_first(stored_count, kNone), s_last(stored_count, 0);
  std::uint32_t written = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    if (repeats(r)) continue;
    const std::uint32_t p = packed.row_of[r];
    ++reads[p];
    if (first_w[p] == kNone) first_w[p] = written;
    last_w[p] = written;
    packed.each_view(r, [&](std::size_t, const PackedTable::CellView& cell) {
      if (cell.tag != Tag::Shared || cell.text.size() < kWorkbookTextOnceBytes) return;
      ++s_uses[cell.stored];
      if (s_first[cell.stored] == kNone) s_first[cell.stored] = written;
      s_last[cell.stored] = written;
    });
    ++written;
  }
  // A text crosses once, before its first row, when it is long enough to be worth it and several
  // written cells hold it, and always when it is long: no row's line holds a long text.
  const auto crosses = [&](std::size_t r, const PackedTable::CellView& cell) {
    if (!is_text(cell) || cell.text.size() < kWorkbookTextOnceBytes) return false;
    if (cell.text.size() >= kWorkbookRawTextBytes) return true;
    return cell.tag == Tag::Shared ? s_uses[cell.stored] >= 2 : reads[packed.row_of[r]] >= 2;
  };

  // What the tool holds at each written row: the texts that crossed once and wait for a later
  // cell, the row's line with the texts in it (its bytes, and its strings, which may take two
  // bytes a character), and a text arriving (its bytes gathered before they become a string).
  {
    std::vector<std::int64_t> live(written + 1, 0);
    std::vector<bool> counted(stored_count, false);
    std::uint64_t most = 0;
    std::int64_t waiting = 0;
    std::uint32_t w = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (repeats(r)) continue;
      const std::uint32_t p = packed.row_of[r];
      std::uint64_t line = 2, arriving = 0;
      packed.each_view(r, [&](std::size_t, const PackedTable::CellView& cell) {
        if (!crosses(r, cell)) {
          line += 8 + (is_text(cell) ? 3 * cell.text.size() : 24);
          return;
        }
        line += 24;
        const bool first = cell.tag == Tag::Shared ? !counted[cell.stored] : first_w[p] == w;
        if (!first) return;
        if (cell.tag == Tag::Shared) counted[cell.stored] = true;
        const std::uint32_t last = cell.tag == Tag::Shared ? s_last[cell.stored] : last_w[p];
        const auto cost = static_cast<std::int64_t>(tool_text_cost(cell.text));
        live[w] += cost;
        live[last + 1] -= cost;
        arriving = std::max<std::uint64_t>(arriving, cell.text.size());
      });
      waiting += live[w];
      most = std::max(most, static_cast<std::uint64_t>(std::max<std::int64_t>(waiting, 0)) + line + arriving);
      ++w;
    }
    if (most > limits.max_held_bytes) return fail(spreadsheet::HeldBytes(limits).refusal());
  }

  Gathered out(write);
  {
    json::Value head = json::Value::object();
    head["field_names"] = table.field_names;
    head["row_count"] = rows;
    out.buffer() += json::write(head);
    out.buffer() += '\n';
  }
  std::vector<bool> sent(stored_count, false);
  std::size_t done_rows = 0;
  std::uint64_t handed_back = 0;
  std::uint32_t w = 0;
  for (std::size_t r = 0; r < rows;) {
    const std::uint32_t p = packed.row_of[r];
    // The texts that cross before this row, then the row.
    packed.each_view(r, [&](std::size_t col, const PackedTable::CellView& cell) {
      if (!crosses(r, cell)) return;
      std::uint64_t key = 0, uses = 0;
      if (cell.tag == Tag::Shared) {
        if (sent[cell.stored]) return;
        sent[cell.stored] = true;
        key = cell.stored;
        uses = s_uses[cell.stored];
      } else {
        if (first_w[p] != w) return;
        key = stored_count + std::uint64_t{p} * width + col;
        uses = reads[p];
      }
      out.buffer() += fmt::format("{{\"stored\":{},\"bytes\":{},\"uses\":{}}}\n", key, cell.text.size(), uses);
      out.put(cell.text);
      out.buffer() += '\n';
    });
    std::string& line = out.buffer();
    line += '[';
    packed.each_view(r, [&](std::size_t col, const PackedTable::CellView& cell) {
      if (col > 0) line += ',';
      if (crosses(r, cell)) {
        const std::uint64_t key = cell.tag == Tag::Shared ? cell.stored : stored_count + std::uint64_t{p} * width + col;
        fmt::format_to(std::back_inserter(line), "{{\"stored\":{}}}", key);
        return;
      }
      switch (cell.tag) {
        case Tag::Null: line += "null"; break;
        case Tag::False: line += "false"; break;
        case Tag::True: line += "true"; break;
        case Tag::Text:
        case Tag::Shared: json::append_string(line, cell.text); break;
        case Tag::Int: line += std::to_string(PackedTable::decode(cell.bytes).get<std::int64_t>()); break;
        case Tag::Whole:
        case Tag::Float: line += json::format_f64(PackedTable::decode(cell.bytes).get<double>()); break;
      }
    });
    // Cells past a short packed row's end are null, as a JSON row of the table reads them.
    line += "]\n";
    if (let_go) {
      // A long text no later row names, then the packed row itself once no later row reads it.
      packed.each_view(r, [&](std::size_t, const PackedTable::CellView& cell) {
        if (cell.tag == Tag::Shared && cell.text.size() >= kLetGoPiece && s_last[cell.stored] == w) let_go_of(cell.text);
      });
      if (last_w[p] == w) {
        const std::uint64_t from = packed.row_starts[p];
        const std::uint64_t to = p + 1 < packed.row_starts.size() ? packed.row_starts[p + 1] : packed.bytes.size();
        if (to - from >= kLetGoPiece) let_go_of(std::string_view(packed.bytes).substr(from, to - from));
      }
      // Short packed rows go back together: every packed row before the first one a later row
      // still reads (most tables are read in the order they were packed).
      while (done_rows < packed.row_starts.size() && last_w[done_rows] <= w) ++done_rows;
      const std::uint64_t done_to = done_rows < packed.row_starts.size() ? packed.row_starts[done_rows] : packed.bytes.size();
      if (done_to - handed_back >= kLetGoPiece) {
        let_go_of(std::string_view(packed.bytes).substr(handed_back, done_to - handed_back));
        handed_back = done_to;
      }
    }
    ++w;
    std::size_t next = r + 1;
    while (next < rows && repeats(next)) ++next;
    if (next - r > 1) fmt::format_to(std::back_inserter(line), "{{\"repeat\":{}}}\n", next - r - 1);
    out.ready();
    r = next;
  }
  out.flush();
  return {};
}

WorkbookTableDecoder::WorkbookTableDecoder(std::string_view extension, std::uint64_t most)
    : most_(most), most_answer_(most > std::numeric_limits<std::uint64_t>::max() - kMaxAnswerHead ? most : most + kMaxAnswerHead),
      stored_bytes_(std::make_shared<std::string>()) {
  out_.source_format = std::string(extension);
  out_.artifact_kind = "dataset";
}

void WorkbookTableDecoder::feed(std::string_view piece) {
  if (truncated_ || piece.size() > most_answer_ - fed_) {
    truncated_ = true;
    return;
  }
  fed_ += piece.size();
  if (garbled_) return;
  if (!in_cells_) {
    const std::size_t take = std::min(piece.size(), kMaxAnswerHead + 8 - head_.size());
    head_.append(piece.substr(0, take));
    if (!header()) {
      garbled_ = garbled_ || head_.size() > kMaxAnswerHead;
      return;
    }
    // What followed the head, all of it from this piece, is the first of the stored texts.
    piece.remove_prefix(take - head_.size());
    std::string().swap(head_);
    in_cells_ = true;
  }
  std::string& shared = *stored_bytes_;
  if (shared.size() < shared_bytes_) {
    const std::size_t take = std::min<std::uint64_t>(piece.size(), shared_bytes_ - shared.size());
    shared.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (!stored()) {
      garbled_ = true;
      return;
    }
    if (piece.empty()) return;
  }
  std::string& bytes = out_.packed.bytes;
  if (bytes.size() < cells_bytes_) {
    const std::size_t take = std::min<std::uint64_t>(piece.size(), cells_bytes_ - bytes.size());
    bytes.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (!cells()) {
      garbled_ = true;
      return;
    }
    if (piece.empty()) return;
  }
  garbled_ = !index(piece);
}

// Reads the head when it is whole: true then, with what followed it left in `head_`.
bool WorkbookTableDecoder::header() {
  std::string_view in = head_;
  auto u64 = [&](std::uint64_t& v) {
    if (in.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
    in.remove_prefix(8);
    return true;
  };
  if (in.size() < kTableMagic.size()) return false;
  if (!in.starts_with(kTableMagic)) {
    garbled_ = true;
    return false;
  }
  in.remove_prefix(kTableMagic.size());
  std::uint64_t width = 0;
  if (!u64(rows_) || !u64(width)) return false;
  // A sheet whose first row is no header gives one data row more than one with a header.
  if (rows_ == 0 || rows_ > kMaxDataRows + 1 || width == 0 || width > kMaxColumns) {
    garbled_ = true;
    return false;
  }
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < width; ++i) {
    std::uint64_t n = 0;
    if (!u64(n)) return false;
    if (n > 4 * kMaxWorkbookHeader) {
      garbled_ = true;
      return false;
    }
    if (in.size() < n) return false;
    names.emplace_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  std::uint64_t shown_count = 0;
  if (!u64(shown_count)) return false;
  if (shown_count > ParsedDataset::kShownRows * width) {
    garbled_ = true;
    return false;
  }
  std::vector<ParsedDataset::ShownCell> shown;
  for (std::uint64_t i = 0; i < shown_count; ++i) {
    std::uint64_t row = 0, col = 0, n = 0;
    if (!u64(row) || !u64(col) || !u64(n)) return false;
    if (row >= ParsedDataset::kShownRows || row >= rows_ || col >= width || n > kMaxShownBytes ||
        (in.size() >= n && !text::is_valid_utf8(in.substr(0, n)))) {
      garbled_ = true;
      return false;
    }
    if (in.size() < n) return false;
    shown.push_back({static_cast<std::size_t>(row), static_cast<std::size_t>(col), std::string(in.substr(0, n))});
    in.remove_prefix(n);
  }
  if (!u64(shared_count_) || !u64(shared_bytes_) || !u64(packed_rows_) || !u64(cells_bytes_)) return false;
  // Every cell takes at least one byte, every stored text two; each row reads one packed row, and
  // no packed row goes unread. What the table will hold is checked before anything is reserved.
  const bool counts = packed_rows_ >= 1 && packed_rows_ <= rows_ && cells_bytes_ >= packed_rows_ * width &&
                      shared_count_ <= shared_bytes_ / 2 && (shared_count_ == 0) == (shared_bytes_ == 0);
  if (!counts || cells_bytes_ > most_ || shared_bytes_ > most_ ||
      cells_bytes_ + shared_bytes_ + 8 * packed_rows_ + 16 * shared_count_ + 4 * rows_ > most_) {
    garbled_ = true;
    return false;
  }
  out_.field_names = std::move(names);
  out_.shown = std::move(shown);
  out_.packed.width = width;
  // Reserved exactly: the stored texts' views point into these bytes, which never move.
  stored_bytes_->reserve(shared_bytes_);
  out_.packed.stored.reserve(shared_count_);
  out_.packed.bytes.reserve(cells_bytes_);
  out_.packed.row_starts.reserve(packed_rows_);
  out_.packed.row_of.reserve(rows_);
  head_.erase(0, head_.size() - in.size());
  return true;
}

// Checks the stored texts that arrived whole since the last call, as cells() does the cells: each
// is a text; when all have come, there are as many as the head said.
bool WorkbookTableDecoder::stored() {
  PackedTable& packed = out_.packed;
  const std::string_view bytes = *stored_bytes_;
  while (shared_checked_ < bytes.size()) {
    const std::string_view rest = bytes.substr(shared_checked_);
    if (static_cast<PackedTable::Tag>(rest[0]) != PackedTable::Tag::Text) return false;
    const std::size_t size = PackedTable::cell_size(rest);
    if (size == PackedTable::kMalformed || (size != PackedTable::kShort && size > shared_bytes_ - shared_checked_)) {
      return false;
    }
    if (size == PackedTable::kShort || size > rest.size()) return true;
    if (packed.stored.size() == shared_count_) return false;
    const std::uint64_t length = PackedTable::text_size(rest);
    packed.stored.push_back(rest.substr(size - length, length));
    shared_checked_ += size;
  }
  if (bytes.size() < shared_bytes_) return true;
  return shared_checked_ == shared_bytes_ && packed.stored.size() == shared_count_;
}

// Checks the cells that arrived whole since the last call; a long text is waited for, its head
// read again each time, its bytes once. A stored text is named only when it has come.
bool WorkbookTableDecoder::cells() {
  PackedTable& packed = out_.packed;
  const std::string_view bytes = packed.bytes;
  while (checked_ < bytes.size()) {
    const std::size_t size = PackedTable::cell_size(bytes.substr(checked_));
    if (size == PackedTable::kMalformed || (size != PackedTable::kShort && size > cells_bytes_ - checked_)) return false;
    // A cell whose size or bytes run past what has come waits for more, unless all has come.
    if (size == PackedTable::kShort || size > bytes.size() - checked_) return bytes.size() < cells_bytes_;
    if (cells_seen_ == packed_rows_ * packed.width) return false;
    const std::string_view cell = bytes.substr(checked_, size);
    if (auto index = PackedTable::shared_index(cell); index && *index >= packed.stored.size()) return false;
    if (cells_seen_ % packed.width == 0) packed.row_starts.push_back(checked_);
    ++cells_seen_;
    checked_ += size;
  }
  return checked_ < cells_bytes_ || cells_seen_ == packed_rows_ * packed.width;
}

// The row index: four bytes a row, each naming a packed row that was read whole.
bool WorkbookTableDecoder::index(std::string_view piece) {
  PackedTable& packed = out_.packed;
  // Only after every cell was read: a row is looked up among the packed rows read, not the ones
  // the head announced.
  if (checked_ != cells_bytes_ || cells_seen_ != packed_rows_ * packed.width) return false;
  for (char byte : piece) {
    if (packed.row_of.size() == rows_) return false;
    index_carry_ |= std::uint32_t{static_cast<unsigned char>(byte)} << (8 * index_bytes_);
    if (++index_bytes_ < 4) continue;
    if (index_carry_ >= packed.row_starts.size()) return false;
    packed.row_of.push_back(index_carry_);
    index_carry_ = 0;
    index_bytes_ = 0;
  }
  return true;
}

Result<ParsedDataset> WorkbookTableDecoder::finish() {
  if (garbled_ || !in_cells_ || shared_checked_ != shared_bytes_ || checked_ != cells_bytes_ ||
      cells_seen_ != packed_rows_ * out_.packed.width || out_.packed.row_of.size() != rows_ || index_bytes_ != 0) {
    return fail(std::string(kDamagedAnswer));
  }
  out_.packed.stored_owner = std::move(stored_bytes_);
  out_.table_rows = rows_;
  return std::move(out_);
}

Result<ParsedDataset> decode_workbook_table(std::string_view bytes, std::string_view extension, std::uint64_t most) {
  WorkbookTableDecoder decoder(extension, most);
  decoder.feed(bytes);
  if (decoder.truncated()) return fail(std::string(kDamagedAnswer));
  return decoder.finish();
}

}  // namespace tq::remote_training
