#include "workbook/spreadsheet.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "workbook/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet {

namespace {
// The end of every refusal of one value for its size, so that the refusal can be told apart.
constexpr std::string_view kValueLimit = ", the most one workbook value may hold";
constexpr std::string_view kHeldLimit = "reading the sheet would hold more than ";
// What a user can change when a sheet is refused for what it holds or expands into.
constexpr std::string_view kSizeAdvice = "; split the sheet into smaller files, or shorten its longest texts";
}  // namespace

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
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }

std::shared_ptr<const void> Workbook::shared_texts() const { return impl_->shared; }

Result<Range> Workbook::read_sheet(std::size_t index) {
  detail::RangeSink sink;
  Range measured = TQ_TRY(read_sheet(index, sink));
  if (sink.range.rows != measured.rows || sink.range.cols != measured.cols) return measured;
  return std::move(sink.range);
}

Result<Range> Workbook::read_sheet(std::size_t index, CellSink& sink) {
  if (index >= impl_->names.size()) return fail(fmt::format("sheet {} does not exist", index));
  HeldBytes held(impl_->limits);
  TQ_CHECK(held.take(impl_->kept.held()));
  return impl_->read_sheet_into(index, sink, held);
}

Status HeldBytes::take(std::uint64_t bytes) {
  if (bytes > most_ - std::min(held_, most_)) return fail(refusal());
  held_ += bytes;
  return {};
}

std::string HeldBytes::refusal() const {
  constexpr std::uint64_t mib = 1 << 20;
  if (memory_available_ == 0) return fmt::format("{}{} bytes of memory, the most it was given{}", kHeldLimit, most_, kSizeAdvice);
  return fmt::format("{}{} MiB of memory, half of the {} MiB this machine has available{}", kHeldLimit, most_ / mib,
                     memory_available_ / mib, kSizeAdvice);
}

bool is_size_refusal(std::string_view error) {
  return error.find(kValueLimit) != std::string_view::npos || error.find(kHeldLimit) != std::string_view::npos ||
         zip::is_cap_refusal(error);
}

std::string damage_detail(std::string_view error) {
  // The archive library's words name its own state ("Not a zip archive", "Zlib error: data
  // error"), not what a person can do about the file: they are said here in ours.
  constexpr std::string_view kNoArchive = "cannot open zip archive: ";
  constexpr std::string_view kEntry = "cannot read zip entry ";
  constexpr std::string_view kMember = "cannot read zip member ";
  constexpr std::string_view kZipMember = "zip member ";
  if (error.starts_with(kNoArchive)) return "it is not a zip package, or one cut short";
  if (error.starts_with(kEntry)) return "its list of parts cannot be read";
  // A member's name is quoted and followed by what is wrong with it.
  const auto quoted = [&](std::string_view rest) -> std::optional<std::pair<std::string_view, std::string_view>> {
    if (!rest.starts_with('"')) return std::nullopt;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (rest[i] == '\\') {
        ++i;
      } else if (rest[i] == '"') {
        return std::pair(rest.substr(0, i + 1), rest.substr(i + 1));
      }
    }
    return std::nullopt;
  };
  if (error.starts_with(kMember)) {
    if (auto part = quoted(error.substr(kMember.size()))) {
      return fmt::format("its part {} cannot be read: its compressed data is damaged", part->first);
    }
  }
  if (error.starts_with(kZipMember)) {
    if (auto part = quoted(error.substr(kZipMember.size()))) {
      const std::string_view what = part->second;
      if (what == " is larger than its declared size") return fmt::format("its part {} holds more than the package says", part->first);
      if (what == " is shorter than its declared size") return fmt::format("its part {} is cut short", part->first);
      if (what == " is encrypted") return fmt::format("its part {} is encrypted", part->first);
      if (what == " uses an unsupported compression method") {
        return fmt::format("its part {} is compressed in a way workbook writers do not use", part->first);
      }
    }
  }
  return std::string(error);
}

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
    case Cell::Kind::DateSerial: return plain_number(cell.number);
    case Cell::Kind::Bool: return cell.boolean ? "true" : "false";
    case Cell::Kind::Text:
    case Cell::Kind::DateText:
    case Cell::Kind::Error: return std::string(text_of(cell));
  }
  return {};
}

