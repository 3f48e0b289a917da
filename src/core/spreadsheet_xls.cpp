// Legacy Excel workbooks (xls) through libfreexl. The library opens only by path, so the bytes
// go to a private copy that is removed as soon as the library has read it.

#include <freexl.h>
#include <stdlib.h>

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "core/files.h"
#include "core/shared_library.h"
#include "core/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

namespace {

namespace fs = std::filesystem;

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
  return ec == std::errc() && end == s.data() + at + n;
}

}  // namespace

// libfreexl hands dates back only as text; the serial day number is rebuilt from its fields in
// the workbook's date mode. Fractions of a second were already dropped by the library.
std::optional<double> xls_date_serial(std::string_view text, bool mode_1904) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  double days = 0;
  std::size_t time_at = std::string_view::npos;
  if (text.size() >= 10 && text[4] == '-') {
    if (!digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) || mo < 1 ||
        mo > 12 || d < 1 || d > 31) {
      return std::nullopt;
    }
    const std::int64_t day = days_from_civil(y, mo, d);
    if (mode_1904) {
      days = static_cast<double>(day - days_from_civil(1904, 1, 1));
    } else {
      // Day 1 is 1900-01-01, and the 1900 system counts a 29 February 1900 that never was.
      std::int64_t n = day - days_from_civil(1899, 12, 31);
      if (n >= 60) ++n;
      days = static_cast<double>(n);
    }
    if (text.size() > 10) {
      if (text[10] != ' ') return std::nullopt;
      time_at = 11;
    }
  } else {
    time_at = 0;
  }
  if (time_at != std::string_view::npos) {
    if (text.size() != time_at + 8 || text[time_at + 2] != ':' || text[time_at + 5] != ':' ||
        !digits(text, time_at, 2, h) || !digits(text, time_at + 3, 2, mi) ||
        !digits(text, time_at + 6, 2, s)) {
      return std::nullopt;
    }
    days += (h * 3600.0 + mi * 60.0 + s) / 86400.0;
  }
  return days;
}

namespace {

// libfreexl is loaded at the first xls workbook opened, not at start.
struct FreeXl {
  decltype(&::freexl_open) open;
  decltype(&::freexl_close) close;
  decltype(&::freexl_get_info) get_info;
  decltype(&::freexl_get_worksheet_name) get_worksheet_name;
  decltype(&::freexl_select_active_worksheet) select_active_worksheet;
  decltype(&::freexl_worksheet_dimensions) worksheet_dimensions;
  decltype(&::freexl_get_cell_value) get_cell_value;
};

shared_library::Table<FreeXl> load_freexl() {
  shared_library::Table<FreeXl> out;
  shared_library::Binder bind("libfreexl.so.1");
  bind(out.api.open, "freexl_open");
  bind(out.api.close, "freexl_close");
  bind(out.api.get_info, "freexl_get_info");
  bind(out.api.get_worksheet_name, "freexl_get_worksheet_name");
  bind(out.api.select_active_worksheet, "freexl_select_active_worksheet");
  bind(out.api.worksheet_dimensions, "freexl_worksheet_dimensions");
  bind(out.api.get_cell_value, "freexl_get_cell_value");
  out.error = bind.error();
  return out;
}

const shared_library::Table<FreeXl>& freexl() { return shared_library::table<FreeXl, load_freexl>(); }

// Every call but the first comes from a workbook that opened, which needed the library.
const FreeXl& api() { return freexl().api; }

class XlsBook final : public Workbook::Impl {
 public:
  ~XlsBook() override {
    if (handle_) api().close(handle_);
  }

  Status load(std::string_view bytes) {
    std::string pattern = (fs::temp_directory_path() / "tq-xls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("cannot make a private copy of the workbook");
    const fs::path dir = pattern;
    const fs::path copy = dir / "workbook.xls";
    Status written = files::write_private_new(copy, bytes);
    int rc = written ? api().open(copy.c_str(), &handle_) : FREEXL_OK;
    std::error_code ec;
    fs::remove_all(dir, ec);
    TQ_CHECK(written);
    if (rc != FREEXL_OK) return fail(fmt::format("not a readable xls workbook (libfreexl error {})", rc));
    unsigned int info = 0;
    if (api().get_info(handle_, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED) {
      return fail("the workbook is password-protected");
    }
    if (api().get_info(handle_, FREEXL_BIFF_DATEMODE, &info) == FREEXL_OK) {
      mode_1904_ = info == FREEXL_BIFF_DATEMODE_1904;
    }
    unsigned int count = 0;
    if (api().get_info(handle_, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) {
      return fail("the workbook's sheets cannot be listed");
    }
    for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
      const char* name = nullptr;
      if (api().get_worksheet_name(handle_, static_cast<unsigned short>(i), &name) != FREEXL_OK || !name) {
        return fail(fmt::format("the name of sheet {} cannot be read", i + 1));
      }
      names.push_back(text::from_utf8_lossy(name));
    }
    return {};
  }

  Result<Range> read_sheet(std::size_t index) override {
    if (api().select_active_worksheet(handle_, static_cast<unsigned short>(index)) != FREEXL_OK) {
      return fail("the sheet cannot be selected");
    }
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (api().worksheet_dimensions(handle_, &rows, &cols) != FREEXL_OK) {
      return fail("the sheet's dimensions cannot be read");
    }
    Range range;
    RangeBuilder builder;
    TQ_CHECK(walk(rows, cols, [&](std::uint64_t r, std::uint64_t c, const Cell&) { builder.note(r, c); }));
    if (builder.size(range, limits)) {
      TQ_CHECK(walk(rows, cols, [&](std::uint64_t r, std::uint64_t c, const Cell& cell) {
        builder.put(range, r, c, cell);
      }));
    }
    return range;
  }

 private:
  Result<Cell> cell_at(unsigned int row, unsigned short col) const {
    FreeXL_CellValue value{};
    if (api().get_cell_value(handle_, row, col, &value) != FREEXL_OK) return Cell();
    Cell cell;
    switch (value.type) {
      case FREEXL_CELL_INT:
        cell.kind = Cell::Kind::Int;
        cell.integer = value.value.int_value;
        return cell;
      case FREEXL_CELL_DOUBLE: return number_cell(value.value.double_value, false);
      case FREEXL_CELL_TEXT:
      case FREEXL_CELL_SST_TEXT: return text_cell(value.value.text_value ? value.value.text_value : "");
      case FREEXL_CELL_DATE:
      case FREEXL_CELL_DATETIME:
      case FREEXL_CELL_TIME: {
        std::string_view text = value.value.text_value ? value.value.text_value : "";
        auto serial = xls_date_serial(text, mode_1904_);
        if (!serial) return fail(fmt::format("unreadable date {}", text::debug_quote(text)));
        return number_cell(*serial, true);
      }
      default: return Cell();
    }
  }

  template <class F>
  Status walk(unsigned int rows, unsigned short cols, F&& visit) const {
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        Cell cell = TQ_TRY(cell_at(r, c));
        if (has_value(cell)) visit(r, c, cell);
      }
    }
    return {};
  }

  const void* handle_ = nullptr;
  bool mode_1904_ = false;
};

}  // namespace

Result<ImplPtr> open_xls(std::string_view bytes, const Limits&) {
  if (const auto& library = freexl(); !library.error.empty()) {
    return fail(fmt::format("cannot read xls workbooks: {}", library.error));
  }
  auto book = std::make_unique<XlsBook>();
  TQ_CHECK(book->load(bytes));
  return ImplPtr(std::move(book));
}

}  // namespace tq::spreadsheet::detail
