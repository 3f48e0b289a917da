// Legacy Excel workbooks (xls: BIFF8, and BIFF5 with its code pages) read by a record reader of
// our own. The compound document's tables and chains are each bounded by the file and checked
// against each other, every record of the workbook stream is visited once, a string continued
// over CONTINUE records is read a piece at a time in whichever width each piece holds, and a
// workbook whose structures disagree (a record past the stream's end, a sheet that does not start
// where the workbook says or never ends, fewer shared strings than declared) is refused rather
// than read short.

#include <bit>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "workbook/spreadsheet_codepages.h"
#include "workbook/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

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

std::string damaged(std::string_view why) { return fmt::format("the workbook's compound document {}", why); }
std::string broken(std::string_view why) { return fmt::format("the workbook stream {}", why); }

// ---- the compound document ------------------------------------------------------------------

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFree = 0xFFFFFFFF;

// The stream "Workbook" (or the older "Book") of a compound document. Every table is no larger
// than the file needs, every chain visits each sector at most once and holds exactly the sectors
// its stream's size needs.
Result<std::string> workbook_stream(std::string_view file) {
  if (file.size() < 512 || file.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
    return fail("not an xls workbook (no compound document)");
  }
  const unsigned shift = u16(file, 30);
  const unsigned mini_shift = u16(file, 32);
  if ((shift != 9 && shift != 12) || mini_shift != 6) return fail(damaged("has an unknown sector size"));
  const std::size_t sector = std::size_t{1} << shift;
  if (file.size() < sector) return fail(damaged("is cut short"));
  // The header fills sector -1; a last sector cut short is read as far as the file goes.
  const std::size_t sectors = (file.size() - sector + sector - 1) / sector;
  const std::size_t per_sector = sector / 4;
  auto sector_bytes = [&](std::uint32_t n) -> std::string_view {
    const std::size_t at = (static_cast<std::size_t>(n) + 1) << shift;
    return file.substr(at, std::min(sector, file.size() - at));
  };
  // The allocation table's sectors: 109 in the header, the rest in a chain of their own. The
  // header says how many; no more can be needed than to map every sector of the file.
  const std::uint32_t declared = u32(file, 44);
  if (declared == 0 || declared > sectors / per_sector + 1) return fail(damaged("declares more allocation sectors than the file holds"));
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109 && fat_sectors.size() < declared; ++i) fat_sectors.push_back(u32(file, 76 + 4 * i));
  for (std::uint32_t n = u32(file, 68); fat_sectors.size() < declared;) {
    if (n >= sectors) return fail(damaged("has a broken chain of allocation sectors"));
    const std::string_view bytes = sector_bytes(n);
    if (bytes.size() < sector) return fail(damaged("is cut short"));
    for (std::size_t i = 0; i + 1 < per_sector && fat_sectors.size() < declared; ++i) fat_sectors.push_back(u32(bytes, 4 * i));
    n = u32(bytes, sector - 4);
  }
  std::vector<std::uint32_t> fat;
  fat.reserve(fat_sectors.size() * per_sector);
  for (std::uint32_t n : fat_sectors) {
    if (n >= sectors) return fail(damaged("points past its end"));
    const std::string_view bytes = sector_bytes(n);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) fat.push_back(u32(bytes, i));
  }
  // A chain's pieces appended to `out`: at most `limit` pieces, each once; with `want` set, it
  // must hold exactly the pieces those bytes need, and is cut to them.
  auto chain = [&](std::uint32_t start, const std::vector<std::uint32_t>& table, std::size_t piece_size,
                   auto&& piece, std::optional<std::size_t> want) -> Result<std::string> {
    std::string out;
    const std::size_t limit = std::min(table.size(), want ? (*want + piece_size - 1) / piece_size : table.size());
    std::size_t hops = 0;
    for (std::uint32_t n = start; n != kEndOfChain; n = table[n]) {
      if (n >= table.size() || n == kFree) return fail(damaged("has a broken chain"));
      if (++hops > limit) return fail(damaged(want ? "has a chain longer than its stream" : "has a chain that loops"));
      auto bytes = TQ_TRY(piece(n));
      out.append(bytes);
    }
    if (!want) return out;
    if (out.size() < *want || hops != limit) return fail(damaged("has a chain shorter than its stream"));
    out.resize(*want);
    return out;
  };
  auto big = [&](std::uint32_t n) -> Result<std::string_view> {
    if (n >= sectors) return fail(damaged("points past its end"));
    return sector_bytes(n);
  };
  auto directory = TQ_TRY(chain(u32(file, 48), fat, sector, big, std::nullopt));
  std::optional<std::pair<std::uint32_t, std::uint64_t>> root, found;
  for (std::size_t at = 0; at + 128 <= directory.size(); at += 128) {
    const std::string_view entry = std::string_view(directory).substr(at, 128);
    const unsigned type = static_cast<unsigned char>(entry[66]);
    // The high half of a size is not kept by files of 512-byte sectors.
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
  if (!found) return fail("not an xls workbook (no workbook stream)");
  if (found->second > file.size()) return fail(damaged("names a stream larger than the file"));
  const std::size_t size = static_cast<std::size_t>(found->second);
  if (size >= u32(file, 56)) return chain(found->first, fat, sector, big, size);
  // A small stream lives in the mini stream, in 64-byte pieces with their own table.
  if (!root || root->second > file.size()) return fail(damaged("has no root"));
  const std::string mini_stream = TQ_TRY(chain(root->first, fat, sector, big, static_cast<std::size_t>(root->second)));
  const std::string mini_table = TQ_TRY(chain(u32(file, 60), fat, sector, big, std::nullopt));
  std::vector<std::uint32_t> mini_fat;
  mini_fat.reserve(mini_table.size() / 4);
  for (std::size_t i = 0; i + 4 <= mini_table.size(); i += 4) mini_fat.push_back(u32(mini_table, i));
  auto small = [&](std::uint32_t n) -> Result<std::string_view> {
    const std::size_t at = static_cast<std::size_t>(n) << mini_shift;
    if (at + 64 > mini_stream.size()) return fail(damaged("points past its mini stream"));
    return std::string_view(mini_stream).substr(at, 64);
  };
  return chain(found->first, mini_fat, 64, small, size);
}