std::string shown_text(const Cell& cell) {
  const bool number = cell.kind == Cell::Kind::Int || cell.kind == Cell::Kind::Float || cell.kind == Cell::Kind::DateSerial;
  if (!number || cell.shown == Shown::plain) return display_text(cell);
  const double value = cell.kind == Cell::Kind::Int ? static_cast<double>(cell.integer) : cell.number;
  if (!std::isfinite(value)) return display_text(cell);
  if (cell.shown == Shown::percent) {
    if (!std::isfinite(value * 100)) return display_text(cell);
    if (cell.decimals == kShortestDecimals) return plain_number(value * 100) + "%";
    return fmt::format("{:.{}f}%", value * 100, cell.decimals);
  }
  // Days up to 9999-12-31; the time of day to the second.
  if (value < 0 || value >= 2958466) return display_text(cell);
  auto day = static_cast<std::int64_t>(std::floor(value));
  auto seconds = static_cast<std::int64_t>(std::llround((value - static_cast<double>(day)) * 86400));
  if (seconds == 86400) {
    ++day;
    seconds = 0;
  }
  std::string date;
  if (day == 0) {
    date = "1900-01-00";
  } else if (day == 60) {
    date = "1900-02-29";
  } else {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{year{1899} / December / 30} + days{day < 60 ? day + 1 : day}};
    date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
  }
  std::string clock = fmt::format("{:02}:{:02}", seconds / 3600, seconds / 60 % 60);
  if (cell.decimals == 1) clock += fmt::format(":{:02}", seconds % 60);
  switch (cell.shown) {
    case Shown::date: return date;
    case Shown::time: return clock;
    case Shown::date_time: return date + " " + clock;
    default: return display_text(cell);
  }
}

