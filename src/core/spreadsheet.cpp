#include "core/spreadsheet.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet {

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
  impl->limits = limits;
  return Workbook(std::move(impl));
}

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }

Result<Range> Workbook::read_sheet(std::size_t index) {
  if (index >= impl_->names.size()) return fail(fmt::format("sheet {} does not exist", index));
  return impl_->read_sheet(index);
}

Result<Range> Workbook::read_sheet(std::size_t index, CellSink& sink) {
  if (index >= impl_->names.size()) return fail(fmt::format("sheet {} does not exist", index));
  return impl_->read_sheet_into(index, sink);
}

Result<Range> Workbook::Impl::read_sheet_into(std::size_t index, CellSink& sink) {
  Range range = TQ_TRY(read_sheet(index));
  Range measured;
  measured.rows = range.rows;
  measured.cols = range.cols;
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
    case Cell::Kind::Error: return cell.text;
  }
  return {};
}

namespace detail {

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

}  // namespace detail
}  // namespace tq::spreadsheet
