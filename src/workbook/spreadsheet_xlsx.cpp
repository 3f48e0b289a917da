// Office Open XML workbooks (xlsx, xlsm): the workbook part, its relationships, shared strings,
// the date formats of the cell styles, and one sheet's cells.

#include <charconv>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include <expat.h>
#include <fmt/format.h>

#include "workbook/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

namespace {

std::string_view folder_of(std::string_view part) {
  std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash);
}

std::string rels_part_of(std::string_view part) {
  std::string_view folder = folder_of(part);
  std::string_view file = folder.empty() ? part : part.substr(folder.size() + 1);
  return folder.empty() ? fmt::format("_rels/{}.rels", file) : fmt::format("{}/_rels/{}.rels", folder, file);
}

bool type_is(std::string_view type, std::string_view last) {
  return type.size() > last.size() && type.ends_with(last) && type[type.size() - last.size() - 1] == '/';
}

// The value of attribute `name` (exact name) among expat's name/value pairs; null when absent.
const XML_Char* attr(const XML_Char** attrs, std::string_view name) {
  for (; attrs && attrs[0]; attrs += 2) {
    if (name == attrs[0]) return attrs[1];
  }
  return nullptr;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text of a rich or plain string item read as it streams: its own <t> elements and the
// first <t> of each of its runs, not phonetic runs.
struct ItemText {
  int depth = 0;  // the item element's
  bool in_run = false;
  bool run_done = false;
  bool run_capture = false;
  std::string text;

  void open(int item_depth) {
    depth = item_depth;
    in_run = run_done = run_capture = false;
    text.clear();
  }
  // Whether the element is one whose text belongs to the item.
  bool start(int d, std::string_view local) {
    if (d == depth + 1) {
      if (local == "t") return true;
      if (local == "r") {
        in_run = true;
        run_done = false;
      }
      return false;
    }
    if (in_run && d == depth + 2 && local == "t" && !run_done) return run_capture = true;
    return false;
  }
  void end(int d, std::string_view local, std::string&& value) {
    if (d == depth + 1) {
      if (local == "t") text += value;
      if (local == "r") in_run = false;
    } else if (run_capture && d == depth + 2) {
      text += value;
      run_capture = false;
      run_done = true;
    }
  }
};

// Cells of a sheet without a named dimension kept from the first pass (about 70 bytes each
// beside their text, more than the sink keeps of them); a sheet with more is read twice instead.
constexpr std::size_t kMaxKeptCells = 65'536;

class XlsxBook final : public Workbook::Impl {
 public:
  explicit XlsxBook(zip::Archive archive) : archive_(std::move(archive)) {}

  Status load() {
    std::string workbook_part = "xl/workbook.xml";
    {
      auto root_rels = TQ_TRY(read_relationships(archive_, "_rels/.rels", "", limits, kept));
      for (const auto& [id, rel] : root_rels.by_id) {
        if (type_is(rel.type, "officeDocument")) workbook_part = rel.target;
      }
      kept.give_back(root_rels.held);
    }
    auto member = archive_.find(workbook_part);
    if (!member) return fail(fmt::format("the archive has no {}", workbook_part));
    auto rels = TQ_TRY(read_relationships(archive_, rels_part_of(workbook_part), folder_of(workbook_part), limits, kept));
    // <workbook><sheets><sheet name=".." r:id=".."/>...: the first <sheets> of the workbook.
    bool in_workbook = false, in_sheets = false, seen_sheets = false;
    StreamedPart parser(workbook_part, {
        .start = [&](int depth, std::string_view local, const XML_Char** attrs, bool&) -> Status {
          if (depth == 1) in_workbook = local == "workbook";
          if (depth == 2 && in_workbook && !seen_sheets && local == "sheets") in_sheets = seen_sheets = true;
          if (depth != 3 || !in_sheets || local != "sheet") return {};
          const XML_Char* name = attr(attrs, "name");
          names.push_back(text::from_utf8_lossy(name ? name : ""));
          const XML_Char* id = attribute(attrs, "id");
          auto rel = rels.by_id.find(id ? id : "");
          if (rel == rels.by_id.end()) {
            return fail(fmt::format("its part \"{}\" holds no relationship for the sheet \"{}\"", rels_part_of(workbook_part),
                                    names.back()));
          }
          // Chart and dialog sheets hold no cells: they read as empty.
          const bool worksheet = rel != rels.by_id.end() && type_is(rel->second.type, "worksheet");
          sheet_parts_.push_back(worksheet ? rel->second.target : std::string());
          return kept.take(held_size(names.back()) + held_size(sheet_parts_.back()));
        },
        .end = [&](int depth, std::string_view, std::string&&) -> Status {
          if (depth == 2) in_sheets = false;
          return {};
        },
        .text = {},
    });
    TQ_CHECK(stream_part(archive_, *member, workbook_part, parser, limits));
    if (!seen_sheets) return fail(fmt::format("{} lists no sheets", workbook_part));
    std::string folder(folder_of(workbook_part));
    std::string shared_part = folder.empty() ? "sharedStrings.xml" : folder + "/sharedStrings.xml";
    std::string styles_part = folder.empty() ? "styles.xml" : folder + "/styles.xml";
    for (const auto& [id, rel] : rels.by_id) {
      if (type_is(rel.type, "sharedStrings")) shared_part = rel.target;
      if (type_is(rel.type, "styles")) styles_part = rel.target;
    }
    kept.give_back(rels.held);
    TQ_CHECK(load_shared_strings(shared_part));
    TQ_CHECK(load_styles(styles_part));
    return {};
  }

  Result<Range> read_sheet_into(std::size_t index, CellSink& sink, HeldBytes& held) override {
    Range measured;
    if (sheet_parts_[index].empty()) return measured;
    const std::string& part = sheet_parts_[index];
    auto member = archive_.find(part);
    if (!member) return fail(fmt::format("the archive has no {}", part));
    // The first pass over the part as it inflates measures the used range. When the sheet names
    // its dimension ahead of its cells, as most writers do, and that fits the limits, the same
    // pass places the cells; they stand when they fill the dimension edge to edge. Without a
    // dimension a small sheet's cells are kept until the range is known. Otherwise the part is
    // read a second time to place the cells in a range of the measured size. Only the sink ever
    // holds the cells, and never the part's text.
    CellRef top{}, bottom{};
    std::uint64_t dim_rows = 0, dim_cols = 0;
    bool filling = false;
    struct Kept {
      std::uint64_t row, col;
      Cell cell;
    };
    auto kept_size = [](const Kept& k) { return sizeof(Kept) + held_size(k.cell.text) - sizeof(std::string); };
    std::deque<Kept> waiting;  // grows in blocks: no copy of what is kept so far
    std::uint64_t waiting_bytes = 0;
    bool keeping = true;
    UsedRange used;
    Status sized;
    std::function<void(std::string_view)> dimension = [&](std::string_view ref) {
      const auto colon = ref.find(':');
      auto a = parse_cell_ref(ref.substr(0, colon));
      auto b = parse_cell_ref(colon == std::string_view::npos ? ref : ref.substr(colon + 1));
      if (!a || !b || !a->has_row || !b->has_row || b->row < a->row || b->col < a->col) return;
      const std::uint64_t rows = b->row - a->row + 1, cols = b->col - a->col + 1;
      if (rows > limits.max_rows || cols > limits.max_cols) return;
      top = *a;
      bottom = *b;
      dim_rows = rows;
      dim_cols = cols;
      sized = sink.size(rows, cols, held);
      filling = true;
      keeping = false;
    };
    TQ_CHECK(walk(*member, part, &dimension, [&](std::uint64_t row, std::uint64_t col, Cell&& cell) -> Status {
      TQ_CHECK(std::move(sized));
      used.note(row, col);
      if (keeping) {
        if (waiting.size() < kMaxKeptCells) {
          Kept k{row, col, std::move(cell)};
          TQ_CHECK(held.take(kept_size(k)));
          waiting_bytes += kept_size(k);
          waiting.push_back(std::move(k));
        } else {
          keeping = false;  // too many to keep: placed in a second pass
          waiting = {};
          held.give_back(waiting_bytes);
          waiting_bytes = 0;
        }
      }
      if (!filling) return {};
      if (row < top.row || row > bottom.row || col < top.col || col > bottom.col) {
        filling = false;  // the dimension was wrong: placed in a second pass
        return {};
      }
      return sink.put(row - top.row, col - top.col, std::move(cell), held);
    }));
    TQ_CHECK(std::move(sized));
    if (!used.size(measured, limits)) return measured;
    if (filling && used.first_row == top.row && used.first_col == top.col && used.last_row == bottom.row &&
        used.last_col == bottom.col && measured.rows == dim_rows && measured.cols == dim_cols) {
      return measured;
    }
    TQ_CHECK(sink.size(measured.rows, measured.cols, held));
    auto place = [&](std::uint64_t row, std::uint64_t col, Cell&& cell) -> Status {
      if (!used.contains(row, col)) return {};
      return sink.put(row - used.first_row, col - used.first_col, std::move(cell), held);
    };
    if (keeping) {
      while (!waiting.empty()) {
        Kept k = std::move(waiting.front());
        waiting.pop_front();
        held.give_back(kept_size(k));
        TQ_CHECK(place(k.row, k.col, std::move(k.cell)));
      }
      return measured;
    }
    TQ_CHECK(walk(*member, part, nullptr, place, true));
    return measured;
  }

 private:
  Status load_shared_strings(const std::string& part) {
    auto member = archive_.find(part);
    if (!member) return {};
    // <sst><si>...</si>...</sst>, streamed: a large table is never held as text or tree.
    bool in_sst = false;
    ItemText item;
    bool in_item = false;
    StreamedPart parser(part, {
        .start = [&](int depth, std::string_view local, const XML_Char**, bool& capture) -> Status {
          if (depth == 1) in_sst = local == "sst";
          if (in_sst && depth == 2 && local == "si") {
            item.open(depth);
            in_item = true;
          } else if (in_item && depth > 2) {
            capture = item.start(depth, local);
          }
          return {};
        },
        .end = [&](int depth, std::string_view local, std::string&& text) -> Status {
          if (in_item && depth > 2) item.end(depth, local, std::move(text));
          if (in_item && depth == 2) {
            // Kept as a cell would hold it: cells then refer to it without a copy.
            in_item = false;
            if (text::is_valid_utf8(item.text)) {
              TQ_CHECK(shared->add(item.text, kept));
            } else {
              TQ_CHECK(shared->add(text::from_utf8_lossy(item.text), kept));
            }
          }
          return {};
        },
        .text = {},
    });
    return stream_part(archive_, *member, part, parser, limits);
  }

  // <styleSheet><numFmts><numFmt/>...</numFmts><cellXfs><xf/>...</cellXfs>: the first of each.
  Status load_styles(const std::string& part) {
    auto member = archive_.find(part);
    if (!member) return {};
    NumberFormats formats;
    std::vector<std::uint32_t> xf_formats;  // resolved once every format is known
    bool in_sheet = false, in_formats = false, seen_formats = false, in_xfs = false, seen_xfs = false;
    StreamedPart parser(part, {
        .start = [&](int depth, std::string_view local, const XML_Char** attrs, bool&) -> Status {
          if (depth == 1) in_sheet = local == "styleSheet";
          if (depth == 2 && in_sheet && !seen_formats && local == "numFmts") in_formats = seen_formats = true;
          if (depth == 2 && in_sheet && !seen_xfs && local == "cellXfs") in_xfs = seen_xfs = true;
          if (depth != 3) return {};
          const XML_Char* id = attr(attrs, "numFmtId");
          if (in_formats && local == "numFmt") {
            const XML_Char* code = attr(attrs, "formatCode");
            if (auto n = parse_u32(id ? id : "")) formats.add(*n, code ? code : "");
          } else if (in_xfs && local == "xf") {
            // A style's format is held as four bytes until the formats are all read.
            TQ_CHECK(kept.take(4));
            xf_formats.push_back(parse_u32(id ? id : "").value_or(0));
          }
          return {};
        },
        .end = [&](int depth, std::string_view, std::string&&) -> Status {
          if (depth == 2) in_formats = in_xfs = false;
          return {};
        },
        .text = {},
    });
    TQ_CHECK(stream_part(archive_, *member, part, parser, limits));
    TQ_CHECK(kept.take(xf_formats.size() * sizeof(NumberStyle)));
    xf_style_.reserve(xf_formats.size());
    for (std::uint32_t id : xf_formats) xf_style_.push_back(formats.style(id));
    kept.give_back(4 * xf_formats.size());
    return {};
  }

  // One <c> element as it was read: its attributes and the values of its last <v> and <is>.
  struct CellXml {
    std::string type;  // the "t" attribute, empty when absent
    std::optional<std::string> ref;
    std::string style;
    bool has_v = false;
    std::string v;
    bool has_is = false;
    std::string inline_text;
  };

  // A shared text is referred to, never copied, so a measuring pass costs no more than a placing one.
  Result<Cell> cell_of(CellXml& c) const {
    const std::string_view type = c.type;
    if (type == "inlineStr") return text_cell(c.has_is ? std::move(c.inline_text) : std::string());
    if (!c.has_v) return Cell();
    std::string_view value = c.v;
    if (type == "s") {
      auto index = parse_u32(value);
      if (!index || *index >= shared->size()) {
        return fail(fmt::format("shared string {} does not exist", text::debug_quote(value)));
      }
      // Each cell refers to the one text: a text used by many cells is held once while the range
      // is waited for, and once by whoever keeps the cells.
      return shared_cell((*shared)[*index], *index);
    }
    if (type == "str") return text_cell(std::move(c.v));
    if (type == "e") return error_cell(value);
    if (type == "d") {
      Cell cell = text_cell(std::move(c.v));
      if (cell.kind == Cell::Kind::Text) cell.kind = Cell::Kind::DateText;
      return cell;
    }
    if (type == "b") {
      Cell cell;
      cell.kind = Cell::Kind::Bool;
      cell.boolean = value == "1" || value == "true";
      return cell;
    }
    if (value.empty()) return Cell();
    double number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size()) return text_cell(std::move(c.v));
    auto style = parse_u32(c.style).value_or(0);
    return number_cell(number, style < xf_style_.size() ? xf_style_[style] : NumberStyle());
  }

  // Streams the sheet part and calls visit(row, col, cell) for each cell that holds a value:
  // <worksheet><sheetData><row><c> ... in the first sheetData of the worksheet.
  template <class F>
  // `dimension`, when given, is called with the worksheet's <dimension ref> if it comes before
  // the cells. `again`: the part's second pass, after a first that read it whole.
  Status walk(std::size_t member, const std::string& part, const std::function<void(std::string_view)>* dimension,
              F&& visit, bool again = false) {
    bool in_worksheet = false, in_data = false, seen_data = false, in_row = false, in_cell = false,
         in_is = false;
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    bool first_row = true;
    CellXml cell;
    ItemText inline_item;
    StreamedPart parser(part, {
        .start = [&](int depth, std::string_view local, const XML_Char** attrs, bool& capture) -> Status {
          if (depth == 1) {
            in_worksheet = local == "worksheet";
          } else if (depth == 2) {
            if (in_worksheet && !seen_data && local == "sheetData") in_data = seen_data = true;
            if (in_worksheet && !seen_data && dimension && local == "dimension") {
              if (const XML_Char* ref = attr(attrs, "ref")) (*dimension)(ref);
            }
          } else if (depth == 3) {
            if (!in_data || local != "row") return {};
            in_row = true;
            if (const XML_Char* number = attr(attrs, "r")) {
              auto parsed = parse_u32(number);
              if (!parsed || *parsed == 0) return fail(fmt::format("bad row number {}", text::debug_quote(number)));
              row = *parsed - 1;
            } else if (!first_row) {
              ++row;
            }
            first_row = false;
            col = 0;
          } else if (depth == 4) {
            if (!in_row || local != "c") return {};
            in_cell = true;
            const XML_Char* type = attr(attrs, "t");
            const XML_Char* ref = attr(attrs, "r");
            const XML_Char* style = attr(attrs, "s");
            cell.type.assign(type ? type : "");
            cell.ref = ref ? std::optional<std::string>(ref) : std::nullopt;
            cell.style.assign(style ? style : "");
            cell.has_v = cell.has_is = false;
          } else if (in_cell && depth == 5) {
            if (local == "v") capture = true;
            if (local == "is") {
              inline_item.open(depth);
              in_is = true;
            }
          } else if (in_is && depth > 5) {
            capture = inline_item.start(depth, local);
          }
          return {};
        },
        .end = [&](int depth, std::string_view local, std::string&& text) -> Status {
          if (in_is && depth > 5) {
            inline_item.end(depth, local, std::move(text));
          } else if (in_cell && depth == 5) {
            if (local == "v") {
              cell.v = std::move(text);
              cell.has_v = true;
            } else if (local == "is" && in_is) {
              cell.inline_text = std::move(inline_item.text);
              cell.has_is = true;
              in_is = false;
            }
          } else if (in_cell && depth == 4) {
            in_cell = false;
            std::uint64_t cell_row = row;
            if (cell.ref) {
              CellRef parsed = TQ_TRY(parse_cell_ref(*cell.ref));
              col = parsed.col;
              if (parsed.has_row) cell_row = parsed.row;
            }
            Cell value = TQ_TRY(cell_of(cell));
            if (has_value(value)) TQ_CHECK(visit(cell_row, col, std::move(value)));
            ++col;
          } else if (in_row && depth == 3) {
            in_row = false;
          } else if (in_data && depth == 2) {
            in_data = false;
          }
          return {};
        },
        .text = {},
    });
    return stream_part(archive_, member, part, parser, limits, again);
  }

  zip::Archive archive_;
  std::vector<std::string> sheet_parts_;
  std::vector<NumberStyle> xf_style_;  // by style: what its number format makes of a number
};

}  // namespace

Result<ImplPtr> open_xlsx(std::string_view bytes, const Limits& limits) {
  auto archive = TQ_TRY(zip::Archive::open_view(bytes, limits.zip));
  return loaded(std::make_unique<XlsxBook>(std::move(archive)), limits);
}

}  // namespace tq::spreadsheet::detail