// ---- records ---------------------------------------------------------------------------------

constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kContinue = 0x003C, kFilePass = 0x002F,
                        kCodePage = 0x0042, kBoundSheet = 0x0085, kFormat = 0x041E,
                        kXf = 0x00E0, kSst = 0x00FC, kNumber = 0x0203, kRk = 0x027E, kMulRk = 0x00BD,
                        kLabelSst = 0x00FD, kLabel = 0x0204, kRString = 0x00D6, kFormula = 0x0006,
                        kString = 0x0207, kBoolErr = 0x0205;

struct Record {
  std::uint16_t type = 0;
  std::string_view data;
  std::size_t end = 0;  // where the next record starts
};

// The record at `at`, which must lie whole within the stream; none at its end (a stream may be
// padded past its last record).
Result<std::optional<Record>> record_at(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::optional<Record>();
  const std::size_t length = u16(s, at + 2);
  if (at + 4 + length > s.size()) return fail(broken("holds a record that runs past its end"));
  return std::optional<Record>(Record{u16(s, at), s.substr(at + 4, length), at + 4 + length});
}

void append_utf8(std::string& out, std::uint32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | ch >> 6);
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | ch >> 12);
    out += static_cast<char>(0x80 | (ch >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ch >> 18);
    out += static_cast<char>(0x80 | (ch >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (ch >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

// UTF-16 code units to UTF-8; a lone surrogate reads as U+FFFD.
class Utf16 {
 public:
  explicit Utf16(std::string& out) : out_(out) {}
  void unit(std::uint16_t u) {
    if (high_ != 0) {
      const std::uint16_t h = high_;
      high_ = 0;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append_utf8(out_, 0x10000 + ((static_cast<std::uint32_t>(h) - 0xD800) << 10) + (u - 0xDC00));
        return;
      }
      append_utf8(out_, 0xFFFD);
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out_, 0xFFFD);
    } else {
      append_utf8(out_, u);
    }
  }
  void finish() {
    if (high_ != 0) append_utf8(out_, 0xFFFD);
    high_ = 0;
  }

 private:
  std::string& out_;
  std::uint16_t high_ = 0;  // a high surrogate waiting for its pair; never 0 when one waits
};

// A record's data and the CONTINUE records after it, read on as one: each CONTINUE record is
// reached only when the bytes before it are used up, so a string is read in one pass whatever
// the number of records it spans.
class Pieces {
 public:
  Pieces(std::string_view stream, const Record& record) : stream_(stream), data_(record.data), next_(record.end) {}

  // Moves to the next CONTINUE record; false when none follows.
  Result<bool> advance() {
    auto record = TQ_TRY(record_at(stream_, next_));
    if (!record || record->type != kContinue) return false;
    data_ = record->data;
    at_ = 0;
    next_ = record->end;
    return true;
  }

  Result<std::uint32_t> uint(int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      while (at_ >= data_.size()) {
        if (!TQ_TRY(advance())) return fail(broken("holds a string cut short"));
      }
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[at_++])) << (8 * i);
    }
    return value;
  }

  Status skip(std::uint64_t bytes) {
    while (bytes > 0) {
      while (at_ >= data_.size()) {
        if (!TQ_TRY(advance())) return fail(broken("holds a string cut short"));
      }
      const std::uint64_t step = std::min<std::uint64_t>(bytes, data_.size() - at_);
      at_ += step;
      bytes -= step;
    }
    return {};
  }

  // `count` characters, two bytes each when `wide`; a CONTINUE record met inside them starts with
  // the width of the characters it holds.
  Status chars(std::uint32_t count, bool wide, std::string& out) {
    Utf16 decoder(out);
    while (count > 0) {
      if (at_ >= data_.size()) {
        if (!TQ_TRY(advance())) return fail(broken("holds a string cut short"));
        if (data_.empty()) continue;
        wide = (static_cast<unsigned char>(data_[0]) & 1) != 0;
        at_ = 1;
        continue;
      }
      const std::size_t width = wide ? 2 : 1;
      const std::size_t take = std::min<std::size_t>(count, (data_.size() - at_) / width);
      if (take == 0) return fail(broken("holds a character split between records"));
      for (std::size_t i = 0; i < take; ++i, at_ += width) {
        if (wide) {
          decoder.unit(u16(data_, at_));
        } else {
          append_utf8(out, static_cast<unsigned char>(data_[at_]));
        }
      }
      count -= static_cast<std::uint32_t>(take);
    }
    decoder.finish();
    return {};
  }

  // A BIFF8 string: a count of `count_bytes`, flags, rich-text runs and extra data, which are
  // passed over.
  Result<std::string> string(int count_bytes) {
    const std::uint32_t count = TQ_TRY(uint(count_bytes));
    const std::uint32_t flags = TQ_TRY(uint(1));
    const std::uint32_t runs = flags & 0x08 ? TQ_TRY(uint(2)) : 0;
    const std::uint32_t extra = flags & 0x04 ? TQ_TRY(uint(4)) : 0;
    std::string out;
    TQ_CHECK(chars(count, (flags & 0x01) != 0, out));
    TQ_CHECK(skip(std::uint64_t{runs} * 4 + extra));
    return out;
  }

 private:
  std::string_view stream_;
  std::string_view data_;
  std::size_t at_ = 0;
  std::size_t next_;
};

