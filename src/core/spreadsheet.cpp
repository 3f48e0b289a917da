/*
 * Picks the reader for a workbook's format and holds what the readers share: building cells,
 * recognising date formats, resolving cell references and part paths, and enforcing size limits. A
 * Workbook forwards each read to its Impl, which returns a whole Range or feeds a CellSink. Limits
 * act at two stages: ValueMeter and measure_records check raw bytes as a part arrives, and
 * ExpansionBudget charges cells before they are placed. Their size refusals end in fixed phrases,
 * which is how is_size_refusal tells them from other failures.
 */
#include "core/spreadsheet.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet {

namespace {
// The end of every refusal of one value for its size, so that the refusal can be told apart.
constexpr std::string_view kValueLimit = ", the most one workbook value may hold";
// The same kind of marker for a whole sheet: is_size_refusal searches for this exact text, so a
// refusal worded without it would pass for an ordinary failure.
constexpr std::string_view kExpansionLimit = ", the most one sheet may expand into";
}  // namespace

// The constructor, moves and destructor are defined here because destroying a unique_ptr<Impl>
// needs the complete Impl, which comes from spreadsheet_formats.h. A moved-from Workbook holds no
// Impl: only assign to it or destroy it.
Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Result<Workbook> Workbook::open(Format format, std::string_view bytes, const Limits& limits) {
  detail::ImplPtr impl;
  switch (format) {
    case Format::Xls: impl = TQ_TRY(detail::open_xls(bytes, limits)); break;
    case Format::Xlsx: impl = TQ_TRY(detail::open_xlsx(bytes, limits)); break;
    case Format::Xlsb: impl = TQ_TRY(detail::open_xlsb(bytes, limits)); break;
    case Format::Ods: impl = TQ_TRY(detail::open_ods(bytes, limits)); break;
  }
  // A copy kept with the reader, still there for read_sheet once the caller's object is gone.
  impl->limits = limits;
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }

// The index is checked against names here, so both read paths hand the Impl only an index that has
// a name.
Result<Range> Workbook::read_sheet(std::size_t index) {
  if (index >= impl_->names.size()) return fail(fmt::format("sheet {} does not exist", index));
  return impl_->read_sheet(index);
}

Result<Range> Workbook::read_sheet(std::size_t index, CellSink& sink) {
  if (index >= impl_->names.size()) return fail(fmt::format("sheet {} does not exist", index));
  return impl_->read_sheet_into(index, sink);
}

// The fallback for readers that cannot stream: the whole grid is in memory before the sink sees a
// cell. The sink gets size() once, then put() row by row for the cells that are not Empty. The
// returned Range carries the dimensions but no cells.
Result<Range> Workbook::Impl::read_sheet_into(std::size_t index, CellSink& sink) {
  Range range = TQ_TRY(read_sheet(index));
  Range measured;
  measured.rows = range.rows;
  measured.cols = range.cols;
  // An empty or over-limit sheet never reaches the sink; the caller learns its dimensions from the
  // result alone.
  if (!range.filled()) return measured;
  sink.size(range.rows, range.cols);
  for (std::uint64_t r = 0; r < range.rows; ++r) {
    for (std::uint64_t c = 0; c < range.cols; ++c) {
      Cell& cell = range.cells[r * range.cols + c];
      if (cell.kind != Cell::Kind::Empty) sink.put(r, c, std::move(cell));
    }
  }
  return measured;
}

// Works on the message text, so it still recognises a refusal that a caller has wrapped in a
// longer message.
bool is_size_refusal(std::string_view error) {
  return error.find(kValueLimit) != std::string_view::npos || error.find(kExpansionLimit) != std::string_view::npos ||
         zip::is_cap_refusal(error);
}

// Never uses an exponent for a finite value: 1e21 gives "1000000000000000000000" and 3.0 gives
// "3".
std::string plain_number(double value) {
  // Fixed notation of the shortest round-trip digits: at most 309 integer digits, or 17
  // significant digits after up to 324 zeros.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::string display_text(const Cell& cell) {
  switch (cell.kind) {
    case Cell::Kind::Empty: return {};
    case Cell::Kind::Int: return std::to_string(cell.integer);
    case Cell::Kind::Float:
    // A date serial is shown as its bare number; no calendar conversion happens here.
    case Cell::Kind::DateSerial: return plain_number(cell.number);
    case Cell::Kind::Bool: return cell.boolean ? "true" : "false";
    case Cell::Kind::Text:
    case Cell::Kind::DateText:
    case Cell::Kind::Error: return std::string(text_of(cell));
  }
  return {};
}

