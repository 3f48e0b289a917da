/*
 * Splits delimited text into records in one forward pass over a view of the bytes. Each next call
 * resumes at the saved position, skips blank lines, then gathers fields until a line end or the
 * end of the input, and leaves line and field counts that describe the record just returned.
 * read_each drives a Reader over a whole text, passes good records to a callback and stops at the
 * first broken one.
 */
#include "core/csv.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace tq::csv {

bool Reader::next(Record& out) {
  out.clear();
  fields_ = 0;
  unclosed_line_ = 0;
  // Rows are mostly as wide as the one before: one allocation per row instead of several.
  out.reserve(std::min(last_width_, keep_));
  const std::size_t n = bytes_.size();
  // Blank lines give no record.
  while (pos_ < n && (bytes_[pos_] == '\n' || bytes_[pos_] == '\r')) {
    if (bytes_[pos_] == '\r' && pos_ + 1 < n && bytes_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }
  if (pos_ >= n) return false;
  record_line_ = line_;
  std::string field;
  for (;;) {
    const bool quoted = pos_ < n && bytes_[pos_] == '"';
    // Counted before the limit is applied: with keep_ at 2 the third field tests 2 < 2, so it is
    // read over yet still counted.
    const bool kept = fields_++ < keep_;
    if (quoted) {
      const std::size_t opened_on = line_;
      field.clear();
      ++pos_;
      for (;;) {
        std::size_t quote = bytes_.find('"', pos_);
        if (quote == std::string_view::npos) {  // unterminated: the rest is the field
          unclosed_line_ = opened_on;
          std::string_view rest = bytes_.substr(pos_);
          for (char c : rest) line_ += c == '\n';
          if (kept) field.append(rest);
          pos_ = n;
          break;
        }
        std::string_view part = bytes_.substr(pos_, quote - pos_);
        // Only line feeds count here, so a CR LF inside quotes moves the line number by one.
        for (char c : part) line_ += c == '\n';
        if (kept) field.append(part);
        pos_ = quote + 1;
        if (pos_ < n && bytes_[pos_] == '"') {
          if (kept) field.push_back('"');
          ++pos_;
          continue;
        }
        break;
      }
    }
    // Unquoted text, or what follows a closing quote, up to the delimiter or the line end.
    std::size_t start = pos_;
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(bytes_[pos_]);
      // c is 0 to 255 once widened to int, so a kNoDelimiter of -1 never matches and the whole
      // line is one field.
      if (c == delimiter_ || c == '\n' || c == '\r') break;
      ++pos_;
    }
    if (kept && quoted) {
      field.append(bytes_.substr(start, pos_ - start));
      out.push_back(field);
    } else if (kept) {
      out.emplace_back(bytes_.substr(start, pos_ - start));
    }
    // Checked only after the field is stored: "a," at the end of the input gives "a" and then an
    // empty second field.
    if (pos_ >= n) break;
    const auto c = static_cast<unsigned char>(bytes_[pos_++]);
    if (c == delimiter_) continue;
    if (c == '\r' && pos_ < n && bytes_[pos_] == '\n') ++pos_;
    ++line_;
    break;
  }
  last_width_ = out.size();
  return true;
}

Status read_each(std::string_view bytes, int delimiter, std::size_t max_records,
                 const std::function<void(Record&, std::size_t fields)>& take, std::size_t keep_fields) {
  Reader reader(bytes, delimiter);
  reader.keep_at_most(keep_fields);
  Record record;
  for (std::size_t count = 0; count < max_records && reader.next(record); ++count) {
    // Tested before take, so the runaway record is never handed over; the records before it
    // already have been.
    if (const std::size_t line = reader.unclosed_quote_line()) {
      return fail(fmt::format("the quoted field that opens on line {} is never closed", line));
    }
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (!text::is_valid_utf8(record[i])) {
        return fail(fmt::format("invalid UTF-8 in field {} of the record on line {}", i + 1,
                                reader.line()));
      }
    }
    take(record, reader.fields());
  }
  return {};
}

}  // namespace tq::csv