const CodePage* code_page(std::uint16_t number) {
  for (const CodePage& page : kCodePages) {
    if (page.number == number) return &page;
  }
  return nullptr;
}

// BIFF5 text in the workbook's code page; an unknown page reads as the Western one, the most
// common, and a byte a page leaves undefined as the character of the same number.
std::string narrow_text(std::string_view bytes, const CodePage* page) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const std::uint16_t mapped = b < 0x80 || !page ? b : page->high[b - 0x80];
    append_utf8(out, mapped ? mapped : b);
  }
  return out;
}

double rk_number(std::uint32_t v) {
  const double value = (v & 2) ? static_cast<double>(static_cast<std::int32_t>(v) >> 2)
                               : std::bit_cast<double>(static_cast<std::uint64_t>(v & 0xFFFFFFFC) << 32);
  return (v & 1) ? value / 100 : value;
}

std::string_view error_text(unsigned code) {
  static constexpr std::pair<unsigned, std::string_view> kErrors[] = {
      {0x00, "#NULL!"}, {0x07, "#DIV/0!"}, {0x0F, "#VALUE!"}, {0x17, "#REF!"}, {0x1D, "#NAME?"},
      {0x24, "#NUM!"},  {0x2A, "#N/A"},    {0x2B, "#GETTING_DATA"}};
  for (const auto& [c, shown] : kErrors) {
    if (c == code) return shown;
  }
  return "#VALUE!";
}