namespace detail {

// Charges text by its byte length but at least 8, and other kinds a flat 8, so many tiny cells
// still add up. With a limit of 100 and 40 spent, a 20-byte text leaves room for 60 / 20 = 3
// copies; a fourth is refused and nothing is charged.
Status ExpansionBudget::spend(const Cell& cell, std::uint64_t copies) {
  const bool text = cell.kind == Cell::Kind::Text || cell.kind == Cell::Kind::DateText || cell.kind == Cell::Kind::Error;
  const std::uint64_t each = text ? std::max<std::uint64_t>(text_of(cell).size(), 8) : 8;
  const std::uint64_t left = limits_.max_expanded_bytes - std::min(spent_, limits_.max_expanded_bytes);
  // Dividing what is left, rather than multiplying each by copies, keeps a huge repeat count from
  // overflowing past the check.
  if (copies > left / each) {
    // A value placed in many cells counts in each.
    return fail(fmt::format("the sheet's cells expand into more than {} bytes{}", limits_.max_expanded_bytes,
                            kExpansionLimit));
  }
  spent_ += each * copies;
  return {};
}

bool is_builtin_date_format(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

// For example, "[h]:mm" and "[$-409]d" are dates, while "[Red]0.00" and "0;d" are not.
bool is_date_format_code(std::string_view code) {
  // Only the first section (positive numbers) decides; quoted text, escaped characters and
  // bracketed colours or conditions are not format letters, but [h], [mm] and [ss] are.
  bool in_quotes = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (in_quotes) {
      if (c == '"') in_quotes = false;
      continue;
    }
    switch (c) {
      case '"': in_quotes = true; break;
      case ';': return false;
      case '\\':
      case '_':
      // Skips the character after the marker too, so the d in "\d" is not taken for a day.
      case '*': ++i; break;
      case '[': {
        std::size_t close = code.find(']', i);
        if (close == std::string_view::npos) return false;
        std::string_view inside = code.substr(i + 1, close - i - 1);
        bool elapsed = !inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos;
        if (elapsed) return true;
        // Lands on the ']' and the loop's ++i steps past it, so letters in a colour such as [Red]
        // are not seen.
        i = close;
        break;
      }
      default:
        switch (std::tolower(static_cast<unsigned char>(c))) {
          case 'd':
          case 'm':
          case 'y':
          case 'h':
          case 's': return true;
        }
    }
  }
  return false;
}

// Empty text yields an Empty cell, not a Text one. Invalid UTF-8 is repaired, so Text cells made
// here hold valid UTF-8.
Cell text_cell(std::string text) {
  Cell cell;
  if (text.empty()) return cell;
  cell.kind = Cell::Kind::Text;
  cell.text = text::is_valid_utf8(text) ? std::move(text) : text::from_utf8_lossy(text);
  return cell;
}

Cell error_cell(std::string_view text) {
  Cell cell;
  cell.kind = Cell::Kind::Error;
  cell.text = text == "#GETTING_DATA" ? std::string("#DATA!") : text::from_utf8_lossy(text);
  return cell;
}

// Letters are read as base 26 with A = 1, then shifted to 0-based: "AB12" gives 1 * 26 + 2 - 1 =
// column 27 and row 11. Dollar signs are refused.
Result<CellRef> parse_cell_ref(std::string_view ref) {
  CellRef out;
  std::size_t i = 0;
  std::uint64_t col = 0;
  // Seven letters already pass any real sheet; more could overflow.
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i) {
    if (i >= 7) return fail(fmt::format("bad cell reference {}", text::debug_quote(ref)));
    col = col * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
  }
  if (i == 0) return fail(fmt::format("bad cell reference {}", text::debug_quote(ref)));
  out.col = col - 1;
  if (i == ref.size()) return out;
  std::uint64_t row = 0;
  auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  // Refuses trailing characters ("A1B") and row 0, which would wrap to a huge number in the
  // subtraction below.
  if (ec != std::errc() || end != ref.data() + ref.size() || row == 0) {
    return fail(fmt::format("bad cell reference {}", text::debug_quote(ref)));
  }
  out.row = row - 1;
  out.has_row = true;
  return out;
}

// "xl/worksheets" with "../media/a.png" gives "xl/media/a.png". A target starting with '/' ignores
// the base folder, and a ".." with nothing left to remove is dropped, so the result never starts
// with "..".
std::string resolve_part(std::string_view base_folder, std::string_view target) {
  std::vector<std::string> parts;
  auto push = [&](std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      std::string_view piece = path.substr(start, slash - start);
      if (piece == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!piece.empty() && piece != ".") {
        parts.emplace_back(piece);
      }
      start = slash + 1;
    }
  };
  if (!target.starts_with('/')) push(base_folder);
  push(target);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string value_too_large(std::string_view what, std::string_view part, const Limits& limits) {
  return fmt::format("{} in {} holds more than {} bytes{}", what, part, limits.max_value_bytes, kValueLimit);
}