namespace detail {

Status SharedTexts::add(std::string_view text, HeldBytes& kept) {
  // A view, and about a pointer in the views' table for each block of 32 views, the table doubling
  // as it grows and the old one held while it copies.
  TQ_CHECK(kept.take(sizeof(std::string_view) + 1));
  if (text.empty()) {
    views_.emplace_back();
    return {};
  }
  if (text.size() > left_) {
    // A long text takes a block of its own size; the rest of the block it would leave is kept.
    const std::size_t size = text.size() > kBlock / 4 ? text.size() : kBlock;
    TQ_CHECK(kept.take(size + 2 * sizeof(void*)));
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    if (size == kBlock || left_ == 0) {
      free_ = blocks_.back().get();
      left_ = size;
    } else {
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      views_.emplace_back(blocks_.back().get(), text.size());
      return {};
    }
  }
  std::memcpy(free_, text.data(), text.size());
  views_.emplace_back(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return {};
}

Status RangeSink::size(std::uint64_t rows, std::uint64_t cols, HeldBytes& held) {
  held.give_back(taken);
  taken = 0;
  range = Range();
  TQ_CHECK(held.take(rows * cols * sizeof(Cell)));
  taken = rows * cols * sizeof(Cell);
  range.rows = rows;
  range.cols = cols;
  range.cells.resize(rows * cols);
  return {};
}

Status RangeSink::put(std::uint64_t row, std::uint64_t col, Cell&& cell, HeldBytes& held) {
  if (row >= range.rows || col >= range.cols) return {};
  // A range's cells hold their own text: it may outlive the workbook.
  if (cell.shared) {
    cell.text = std::string(*cell.shared);
    cell.shared = nullptr;
  }
  Cell& at = range.cells[row * range.cols + col];
  // The cell's own string is in its size already; its text's heap block is not.
  const std::uint64_t before = held_size(at.text) - sizeof(std::string), after = held_size(cell.text) - sizeof(std::string);
  TQ_CHECK(held.take(after));
  held.give_back(before);
  taken += after;
  taken -= std::min(taken, before);
  at = std::move(cell);
  return {};
}

Status RangeSink::repeat_row(std::uint64_t row, std::uint64_t times, HeldBytes& held) {
  for (std::uint64_t r = row + 1; r <= row + times && r < range.rows; ++r) {
    for (std::uint64_t c = 0; c < range.cols; ++c) {
      Cell copy = range.cells[row * range.cols + c];
      if (copy.kind != Cell::Kind::Empty) TQ_CHECK(put(r, c, std::move(copy), held));
    }
  }
  return {};
}

void NumberFormats::add(std::uint32_t id, std::string_view code) {
  if (id > kMaxId) return;
  if (custom_.size() <= id) custom_.resize(id + 1);
  custom_[id] = number_style_of_code(code);
}

NumberStyle NumberFormats::style(std::uint32_t id) const {
  if (id < custom_.size() && custom_[id]) return *custom_[id];
  return builtin_number_style(id);
}

NumberStyle builtin_number_style(std::uint32_t id) {
  NumberStyle style;
  style.date = is_builtin_date_format(id);
  switch (id) {
    case 9: style.shown = Shown::percent; break;
    case 10: style.shown = Shown::percent; style.decimals = 2; break;
    case 18: case 20: style.shown = Shown::time; break;  // h:mm AM/PM, h:mm
    case 19: case 21: case 45: case 47: style.shown = Shown::time; style.decimals = 1; break;  // with seconds
    case 22: style.shown = Shown::date_time; break;  // m/d/yyyy h:mm
    case 46: break;  // [h]:mm:ss, a duration: its digits
    default:
      if (style.date) style.shown = Shown::date;  // the dates of 14 to 17, 27 to 36 and 50 to 58
  }
  return style;
}

// The first section of a format code (positive numbers), its letters read as the format reads
// them: quoted text, escaped characters and bracketed colours, conditions and currencies aside.
// "m" is minutes next to an hour or a second and a month otherwise; an elapsed-time bracket
// ([h], [mm], [ss]) makes a duration, shown as its digits.
NumberStyle number_style_of_code(std::string_view code) {
  NumberStyle style;
  style.date = is_date_format_code(code);
  bool in_quotes = false, date = false, time = false, seconds = false, percent = false, elapsed = false;
  std::vector<char> letters;  // the date and time letters, in order, lower-cased, one per run
  int decimals = -1;          // digit places after the point; -1 before the point
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (in_quotes) {
      if (c == '"') in_quotes = false;
      continue;
    }
    if (c == ';') break;
    switch (c) {
      case '"': in_quotes = true; continue;
      case '\\':
      case '_':
      case '*': ++i; continue;
      case '[': {
        const std::size_t close = code.find(']', i);
        if (close == std::string_view::npos) return style;
        const std::string_view inside = code.substr(i + 1, close - i - 1);
        elapsed = elapsed || (!inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos);
        i = close;
        continue;
      }
      case '%': percent = true; continue;
      case '.': if (decimals < 0) decimals = 0; continue;
      case '0': case '#': case '?': if (decimals >= 0) ++decimals; continue;
      default: break;
    }
    // A 12-hour clock's marker is no month.
    const auto marker = [&](std::string_view m) {
      if (code.size() - i < m.size()) return false;
      for (std::size_t k = 0; k < m.size(); ++k) {
        if (std::toupper(static_cast<unsigned char>(code[i + k])) != m[k]) return false;
      }
      return true;
    };
    if (marker("AM/PM") || marker("A/P")) {
      time = true;
      i += marker("AM/PM") ? 4 : 2;
      continue;
    }
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::string_view("dmyhs").find(lower) == std::string_view::npos) continue;
    if (letters.empty() || letters.back() != lower || (i > 0 && std::tolower(static_cast<unsigned char>(code[i - 1])) != lower)) {
      letters.push_back(lower);
    }
  }
  for (std::size_t k = 0; k < letters.size(); ++k) {
    switch (letters[k]) {
      case 'd': case 'y': date = true; break;
      case 'h': time = true; break;
      case 's': time = seconds = true; break;
      case 'm': {
        const bool minute = (k > 0 && letters[k - 1] == 'h') || (k + 1 < letters.size() && letters[k + 1] == 's');
        (minute ? time : date) = true;
        break;
      }
    }
  }
  if (elapsed) return style;
  if (date || time) {
    style.shown = date && time ? Shown::date_time : date ? Shown::date : Shown::time;
    style.decimals = seconds ? 1 : 0;
  } else if (percent) {
    style.shown = Shown::percent;
    style.decimals = static_cast<std::uint8_t>(std::clamp(decimals, 0, 30));
  }
  return style;
}

bool is_builtin_date_format(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
         (id >= 50 && id <= 58);
}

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
      case '*': ++i; break;
      case '[': {
        std::size_t close = code.find(']', i);
        if (close == std::string_view::npos) return false;
        std::string_view inside = code.substr(i + 1, close - i - 1);
        bool elapsed = !inside.empty() && inside.find_first_not_of("hHmMsS") == std::string_view::npos;
        if (elapsed) return true;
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
  if (ec != std::errc() || end != ref.data() + ref.size() || row == 0) {
    return fail(fmt::format("bad cell reference {}", text::debug_quote(ref)));
  }
  out.row = row - 1;
  out.has_row = true;
  return out;
}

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

}  // namespace detail
}  // namespace tq::spreadsheet