class XlsBook final : public Workbook::Impl {
 public:
  Status load(std::string_view file) {
    stream_ = TQ_TRY(workbook_stream(file));
    const std::string_view s = stream_;
    auto first = TQ_TRY(record_at(s, 0));
    if (!first || first->type != kBof || first->data.size() < 2) return fail("not an xls workbook (no BIFF start)");
    const std::uint16_t version = u16(first->data, 0);
    if (version != 0x0600 && version != 0x0500) {
      return fail(fmt::format("not a readable xls workbook (BIFF version {:#06x})", version));
    }
    biff8_ = version == 0x0600;
    std::vector<std::pair<std::uint32_t, std::string>> formats;
    std::vector<std::uint16_t> xf_formats;
    bool ended = false;
    for (std::size_t at = first->end; !ended;) {
      auto record = TQ_TRY(record_at(s, at));
      if (!record) return fail(broken("has no end to its workbook globals"));
      at = record->end;
      const std::string_view data = record->data;
      switch (record->type) {
        case kEof: ended = true; break;
        case kFilePass: return fail("the workbook is password-protected");
        case kCodePage:
          if (data.size() >= 2 && !biff8_) page_ = code_page(u16(data, 0));
          break;
        case kFormat:
          if (data.size() >= 3) {
            if (biff8_) {
              Pieces p(s, *record);
              TQ_CHECK(p.skip(2));
              formats.emplace_back(u16(data, 0), TQ_TRY(p.string(2)));
            } else {
              const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(data[2]), data.size() - 3);
              formats.emplace_back(u16(data, 0), narrow_text(data.substr(3, n), page_));
            }
          }
          break;
        case kXf:
          if (data.size() >= 4) xf_formats.push_back(u16(data, 2));
          break;
        case kBoundSheet:
          if (data.size() >= 8) {
            const unsigned kind = static_cast<unsigned char>(data[5]);
            std::string name;
            if (biff8_) {
              Pieces p(s, *record);
              TQ_CHECK(p.skip(6));
              name = TQ_TRY(p.string(1));
            } else {
              const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(data[6]), data.size() - 7);
              name = narrow_text(data.substr(7, n), page_);
            }
            // Worksheets and macro sheets hold cells; charts and modules do not.
            if (kind == 0 || kind == 1) {
              names.push_back(text::from_utf8_lossy(name));
              offsets_.push_back(u32(data, 0));
            }
          }
          break;
        case kSst:
          if (biff8_) TQ_CHECK(read_shared_strings(*record));
          break;
        default: break;
      }
    }
    NumberFormats codes;
    for (const auto& [format, code] : formats) codes.add(format, code);
    xf_style_.reserve(xf_formats.size());
    for (std::uint16_t id : xf_formats) xf_style_.push_back(codes.style(id));
    return {};
  }

  // Two walks of the sheet's records: the first measures the used range, the second hands each
  // cell to the sink as it is read.
  Result<Range> read_sheet_into(std::size_t index, CellSink& sink, HeldBytes& held) override {
    UsedRange used;
    TQ_CHECK(walk(index, [&](std::uint64_t row, std::uint64_t col, Cell&&) -> Status {
      used.note(row, col);
      return {};
    }));
    Range measured;
    if (!used.size(measured, limits)) return measured;
    TQ_CHECK(sink.size(measured.rows, measured.cols, held));
    TQ_CHECK(walk(index, [&](std::uint64_t row, std::uint64_t col, Cell&& cell) -> Status {
      return sink.put(row - used.first_row, col - used.first_col, std::move(cell), held);
    }));
    return measured;
  }

 private:
  Status read_shared_strings(const Record& record) {
    if (record.data.size() < 8) return fail(broken("holds a damaged shared string table"));
    const std::uint32_t count = u32(record.data, 4);
    Pieces p(stream_, record);
    TQ_CHECK(p.skip(8));
    // The table's records bound what it may hold: never reserved from the count it declares.
    for (std::uint32_t i = 0; i < count; ++i) {
      auto text = p.string(2);
      if (!text) {
        return fail(broken(fmt::format("declares {} shared strings but holds {}", count, shared->size())));
      }
      if (text->size() > limits.max_value_bytes) return fail(value_too_large("a shared string", "the workbook stream", limits));
      // Kept as a cell would hold it: cells then refer to it without a copy.
      if (text::is_valid_utf8(*text)) {
        TQ_CHECK(shared->add(*text, kept));
      } else {
        TQ_CHECK(shared->add(text::from_utf8_lossy(*text), kept));
      }
    }
    return {};
  }

  Cell number(std::uint16_t xf, double value) const {
    return number_cell(value, xf < xf_style_.size() ? xf_style_[xf] : NumberStyle());
  }

  Result<Cell> text(std::string value) const {
    if (value.size() > limits.max_value_bytes) return fail(value_too_large("a cell", "the workbook stream", limits));
    return text_cell(std::move(value));
  }

  // A cell's own string (LABEL, RSTRING, a formula's STRING) from `skip` bytes into its record.
  Result<std::string> record_string(const Record& record, std::size_t skip) const {
    if (biff8_) {
      Pieces p(stream_, record);
      TQ_CHECK(p.skip(skip));
      return p.string(2);
    }
    const std::string_view data = record.data;
    if (data.size() < skip + 2) return fail(broken("holds a damaged string"));
    const std::size_t n = u16(data, skip);
    if (data.size() < skip + 2 + n) return fail(broken("holds a string cut short"));
    return narrow_text(data.substr(skip + 2, n), page_);
  }

  // Calls visit(row, col, cell) for each cell of the sheet that holds a value, in record order.
  template <class F>
  Status walk(std::size_t index, F&& visit) const {
    const std::string_view s = stream_;
    const std::size_t start = offsets_[index];
    auto bof = TQ_TRY(record_at(s, start));
    if (!bof || bof->type != kBof) return fail(broken(fmt::format("does not start sheet {} where it says", names[index])));
    int depth = 1;
    // A formula whose text follows, at this row and column (a flag, not an optional: GCC 12
    // at -O3 warns that the optional's pair may be read unset).
    bool pending = false;
    std::pair<std::uint16_t, std::uint16_t> pending_at{};
    for (std::size_t at = bof->end; depth > 0;) {
      auto record = TQ_TRY(record_at(s, at));
      if (!record) return fail(broken(fmt::format("ends inside sheet {}", names[index])));
      at = record->end;
      const std::uint16_t type = record->type;
      const std::string_view data = record->data;
      if (type == kBof) {
        ++depth;
        continue;
      }
      if (type == kEof) {
        if (--depth == 0) TQ_CHECK(ends_cleanly(at, index));
        continue;
      }
      if (depth != 1) continue;
      if (type == kString) {
        if (pending) {
          Cell cell = TQ_TRY(text(TQ_TRY(record_string(*record, 0))));
          if (has_value(cell)) TQ_CHECK(visit(pending_at.first, pending_at.second, std::move(cell)));
          pending = false;
        }
        continue;
      }
      if (type == kContinue || data.size() < 6) continue;
      const std::uint16_t row = u16(data, 0), col = u16(data, 2), xf = u16(data, 4);
      switch (type) {
        case kNumber:
          if (data.size() >= 14) TQ_CHECK(visit(row, col, number(xf, f64(data, 6))));
          break;
        case kRk:
          if (data.size() >= 10) TQ_CHECK(visit(row, col, number(xf, rk_number(u32(data, 6)))));
          break;
        case kMulRk:
          for (std::size_t i = 4, c = col; i + 6 <= data.size() - 2; i += 6, ++c) {
            TQ_CHECK(visit(row, c, number(u16(data, i), rk_number(u32(data, i + 2)))));
          }
          break;
        case kLabelSst:
          if (biff8_ && data.size() >= 10) {
            const std::uint32_t i = u32(data, 6);
            if (i >= shared->size()) return fail(broken(fmt::format("names shared string {} of {}", i, shared->size())));
            // Each cell refers to the one text, held once by the workbook and once by the sink.
            if (!(*shared)[i].empty()) TQ_CHECK(visit(row, col, shared_cell((*shared)[i], i)));
          }
          break;
        case kLabel:
        case kRString: {
          Cell cell = TQ_TRY(text(TQ_TRY(record_string(*record, 6))));
          if (has_value(cell)) TQ_CHECK(visit(row, col, std::move(cell)));
          break;
        }
        case kBoolErr:
          if (data.size() >= 8) TQ_CHECK(visit(row, col, flag(data[7] != 0, static_cast<unsigned char>(data[6]))));
          break;
        case kFormula:
          if (data.size() >= 14) {
            if (u16(data, 12) != 0xFFFF) {
              const double value = f64(data, 6);
              if (std::isfinite(value)) TQ_CHECK(visit(row, col, number(xf, value)));
            } else {
              const unsigned kind = static_cast<unsigned char>(data[6]);
              if (kind == 0) {
                pending = true;
                pending_at = {row, col};
              }
              if (kind == 1 || kind == 2) TQ_CHECK(visit(row, col, flag(kind == 2, static_cast<unsigned char>(data[8]))));
            }
          }
          break;
        default: break;
      }
    }
    return {};
  }

  // After a sheet's end comes another sheet, or nothing but padding: a sheet cut short by a
  // damaged record that reads as its end leaves records behind it.
  Status ends_cleanly(std::size_t at, std::size_t index) const {
    const std::string_view rest = std::string_view(stream_).substr(std::min(at, stream_.size()));
    if (rest.size() >= 4 && u16(rest, 0) == kBof) return {};
    if (rest.find_first_not_of('\0') == std::string_view::npos) return {};
    return fail(broken(fmt::format("holds records after the end of sheet {}", names[index])));
  }

  static Cell flag(bool error, unsigned value) {
    if (error) return error_cell(error_text(value));
    Cell cell;
    cell.kind = Cell::Kind::Bool;
    cell.boolean = value != 0;
    return cell;
  }

  std::string stream_;
  bool biff8_ = true;
  const CodePage* page_ = code_page(1252);
  std::vector<NumberStyle> xf_style_;  // by style: what its number format makes of a number
  std::vector<std::uint32_t> offsets_;
};

}  // namespace

Result<ImplPtr> open_xls(std::string_view bytes, const Limits& limits) {
  return loaded(std::make_unique<XlsBook>(), limits, bytes);
}

}  // namespace tq::spreadsheet::detail