// Alternates between text and tags, keeping its state in members because a chunk may end anywhere,
// even inside a name or a quoted attribute. Chunks must therefore come in order, with one meter
// per part.
Status ValueMeter::feed(std::string_view chunk) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (!in_tag_) {
      const void* lt = std::memchr(chunk.data() + i, '<', chunk.size() - i);
      const std::size_t at =
          lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - chunk.data()) : chunk.size();
      offset_ += at - i;
      // A value counts its text, not the markup around or inside it.
      if (!value_.empty()) value_bytes_ += at - i;
      i = at;
      if (!lt) break;
      in_tag_ = true;
      quote_ = 0;
      last_ = 0;
      tag_start_ = offset_;
      head_.clear();
    }
    // Inside a tag: up to its '>', past any in a quoted attribute (comments, CDATA and
    // declarations have no attributes: their quotes are text).
    for (; i < chunk.size(); ++i, ++offset_) {
      const char c = chunk[i];
      // The first 64 bytes are enough for the name; the length of a long tag is tracked by
      // offset_, not by storing it.
      if (head_.size() < 64) head_ += c;
      if (quote_) {
        if (c == quote_) quote_ = 0;
      } else if ((c == '"' || c == '\'') && head_.size() > 1 && head_[1] != '!') {
        quote_ = c;
      } else if (c == '>' && head_.size() > 1) {
        break;
      }
      last_ = c;
    }
    if (i == chunk.size()) break;
    ++i;
    // Counts the '>' before tag_end runs, so its length check covers the whole tag: "<c>" is 3
    // bytes.
    ++offset_;
    in_tag_ = false;
    TQ_CHECK(tag_end());
  }
  // Checks what is still open at the chunk's end, so a tag or value that never closes fails in the
  // chunk that takes it past the limit.
  if (in_tag_ && offset_ - tag_start_ > limits_.max_value_bytes) {
    return fail(value_too_large("a tag", part_, limits_));
  }
  if (!value_.empty() && value_bytes_ > limits_.max_value_bytes) {
    return fail(value_too_large(value_ == "si" ? "a shared string" : "a cell", part_, limits_));
  }
  return {};
}

// Opens or closes the value being measured. While one is open, other tags leave it alone: an "is"
// inside a "c" adds its text to the cell's count instead of starting its own.
Status ValueMeter::tag_end() {
  if (offset_ - tag_start_ > limits_.max_value_bytes) return fail(value_too_large("a tag", part_, limits_));
  const bool closing = head_.size() > 1 && head_[1] == '/';
  const std::size_t from = closing ? 2 : 1;
  std::size_t end = from;
  while (end < head_.size() && !std::strchr(" \t\r\n/>", head_[end])) ++end;
  std::string_view name = std::string_view(head_).substr(from, end - from);
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (value_.empty()) {
    const bool value = name == "c" || name == "si" || name == "is" || name == "table-cell" ||
                       name == "covered-table-cell";
    // A self-closing tag such as <c r="A1"/> has '/' just before '>' and holds no text, so it must
    // not open a value that nothing would close.
    if (!closing && last_ != '/' && value) {
      value_ = name;
      value_bytes_ = 0;
    }
  } else if (closing && name == value_) {
    // Needed besides the check in feed: a value that opens and closes within one chunk is cleared
    // before that one runs.
    if (value_bytes_ > limits_.max_value_bytes) {
      return fail(value_too_large(value_ == "si" ? "a shared string" : "a cell", part_, limits_));
    }
    value_.clear();
  }
  return {};
}

Status measure_records(zip::Archive& archive, std::size_t member, std::string_view part, bool strings,
                       const Limits& limits) {
  // Declared outside the callback because a record's type, size or data may be split between
  // chunks.
  int state = 0;  // 0: in a type, 1: in a size, 2: in the data
  std::uint64_t value = 0, skip = 0, type = 0;
  int shift = 0, count = 0;
  return archive.read_to(member, [&](std::string_view chunk) -> Status {
    std::size_t at = 0;
    while (at < chunk.size()) {
      if (state == 2) {
        const std::uint64_t n = std::min<std::uint64_t>(skip, chunk.size() - at);
        at += n;
        skip -= n;
        if (skip == 0) state = 0;
        continue;
      }
      const auto b = static_cast<unsigned char>(chunk[at++]);
      // Seven bits a byte, lowest first, the top bit meaning that more follow: 0x93 0x01 is 19 +
      // (1 << 7) = 147.
      value |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      shift += 7;
      ++count;
      if (b & 0x80) {
        // A type takes at most 2 bytes and a size at most 4, which also bounds the shift; a
        // further continuation bit means damage.
        if (count == (state == 0 ? 2 : 4)) return fail(fmt::format("{} holds a damaged record", part));
        continue;
      }
      if (state == 0) type = value;
      if (state == 1) {
        // The declared size alone decides, before any of the record's data is passed over.
        if (value > limits.max_value_bytes) {
          // Cell records are types 1 to 18 and 62 (a rich string).
          const bool cell = (type >= 1 && type <= 18) || type == 62;
          return fail(value_too_large(strings ? "a shared string" : cell ? "a cell" : "a record", part, limits));
        }
        skip = value;
      }
      // A record of size 0 has no data, so the next byte already starts another type.
      state = state == 0 ? 1 : skip > 0 ? 2 : 0;
      value = 0;
      shift = 0;
      count = 0;
    }
    return {};
  });
}

}  // namespace detail
}  // namespace tq::spreadsheet
