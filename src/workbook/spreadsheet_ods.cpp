// OpenDocument spreadsheets (ods): the tables of content.xml, streamed as the part inflates. The
// first pass lists the tables and measures each one's used range; a sheet's read is one more pass
// that places its cells. Repeated rows and cells are measured by their ends and placed as runs:
// an empty run costs its count in arithmetic, a repeated row is handed over once and said to repeat,
// and a text repeated over a run is handed over once as a shared text.

#include <charconv>

#include <fmt/format.h>

#include "workbook/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

namespace {

std::uint64_t repeat_of(const XML_Char** attrs, std::string_view local) {
  const XML_Char* value = attribute(attrs, local);
  if (!value) return 1;
  const std::string_view text(value);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return 1;
  return n;
}

bool is_error_text(std::string_view text) {
  for (std::string_view e : {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!"}) {
    if (text == e) return true;
  }
  return false;
}

bool is_row_container(std::string_view name) {
  return name == "table-header-rows" || name == "table-row-group" || name == "table-rows";
}

// The text of a cell's paragraphs, joined by line feeds, as a document tree gives it: inside a
// paragraph its characters, spaces (text:s), tabs and line breaks, through any nesting of spans,
// annotations left out; a run of white space alone counts only as its element's single child.
class CellText {
 public:
  explicit CellText(const Limits& limits) : limits_(limits) {}

  void begin_cell(int depth) {
    cell_depth_ = depth;
    text_.clear();
    paragraphs_ = 0;
    open_.clear();
    run_.clear();
    skip_depth_ = 0;
  }

  Status start(int depth, std::string_view name, const XML_Char** attrs) {
    if (skip_depth_) return {};
    if (open_.empty()) {
      if (depth == cell_depth_ + 1 && name == "p") {
        if (paragraphs_++ > 0) text_ += '\n';
        open_.push_back(0);
      }
      return {};
    }
    end_run(false);
    open_.back() = 1;
    if (name == "s") {
      // As many spaces as the element says, refused before they are made when they pass what one
      // value may hold.
      const std::uint64_t spaces = repeat_of(attrs, "c");
      if (spaces > limits_.max_value_bytes - std::min<std::uint64_t>(text_.size(), limits_.max_value_bytes)) {
        return fail(value_too_large("a cell", "content.xml", limits_));
      }
      text_.append(static_cast<std::size_t>(spaces), ' ');
      skip_depth_ = depth;
    } else if (name == "tab") {
      text_ += '\t';
      skip_depth_ = depth;
    } else if (name == "line-break") {
      text_ += '\n';
      skip_depth_ = depth;
    } else if (name == "annotation") {
      skip_depth_ = depth;
    } else {
      open_.push_back(0);
    }
    return check();
  }

  Status end(int depth) {
    if (skip_depth_) {
      if (depth == skip_depth_) skip_depth_ = 0;
      return {};
    }
    if (open_.empty()) return {};
    end_run(true);
    open_.pop_back();
    return check();
  }

  Status piece(std::string_view text, StreamedPart::Handler::Piece kind) {
    if (skip_depth_ || open_.empty()) return {};
    using Piece = StreamedPart::Handler::Piece;
    if (kind == Piece::Chars) {
      run_.append(text);
      return {};
    }
    end_run(false);
    if (kind == Piece::Cdata) {
      // A CDATA section is a text node even when blank.
      text_.append(text);
      open_.back() = 1;
    }
    return check();
  }

  std::string take() { return std::move(text_); }

 private:
  void end_run(bool closing) {
    if (run_.empty()) return;
    const bool blank = run_.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank || (closing && !open_.back())) {
      text_ += run_;
      open_.back() = 1;
    }
    run_.clear();
  }
  // Spaces and breaks written as markup may make more text than the cell stores.
  Status check() const {
    if (text_.size() > limits_.max_value_bytes) return fail(value_too_large("a cell", "content.xml", limits_));
    return {};
  }

  const Limits& limits_;
  int cell_depth_ = 0;
  std::string text_;
  int paragraphs_ = 0;
  std::vector<char> open_;  // per open element of the paragraph: whether it has a child node yet
  std::string run_;         // character data since the last markup
  int skip_depth_ = 0;      // the depth of an element whose inside is not text; 0 when none
};

// One cell's attributes as far as its value needs them.
struct CellHead {
  std::string type, value, boolean, date, time;
  bool has_string = false;
  std::string string_value;
  // A formula whose result is an error: its value type says "error" (an extension's attribute
  // beside the office one, which then names the number the error stands in for), and its
  // paragraphs show the error.
  bool error = false;

