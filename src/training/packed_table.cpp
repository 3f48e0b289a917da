/*
 * Writes table cells as a tag byte with a compact payload, and reads them back as JSON values or
 * as views into the packed bytes. The put methods append cells, and the size methods tell
 * beforehand how many bytes they will append, so the two must change together. Reading starts from
 * a table row, finds its packed row and walks it from the left, as a cell's place is known only
 * from the sizes before it. The cell size check comes before decoding, which relies on a whole,
 * well-formed cell.
 */
#include "training/packed_table.h"

#include <bit>
#include <cmath>

namespace tq::remote_training {

namespace {

// The lowest 7 bits go first, and the top bit marks that more follow: 300 becomes the bytes AC 02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Signed numbers as unsigned ones, small magnitudes first: 0, -1, 1, -2, ...
std::uint64_t zigzag(std::int64_t v) {
  // The right shift gives all ones for a negative number and zero otherwise, so 3 becomes 6 and -2
  // becomes 3.
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// The varint at `at`: its value and where it ends; 0 for the end when `bytes` end first, npos
// when it is longer than a 64-bit number takes.
std::size_t read_varint(std::string_view bytes, std::size_t at, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7, ++at) {
    if (at >= bytes.size()) return 0;
    const auto b = static_cast<unsigned char>(bytes[at]);
    // The tenth byte has room for bit 63 only; a larger value would overflow, and a set top bit
    // would ask for an eleventh byte.
    if (shift == 63 && b > 1) return std::string_view::npos;
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return at + 1;
  }
  return std::string_view::npos;
}

constexpr double kExactWhole = 9007199254740992.0;  // 2^53: every whole number up to it is a double

std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// NaN and the infinities fail the first test, which also keeps the later cast to a 64-bit integer
// in range. Negative zero is left to the eight-byte form, because an integer would lose its sign.
bool is_whole(double value) {
  return std::fabs(value) <= kExactWhole && std::trunc(value) == value && !(value == 0 && std::signbit(value));
}

}  // namespace

// For example, -64 maps to 127 and takes 2 bytes with its tag, while 64 maps to 128 and takes 3.
std::size_t PackedTable::int_size(std::int64_t value) { return 1 + varint_size(zigzag(value)); }

std::size_t PackedTable::number_size(double value) {
  return is_whole(value) ? 1 + varint_size(zigzag(static_cast<std::int64_t>(value))) : 9;
}

std::size_t PackedTable::text_size_for(std::uint64_t length) { return 1 + varint_size(length) + length; }

std::size_t PackedTable::shared_size(std::uint64_t index) { return 1 + varint_size(index); }

void PackedTable::put_bool(std::string& out, bool value) { out += static_cast<char>(value ? Tag::True : Tag::False); }

void PackedTable::put_int(std::string& out, std::int64_t value) {
  out += static_cast<char>(Tag::Int);
  put_varint(out, zigzag(value));
}

void PackedTable::put_number(std::string& out, double value) {
  if (is_whole(value)) {
    // A tag apart from Int, so that 5.0 reads back as a double and not as an integer.
    out += static_cast<char>(Tag::Whole);
    put_varint(out, zigzag(static_cast<std::int64_t>(value)));
    return;
  }
  out += static_cast<char>(Tag::Float);
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // The lowest byte goes first whatever the machine's own byte order, and decode puts the bytes
  // together in the same order.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i) & 0xFF);
}

void PackedTable::put_text(std::string& out, std::string_view text) {
  put_text_head(out, text.size());
  out += text;
}

void PackedTable::put_text_head(std::string& out, std::uint64_t length) {
  out += static_cast<char>(Tag::Text);
  put_varint(out, length);
}

void PackedTable::put_shared(std::string& out, std::uint64_t index) {
  out += static_cast<char>(Tag::Shared);
  put_varint(out, index);
}

// The cell must be whole and not empty, as its first byte is read unchecked. The text is not
// copied, so the view is good only while the table's bytes and stored texts stay in place.
PackedTable::CellView PackedTable::view(std::string_view cell) const {
  CellView out;
  out.bytes = cell;
  out.tag = static_cast<Tag>(cell[0]);
  std::uint64_t v = 0;
  if (out.tag == Tag::Text) {
    const std::size_t at = read_varint(cell, 1, v);
    out.text = cell.substr(at, static_cast<std::size_t>(v));
  } else if (out.tag == Tag::Shared) {
    read_varint(cell, 1, v);
    if (v < stored.size()) {
      out.text = stored[v];
      out.stored = v;
    } else {
      out.tag = Tag::Null;  // a number past the stored texts names nothing
    }
  }
  return out;
}

std::optional<std::uint64_t> PackedTable::shared_index(std::string_view bytes) {
  std::uint64_t v = 0;
  if (bytes.empty() || static_cast<Tag>(bytes[0]) != Tag::Shared) return std::nullopt;
  const std::size_t end = read_varint(bytes, 1, v);
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  return v;
}

std::uint64_t PackedTable::text_size(std::string_view bytes) {
  std::uint64_t v = 0;
  if (bytes.empty() || static_cast<Tag>(bytes[0]) != Tag::Text) return 0;
  read_varint(bytes, 1, v);
  return v;
}

std::size_t PackedTable::cell_size(std::string_view bytes) {
  if (bytes.empty()) return kShort;
  std::uint64_t v = 0;
  switch (static_cast<Tag>(bytes[0])) {
    case Tag::Null:
    case Tag::False:
    case Tag::True: return 1;
    case Tag::Float: return 9;
    case Tag::Shared: {
      const std::size_t end = read_varint(bytes, 1, v);
      // An end of 0 passes through as kShort, which has the same value.
      return end == std::string_view::npos ? kMalformed : end;
    }
    case Tag::Int:
    case Tag::Whole: {
      const std::size_t end = read_varint(bytes, 1, v);
      if (end == std::string_view::npos) return kMalformed;
      // put_number writes no whole number beyond 2^53, so a cell holding, say, 2^54 is malformed.
      if (end != 0 && static_cast<Tag>(bytes[0]) == Tag::Whole &&
          std::fabs(static_cast<double>(unzigzag(v))) > kExactWhole) {
        return kMalformed;
      }
      return end;
    }
    case Tag::Text: {
      const std::size_t end = read_varint(bytes, 1, v);
      // The bound keeps the sum below from wrapping around or reaching kMalformed. The text "hi"
      // gives 2 + 2 = 4, even if only its tag and length are there, so callers compare the result
      // with what they hold.
      if (end == std::string_view::npos || v > kMalformed - 1 - end) return kMalformed;
      return end == 0 ? kShort : end + static_cast<std::size_t>(v);
    }
  }
  return kMalformed;
}

json::Value PackedTable::decode(std::string_view bytes) {
  // Must start at zero, because the Float case merges its bytes into it.
  std::uint64_t v = 0;
  switch (static_cast<Tag>(bytes[0])) {
    case Tag::Null: return nullptr;
    case Tag::False: return false;
    case Tag::True: return true;
    case Tag::Shared: read_varint(bytes, 1, v); return static_cast<std::int64_t>(v);
    case Tag::Int: read_varint(bytes, 1, v); return unzigzag(v);
    case Tag::Whole: read_varint(bytes, 1, v); return static_cast<double>(unzigzag(v));
    case Tag::Float:
      for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[1 + i])} << (8 * i);
      return std::bit_cast<double>(v);
    case Tag::Text: {
      const std::size_t at = read_varint(bytes, 1, v);
      return std::string(bytes.substr(at, static_cast<std::size_t>(v)));
    }
  }
  return nullptr;
}

json::Value PackedTable::value(std::string_view bytes) const {
  if (auto index = shared_index(bytes)) {
    if (auto text = shared_text(*index)) return std::string(*text);
    return nullptr;
  }
  return decode(bytes);
}

std::string_view PackedTable::packed_row(std::size_t packed) const {
  const std::size_t start = row_starts[packed];
  // With row starts 0, 5 and 9 in 12 bytes, packed row 1 covers bytes 5 to 8 and the last one
  // bytes 9 to 11.
  const std::size_t end = packed + 1 < row_starts.size() ? row_starts[packed + 1] : bytes.size();
  return std::string_view(bytes).substr(start, end - start);
}

// The cost grows with the column, so whole rows are better read with each_cell. A column past the
// row's cells, or one behind a malformed cell, gives null; the row number itself must be below
// rows().
json::Value PackedTable::cell(std::size_t row, std::size_t col) const {
  std::string_view rest = row_bytes(row);
  for (std::size_t c = 0; c < width && !rest.empty(); ++c) {
    const std::size_t size = cell_size(rest);
    if (size == kShort || size == kMalformed || size > rest.size()) break;
    if (c == col) return value(rest);
    rest.remove_prefix(size);
  }
  return nullptr;
}

}  // namespace tq::remote_training
