#pragma once

// A small delimited-text reader: double-quote quoting with doubled quotes inside quotes, CR, LF
// or CR LF line ends, rows of any length, no trimming and no header handling. Blank lines give
// no record. Read with kNoDelimiter, every record is one field: a text of one column.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tq::csv {

using Record = std::vector<std::string>;

inline constexpr int kNoDelimiter = -1;

// Reads records one at a time from bytes that outlive the reader.
class Reader {
 public:
  // `delimiter`: an ASCII character, or kNoDelimiter.
  Reader(std::string_view bytes, int delimiter) : bytes_(bytes), delimiter_(delimiter) {}

  // The next record into `out` (its cells replaced); false once the input has ended.
  bool next(Record& out);

  // Keeps at most `fields` fields of each record; the rest are read over, only counted, so that a
  // record of millions of fields costs its count, not its cells.
  void keep_at_most(std::size_t fields) { keep_ = fields; }

  // The fields of the record last returned, those read over included.
  std::size_t fields() const { return fields_; }

  // 1-based line where the record last returned began.
  std::size_t line() const { return record_line_; }

  // The 1-based line on which a quoted field of the record last returned opened and never closed
  // (the rest of the input became that field); 0 when every quoted field closed.
  std::size_t unclosed_quote_line() const { return unclosed_line_; }

 private:
  std::string_view bytes_;
  int delimiter_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
  std::size_t last_width_ = 0;
  std::size_t keep_ = static_cast<std::size_t>(-1);
  std::size_t fields_ = 0;
  std::size_t unclosed_line_ = 0;
};

// Hands at most `max_records` records to `take` in turn, each of which it may move from, so that
// no more than one record is held here at a time, with the record's number of fields: at most
// `keep_fields` of them are kept (see Reader::keep_at_most). A record holding bytes that are not
// valid UTF-8 in a kept field, or a quoted field that never closes (which would take in every
// record after it), fails with a one-line description of where.
Status read_each(std::string_view bytes, int delimiter, std::size_t max_records,
                 const std::function<void(Record&, std::size_t fields)>& take,
                 std::size_t keep_fields = static_cast<std::size_t>(-1));

}  // namespace tq::csv