  void read(const XML_Char** attrs) {
    auto get = [&](std::string_view local, std::string& out) {
      const XML_Char* v = attribute(attrs, local);
      out.assign(v ? v : "");
      return v != nullptr;
    };
    type.clear();
    error = false;
    bool typed = false;
    for (const XML_Char** a = attrs; a && a[0]; a += 2) {
      if (local_name(a[0]) != "value-type") continue;
      if (std::string_view(a[1]) == "error") {
        error = true;
      } else if (!typed) {
        type.assign(a[1]);
        typed = true;
      }
    }
    get("value", value);
    get("boolean-value", boolean);
    get("date-value", date);
    get("time-value", time);
    has_string = get("string-value", string_value);
  }

  // Whether the cell's value needs its paragraphs' text.
  bool needs_text() const {
    if (type.empty() || error) return true;  // a formula that failed shows its error as text
    if (type == "float" || type == "percentage" || type == "currency") {
      double number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      return ec != std::errc() || end != value.data() + value.size();
    }
    if (type == "boolean" || type == "date" || type == "time") return false;
    return !has_string;
  }

  Cell cell(std::string&& text) {
    if (error) return text.empty() ? Cell() : error_cell(text);
    if (type.empty()) return is_error_text(text) ? error_cell(text) : Cell();
    if (type == "float" || type == "percentage" || type == "currency") {
      double number = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      if (ec != std::errc() || end != value.data() + value.size()) return text_cell(std::move(text));
      // A percentage is shown as one; its decimal places live in a style this reader does not
      // follow, so it shows the places the value needs.
      NumberStyle style;
      if (type == "percentage") style = {false, Shown::percent, kShortestDecimals};
      return number_cell(number, style);
    }
    if (type == "boolean") {
      Cell cell;
      cell.kind = Cell::Kind::Bool;
      cell.boolean = boolean == "true" || boolean == "1";
      return cell;
    }
    if (type == "date" || type == "time") {
      Cell cell = text_cell(type == "date" ? std::move(date) : std::move(time));
      if (cell.kind == Cell::Kind::Text) cell.kind = Cell::Kind::DateText;
      return cell;
    }
    if (has_string) return text_cell(std::move(string_value));
    return text_cell(std::move(text));
  }
};

// The tables of content.xml as its markup streams: `on_table(name)` for each table, `on_cell(row,
// col, rows, cols, cell)` for each run of cells that hold one value, `on_row_end(row, rows, any)`
// after each row (`any`: a cell of it held a value). Rows may sit inside header-row, row-group and
// rows containers at any depth; other elements are not looked into.
class TableWalk {
 public:
  struct Visit {
    std::function<Status(std::string_view name)> on_table;
    std::function<Status(std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols, Cell&& cell)> on_cell;
    std::function<Status(std::uint64_t row, std::uint64_t rows, bool any)> on_row_end;
  };

  TableWalk(const Limits& limits, Visit visit) : visit_(std::move(visit)), text_(limits) {}

  StreamedPart::Handler handler() {
    return {
        .start = [this](int depth, std::string_view name, const XML_Char** attrs, bool&) { return start(depth, name, attrs); },
        .end = [this](int depth, std::string_view name, std::string&&) { return end(depth, name); },
        .text = [this](std::string_view piece, StreamedPart::Handler::Piece kind) -> Status {
          return in_cell_ && wants_text_ ? text_.piece(piece, kind) : Status();
        },
    };
  }

 private:
  Status start(int depth, std::string_view name, const XML_Char** attrs) {
    if (in_cell_) return wants_text_ ? text_.start(depth, name, attrs) : Status();
    if (depth == 1) root_ = name == "document-content";
    if (depth == 2 && root_ && !seen_body_ && name == "body") in_body_ = seen_body_ = true;
    if (depth == 3 && in_body_ && !seen_sheet_ && name == "spreadsheet") in_sheet_ = seen_sheet_ = true;
    if (depth == 4 && in_sheet_ && name == "table") {
      reach_ = 4;
      row_ = 0;
      const XML_Char* table_name = attribute(attrs, "name");
      return visit_.on_table(table_name ? table_name : "");
    }
    if (row_depth_) {
      if (depth == row_depth_ + 1 && (name == "table-cell" || name == "covered-table-cell")) {
        in_cell_ = true;
        cell_depth_ = depth;
        cols_ = repeat_of(attrs, "number-columns-repeated");
        head_.read(attrs);
        wants_text_ = head_.needs_text();
        text_.begin_cell(depth);
      }
      return {};
    }
    if (reach_ == 0 || depth != reach_ + 1) return {};
    if (is_row_container(name)) reach_ = depth;
    if (name == "table-row") {
      row_depth_ = depth;
      rows_ = repeat_of(attrs, "number-rows-repeated");
      col_ = 0;
      any_ = false;
    }
    return {};
  }

