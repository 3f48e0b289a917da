// Legacy Excel workbooks (xls) through libfreexl. The library opens only by path, so the bytes
// go to a private copy that is removed as soon as the library has read it. The library gives a
// boolean or error cell as the integer 1 or 0 and a number under a date format as its date text
// (cut to the day when the format shows only the day): those cells are read again from the
// workbook's own records (LegacyRecords below).

#include <freexl.h>
#include <stdlib.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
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

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
double f64(std::string_view b, std::size_t at) {
  const std::uint64_t bits = static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
  return std::bit_cast<double>(bits);
}

// The stream "Workbook" (or the older "Book") of a compound document, or nothing when the file
// is not one that can be read whole. Every sector number and chain is checked against the file.
std::optional<std::string> workbook_stream(std::string_view file) {
  constexpr std::uint32_t kEnd = 0xFFFFFFFE;
  if (file.size() < 512 || file.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
    return std::nullopt;
  }
  const unsigned shift = u16(file, 30);
  const unsigned mini_shift = u16(file, 32);
  if ((shift != 9 && shift != 12) || mini_shift != 6) return std::nullopt;
  const std::size_t sector = std::size_t{1} << shift;
  const std::size_t sectors = (file.size() - 512) / sector + ((file.size() - 512) % sector ? 1 : 0);
  auto sector_bytes = [&](std::uint32_t n) -> std::optional<std::string_view> {
    if (n >= sectors) return std::nullopt;
    const std::size_t at = (static_cast<std::size_t>(n) + 1) << shift;
    if (at >= file.size()) return std::nullopt;
    return file.substr(at, std::min(sector, file.size() - at));
  };
  // The allocation table, from the 109 entries of the header and the chain of extra ones.
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109; ++i) {
    const std::uint32_t n = u32(file, 76 + 4 * i);
    if (n >= sectors) break;
    fat_sectors.push_back(n);
  }
  for (std::uint32_t difat = u32(file, 68), hops = 0; difat < sectors && hops <= sectors; ++hops) {
    auto bytes = sector_bytes(difat);
    if (!bytes || bytes->size() < sector) return std::nullopt;
    for (std::size_t i = 0; i + 1 < sector / 4; ++i) {
      const std::uint32_t n = u32(*bytes, 4 * i);
      if (n < sectors) fat_sectors.push_back(n);
    }
    difat = u32(*bytes, sector - 4);
  }
  std::vector<std::uint32_t> fat;
  for (std::uint32_t n : fat_sectors) {
    auto bytes = sector_bytes(n);
    if (!bytes) return std::nullopt;
    for (std::size_t i = 0; i + 4 <= bytes->size(); i += 4) fat.push_back(u32(*bytes, i));
    if (fat.size() > sectors + sector) break;
  }
  // A chain of sectors through its table, cut to `want` bytes (the whole chain when npos).
  constexpr std::size_t kWhole = std::string::npos;
  auto chain = [&](std::uint32_t start, const std::vector<std::uint32_t>& table, auto&& piece,
                   std::size_t want) -> std::optional<std::string> {
    std::string out;
    for (std::uint32_t n = start, hops = 0; n != kEnd && out.size() < want; n = table[n], ++hops) {
      if (n >= table.size() || hops > table.size()) return std::nullopt;
      auto bytes = piece(n);
      if (!bytes) return std::nullopt;
      out.append(*bytes);
    }
    if (want == kWhole) return out;
    if (out.size() < want) return std::nullopt;
    out.resize(want);
    return out;
  };
  auto big = [&](std::uint32_t n) { return sector_bytes(n); };
  auto directory = chain(u32(file, 48), fat, big, kWhole);
  if (!directory) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> root, found;
  for (std::size_t at = 0; at + 128 <= directory->size(); at += 128) {
    const std::string_view entry = std::string_view(*directory).substr(at, 128);
    const unsigned type = static_cast<unsigned char>(entry[66]);
    const std::uint64_t size = shift == 9 ? u32(entry, 120) : u32(entry, 120) | std::uint64_t{u32(entry, 124)} << 32;
    if (type == 5 && !root) root = std::pair{u32(entry, 116), size};
    if (type != 2) continue;
    std::string name;
    for (std::size_t i = 0; i + 2 <= std::min<std::size_t>(u16(entry, 64), 64); i += 2) {
      const std::uint16_t ch = u16(entry, i);
      if (ch == 0) break;
      name += ch < 128 ? static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch) : '?';
    }
    if (name == "WORKBOOK" || (name == "BOOK" && !found)) found = std::pair{u32(entry, 116), size};
  }
  if (!found || found->second > file.size()) return std::nullopt;
  const std::size_t size = static_cast<std::size_t>(found->second);
  if (size >= u32(file, 56)) return chain(found->first, fat, big, size);
  // A small stream lives in the mini stream, in 64-byte pieces with their own table.
  if (!root || root->second > file.size()) return std::nullopt;
  auto mini_stream = chain(root->first, fat, big, static_cast<std::size_t>(root->second));
  auto mini_table_bytes = chain(u32(file, 60), fat, big, kWhole);
  if (!mini_table_bytes) return std::nullopt;
  if (!mini_stream) return std::nullopt;
  std::vector<std::uint32_t> mini_fat;
  for (std::size_t i = 0; i + 4 <= mini_table_bytes->size(); i += 4) mini_fat.push_back(u32(*mini_table_bytes, i));
  const std::string_view ministream = *mini_stream;
  auto small = [&](std::uint32_t n) -> std::optional<std::string_view> {
    const std::size_t at = static_cast<std::size_t>(n) << mini_shift;
    if (at + 64 > ministream.size()) return std::nullopt;
    return ministream.substr(at, 64);
  };
  return chain(found->first, mini_fat, small, size);
}

