#pragma once

// A small delimited-text reader: double-quote quoting with doubled quotes inside quotes, CR, LF
// or CR LF line ends, rows of any length, no trimming and no header handling. Blank lines give
// no record.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tq::csv {

using Record = std::vector<std::string>;

// Reads records one at a time from bytes that outlive the reader.
class Reader {
 public:
  Reader(std::string_view bytes, char delimiter) : bytes_(bytes), delimiter_(delimiter) {}

  // The next record into `out` (its cells replaced); false once the input has ended.
  bool next(Record& out);

  // 1-based line where the record last returned began.
  std::size_t line() const { return record_line_; }

 private:
  std::string_view bytes_;
  char delimiter_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
  std::size_t last_width_ = 0;
};

// Reads at most `max_records` records. A record holding bytes that are not valid UTF-8 fails
// with a one-line description of where.
Result<std::vector<Record>> read_all(std::string_view bytes, char delimiter, std::size_t max_records);

}  // namespace tq::csv