  Status end(int depth, std::string_view name) {
    if (in_cell_ && depth > cell_depth_) return wants_text_ ? text_.end(depth) : Status();
    if (in_cell_) {
      in_cell_ = false;
      Cell cell = head_.cell(wants_text_ ? text_.take() : std::string());
      if (has_value(cell)) {
        any_ = true;
        TQ_CHECK(visit_.on_cell(row_, col_, rows_, cols_, std::move(cell)));
      }
      col_ = saturating_add(col_, cols_);
      return {};
    }
    if (row_depth_ && depth == row_depth_) {
      row_depth_ = 0;
      TQ_CHECK(visit_.on_row_end(row_, rows_, any_));
      row_ = saturating_add(row_, rows_);
      return {};
    }
    if (reach_ && depth == reach_) {
      // A container ends, or the table itself.
      reach_ = depth == 4 ? 0 : depth - 1;
      return {};
    }
    if (depth == 3 && name == "spreadsheet") in_sheet_ = false;
    if (depth == 2 && name == "body") in_body_ = false;
    return {};
  }

  Visit visit_;

 public:
  bool saw_spreadsheet() const { return seen_sheet_; }

 private:
  CellText text_;
  CellHead head_;
  bool root_ = false, in_body_ = false, seen_body_ = false, in_sheet_ = false, seen_sheet_ = false;
  int reach_ = 0;      // the depth of the table or the row container rows are looked for in; 0: none
  int row_depth_ = 0;  // the open row's depth; 0: none
  bool in_cell_ = false;
  bool wants_text_ = false;
  int cell_depth_ = 0;
  std::uint64_t row_ = 0, rows_ = 1, col_ = 0, cols_ = 1;
  bool any_ = false;
};

class OdsBook final : public Workbook::Impl {
 public:
  OdsBook(zip::Archive archive, std::size_t member) : archive_(std::move(archive)), member_(member) {}

  // The first pass: every table's name and used range.
  Status load() {
    TableWalk walk(limits, {
        .on_table = [&](std::string_view name) -> Status {
          names.push_back(text::from_utf8_lossy(name));
          TQ_CHECK(kept.take(held_size(names.back()) + sizeof(UsedRange)));
          used_.emplace_back();
          return {};
        },
        .on_cell = [&](std::uint64_t row, std::uint64_t col, std::uint64_t rows, std::uint64_t cols, Cell&&) -> Status {
          used_.back().note(row, col, rows, cols);
          return {};
        },
        .on_row_end = [](std::uint64_t, std::uint64_t, bool) { return Status(); },
    });
    StreamedPart parser("content.xml", walk.handler());
    TQ_CHECK(stream_part(archive_, member_, "content.xml", parser, limits));
    if (!walk.saw_spreadsheet()) return fail("content.xml holds no spreadsheet");
    return {};
  }

  Result<Range> read_sheet_into(std::size_t index, CellSink& sink, HeldBytes& held) override {
    const UsedRange& used = used_[index];
    Range measured;
    if (!used.size(measured, limits)) return measured;
    TQ_CHECK(sink.size(measured.rows, measured.cols, held));
    std::size_t table = 0;
    bool here = false;
    // A text over a run of cells is handed over once, kept among the workbook's shared texts: each
    // of its cells names it. (A repeated row is handed over once and said to repeat.)
    TableWalk walk(limits, {
        .on_table = [&](std::string_view) -> Status {
          here = table++ == index;
          return {};
        },
        .on_cell = [&](std::uint64_t row, std::uint64_t col, std::uint64_t, std::uint64_t cols, Cell&& cell) -> Status {
          if (!here) return {};
          if (cols > 1 && cell.kind == Cell::Kind::Text) {
            const auto id = static_cast<std::uint32_t>(shared->size());
            TQ_CHECK(shared->add(cell.text, held));
            cell = shared_cell((*shared)[id], id);
          }
          // The measure holds every run within the range: no span passes its ends.
          for (std::uint64_t c = 0; c < cols; ++c) {
            TQ_CHECK(sink.put(row - used.first_row, col - used.first_col + c, Cell(cell), held));
          }
          return {};
        },
        .on_row_end = [&](std::uint64_t row, std::uint64_t rows, bool any) -> Status {
          if (!here || !any || rows < 2) return {};
          return sink.repeat_row(row - used.first_row, rows - 1, held);
        },
    });
    StreamedPart parser("content.xml", walk.handler());
    TQ_CHECK(stream_part(archive_, member_, "content.xml", parser, limits, true));
    return measured;
  }

 private:
  zip::Archive archive_;
  std::size_t member_;
  std::vector<UsedRange> used_;
};

}  // namespace

Result<ImplPtr> open_ods(std::string_view bytes, const Limits& limits) {
  auto archive = TQ_TRY(zip::Archive::open_view(bytes, limits.zip));
  auto member = archive.find("content.xml");
  if (!member) return fail("the archive has no content.xml");
  return loaded(std::make_unique<OdsBook>(std::move(archive), *member), limits);
}

}  // namespace tq::spreadsheet::detail