// The cells of a legacy workbook's records that libfreexl flattens, read from the workbook
// stream: booleans and errors (BOOLERR, or a formula's cached result) and numbers under a date
// format (NUMBER, RK, MULRK, a formula's cached number).
class LegacyRecords {
 public:
  static std::optional<LegacyRecords> read(std::string_view file) {
    auto stream = workbook_stream(file);
    if (!stream) return std::nullopt;
    LegacyRecords out;
    out.stream_ = std::move(*stream);
    const std::string_view s = out.stream_;
    std::size_t at = 0;
    bool first = true;
    while (at + 4 <= s.size()) {
      const std::uint16_t type = u16(s, at);
      const std::uint16_t length = u16(s, at + 2);
      if (at + 4 + length > s.size()) return std::nullopt;
      const std::string_view data = s.substr(at + 4, length);
      at += 4 + length;
      if (first) {
        if (type != 0x0809 || length < 2) return std::nullopt;
        const std::uint16_t version = u16(data, 0);
        if (version != 0x0600 && version != 0x0500) return std::nullopt;
        out.biff8_ = version == 0x0600;
        first = false;
        continue;
      }
      if (type == 0x000A) break;  // the end of the workbook globals
      if (type == 0x041E && length >= 3) {
        out.formats_.emplace_back(u16(data, 0), out.read_text(data.substr(2), out.biff8_, !out.biff8_));
      } else if (type == 0x00E0 && length >= 4) {
        out.xf_formats_.push_back(u16(data, 2));
      } else if (type == 0x0085 && length >= 8) {
        out.sheets_.push_back({u32(data, 0), out.read_text(data.substr(6), false, true)});
      }
    }
    // Judged once per style: a sheet asks for every numeric cell it holds.
    out.date_xf_.reserve(out.xf_formats_.size());
    for (std::size_t xf = 0; xf < out.xf_formats_.size(); ++xf) out.date_xf_.push_back(out.date_style(xf));
    return out;
  }

  // Puts the flattened cells of the sheet back into its filled range, for the sheet whose name
  // libfreexl gave as `name` at `index`. Cells libfreexl gave another kind stay as they are.
  void restore(std::size_t index, std::string_view name, const RangeBuilder& builder, Range& range) const {
    if (index >= sheets_.size() || sheets_[index].name != name || !range.filled()) return;
    const std::string_view s = stream_;
    std::size_t at = sheets_[index].offset;
    int depth = 0;
    while (at + 4 <= s.size()) {
      const std::uint16_t type = u16(s, at);
      const std::uint16_t length = u16(s, at + 2);
      if (at + 4 + length > s.size()) return;
      const std::string_view data = s.substr(at + 4, length);
      at += 4 + length;
      if (type == 0x0809) {
        ++depth;
        continue;
      }
      if (depth == 0) return;  // the sheet does not start where the workbook says
      if (type == 0x000A) {
        if (--depth == 0) return;
        continue;
      }
      if (depth != 1 || length < 6) continue;
      const std::uint16_t row = u16(data, 0), col = u16(data, 2), xf = u16(data, 4);
      if (type == 0x0205 && length >= 8) {
        flag(builder.find(range, row, col), data[7] != 0, static_cast<unsigned char>(data[6]));
      } else if (type == 0x0006 && length >= 14) {
        if (u16(data, 12) == 0xFFFF) {
          const unsigned kind = static_cast<unsigned char>(data[6]);
          if (kind == 1 || kind == 2) flag(builder.find(range, row, col), kind == 2, static_cast<unsigned char>(data[8]));
        } else {
          date(builder.find(range, row, col), xf, f64(data, 6));
        }
      } else if (type == 0x0203 && length >= 14) {
        date(builder.find(range, row, col), xf, f64(data, 6));
      } else if (type == 0x027E && length >= 10) {
        date(builder.find(range, row, col), xf, rk(u32(data, 6)));
      } else if (type == 0x00BD && length >= 12) {
        for (std::size_t i = 4, c = col; i + 8 <= length; i += 6, ++c) {
          date(builder.find(range, row, c), u16(data, i), rk(u32(data, i + 2)));
        }
      }
    }
  }

 private:
  // A string of the globals: BIFF8's count, flags and 8- or 16-bit characters, BIFF5's 8-bit
  // characters; `short_count` for a one-byte count. Only ASCII is told apart: names are compared
  // with libfreexl's and format codes looked at for their letters.
  std::string read_text(std::string_view b, bool wide_count, bool short_count) const {
    std::size_t at = 0;
    std::size_t count = 0;
    if (short_count || !wide_count) {
      if (b.empty()) return {};
      count = static_cast<unsigned char>(b[0]);
      at = 1;
    } else {
      if (b.size() < 2) return {};
      count = u16(b, 0);
      at = 2;
    }
    if (!biff8_) return std::string(b.substr(at, std::min(count, b.size() - std::min(at, b.size()))));
    if (at >= b.size()) return {};
    const unsigned flags = static_cast<unsigned char>(b[at++]);
    if (flags & 0x08) at += 2;
    if (flags & 0x04) at += 4;
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t ch = 0;
      if (flags & 0x01) {
        if (at + 2 > b.size()) break;
        ch = u16(b, at);
        at += 2;
      } else {
        if (at >= b.size()) break;
        ch = static_cast<unsigned char>(b[at++]);
      }
      if (ch < 0x80) {
        out += static_cast<char>(ch);
      } else if (ch < 0x800) {
        out += static_cast<char>(0xC0 | ch >> 6);
        out += static_cast<char>(0x80 | (ch & 0x3F));
      } else {
        out += static_cast<char>(0xE0 | ch >> 12);
        out += static_cast<char>(0x80 | (ch >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    return out;
  }

  static double rk(std::uint32_t v) {
    double value = (v & 2) ? static_cast<double>(static_cast<std::int32_t>(v) >> 2)
                           : std::bit_cast<double>(static_cast<std::uint64_t>(v & 0xFFFFFFFC) << 32);
    return (v & 1) ? value / 100 : value;
  }

  bool date_style(std::size_t xf) const {
    if (xf >= xf_formats_.size()) return false;
    const std::uint32_t id = xf_formats_[xf];
    for (const auto& [format, code] : formats_) {
      if (format == id) return is_date_format_code(code);
    }
    return is_builtin_date_format(id);
  }

  static void flag(Cell* cell, bool error, unsigned value) {
    if (!cell || cell->kind != Cell::Kind::Int) return;
    if (!error) {
      *cell = Cell();
      cell->kind = Cell::Kind::Bool;
      cell->boolean = value != 0;
      return;
    }
    static constexpr std::pair<unsigned, std::string_view> kErrors[] = {
        {0x00, "#NULL!"}, {0x07, "#DIV/0!"}, {0x0F, "#VALUE!"}, {0x17, "#REF!"}, {0x1D, "#NAME?"},
        {0x24, "#NUM!"},  {0x2A, "#N/A"},    {0x2B, "#GETTING_DATA"}};
    std::string_view text = "#VALUE!";
    for (const auto& [code, shown] : kErrors) {
      if (code == value) text = shown;
    }
    *cell = error_cell(text);
  }

  void date(Cell* cell, std::uint16_t xf, double serial) const {
    if (!cell || cell->kind != Cell::Kind::DateSerial || !std::isfinite(serial)) return;
    if (xf >= date_xf_.size() || !date_xf_[xf]) return;
    cell->number = serial;
  }

  std::string stream_;
  bool biff8_ = true;
  std::vector<std::pair<std::uint32_t, std::string>> formats_;
  std::vector<std::uint16_t> xf_formats_;
  std::vector<bool> date_xf_;  // by style: whether its format shows a date
  struct Sheet {
    std::uint32_t offset;
    std::string name;
  };
  std::vector<Sheet> sheets_;
};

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
    if (written && rc == FREEXL_OK) records_ = LegacyRecords::read(bytes);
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
      if (records_) records_->restore(index, index < names.size() ? names[index] : "", builder, range);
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
      case FREEXL_CELL_SST_TEXT: {
        // The file bounds an xls string (it is not compressed); the per-value limit holds all the same.
        std::string_view text = value.value.text_value ? value.value.text_value : "";
        if (text.size() > limits.max_value_bytes) return fail(value_too_large("a cell", "the workbook stream", limits));
        return text_cell(std::string(text));
      }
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
  std::optional<LegacyRecords> records_;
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
