// Office Open XML workbooks (xlsx, xlsm): the workbook part, its relationships, shared strings,
// the date formats of the cell styles, and one sheet's cells.

#include <charconv>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include <expat.h>
#include <fmt/format.h>

#include "core/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

Result<std::optional<std::string>> read_part(zip::Archive& archive, std::string_view name) {
  auto index = archive.find(name);
  if (!index) return std::optional<std::string>();
  return std::optional<std::string>(TQ_TRY(archive.read(*index, UINT64_MAX)));
}

Status load_xml(pugi::xml_document& doc, std::string& bytes, std::string_view part) {
  pugi::xml_parse_result parsed = doc.load_buffer_inplace(
      bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) {
    return fail(fmt::format("{} is not well-formed XML: {} at byte {}", part, parsed.description(),
                            parsed.offset));
  }
  return {};
}

namespace {

struct Relationship {
  std::string type;
  std::string target;
};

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

// Relationships of a part by id, targets resolved against the part's folder; none when the
// part has no relationships.
Result<std::unordered_map<std::string, Relationship>> read_rels(zip::Archive& archive,
                                                              std::string_view part) {
  std::unordered_map<std::string, Relationship> out;
  std::string name = rels_part_of(part);
  auto bytes = TQ_TRY(read_part(archive, name));
  if (!bytes) return out;
  pugi::xml_document doc;
  TQ_CHECK(load_xml(doc, *bytes, name));
  pugi::xml_node root = child(doc, "Relationships");
  for (pugi::xml_node rel = root.first_child(); rel; rel = rel.next_sibling()) {
    if (local_name(rel.name()) != "Relationship") continue;
    if (std::string_view(rel.attribute("TargetMode").value()) == "External") continue;
    out[rel.attribute("Id").value()] =
        Relationship{rel.attribute("Type").value(),
                     resolve_part(folder_of(part), rel.attribute("Target").value())};
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A part parsed as it is inflated, in pieces, so that neither its text nor a tree of it is ever
// held whole. The handler sees element starts and ends by depth (the root element is depth 1)
// and, for the element it asks to capture, the text a document tree would give as that
// element's value: its first text child, where white space alone counts only as the element's
// single child, as the workbook parts' other readers see it.
class StreamedPart {
 public:
  struct Handler {
    // `attrs`: name, value, name, value, ..., null. True to capture the element's text.
    std::function<Status(int depth, std::string_view local, const XML_Char** attrs, bool& capture)> start;
    // `text`: the captured value (empty when not captured or when it has no text).
    std::function<Status(int depth, std::string_view local, std::string&& text)> end;
  };

  StreamedPart(std::string part, Handler handler) : part_(std::move(part)), handler_(std::move(handler)) {
    parser_ = XML_ParserCreate(nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &StreamedPart::on_start, &StreamedPart::on_end);
    XML_SetCharacterDataHandler(parser_, &StreamedPart::on_text);
    XML_SetCdataSectionHandler(parser_, &StreamedPart::on_cdata_start, &StreamedPart::on_cdata_end);
    XML_SetCommentHandler(parser_, &StreamedPart::on_comment);
    XML_SetProcessingInstructionHandler(parser_, &StreamedPart::on_pi);
    // No DTD is read and no entity beyond the predefined ones is expanded.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser_, &StreamedPart::on_entity_decl);
  }
  ~StreamedPart() { XML_ParserFree(parser_); }
  StreamedPart(const StreamedPart&) = delete;
  StreamedPart& operator=(const StreamedPart&) = delete;

  Status feed(std::string_view chunk) { return parse(chunk.data(), chunk.size(), false); }
  Status finish() { return parse(nullptr, 0, true); }

 private:
  Status parse(const char* data, std::size_t size, bool last) {
    while (size > 0 || last) {
      const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
      if (XML_Parse(parser_, data, piece, last) == XML_STATUS_ERROR) {
        if (!error_.empty()) return fail(std::move(error_));
        return fail(fmt::format("{} is not well-formed XML: {} at byte {}", part_,
                                XML_ErrorString(XML_GetErrorCode(parser_)), XML_GetCurrentByteIndex(parser_)));
      }
      data += piece;
      size -= static_cast<std::size_t>(piece);
      if (last) break;
    }
    return {};
  }

  void stop(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  // The text run read so far becomes a node; `closing`: the element's end tag follows it.
  void end_run(bool closing) {
    if (!capturing_ || run_.empty()) return;
    const bool blank = run_.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank || (closing && !has_child_)) keep(std::move(run_));
    run_.clear();
  }
  void keep(std::string&& text) {
    has_child_ = true;
    if (!has_text_) {
      text_ = std::move(text);
      has_text_ = true;
    }
  }

  static void on_start(void* self_ptr, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<StreamedPart*>(self_ptr);
    if (self->capturing_ && self->depth_ == self->capture_depth_) {
      self->end_run(false);
      self->has_child_ = true;
    }
    ++self->depth_;
    bool capture = false;
    if (auto ok = self->handler_.start(self->depth_, local_name(name), attrs, capture); !ok) {
      return self->stop(std::move(ok).error());
    }
    if (capture && !self->capturing_) {
      self->capturing_ = true;
      self->capture_depth_ = self->depth_;
      self->has_child_ = self->has_text_ = false;
      self->text_.clear();
      self->run_.clear();
    }
  }
  static void on_end(void* self_ptr, const XML_Char* name) {
    auto* self = static_cast<StreamedPart*>(self_ptr);
    std::string text;
    if (self->capturing_ && self->depth_ == self->capture_depth_) {
      self->end_run(true);
      self->capturing_ = false;
      text = std::move(self->text_);
      self->text_.clear();
    }
    const int depth = self->depth_--;
    if (auto ok = self->handler_.end(depth, local_name(name), std::move(text)); !ok) {
      self->stop(std::move(ok).error());
    }
  }
  static void on_text(void* self_ptr, const XML_Char* text, int length) {
    auto* self = static_cast<StreamedPart*>(self_ptr);
    if (!self->capturing_ || self->depth_ != self->capture_depth_) return;
    (self->in_cdata_ ? self->cdata_ : self->run_).append(text, static_cast<std::size_t>(length));
  }
  static void on_cdata_start(void* self_ptr) {
    auto* self = static_cast<StreamedPart*>(self_ptr);
    if (!self->capturing_ || self->depth_ != self->capture_depth_) return;
    self->end_run(false);
    self->in_cdata_ = true;
    self->cdata_.clear();
  }
  static void on_cdata_end(void* self_ptr) {
    auto* self = static_cast<StreamedPart*>(self_ptr);
    if (!self->in_cdata_) return;
    self->in_cdata_ = false;
    self->keep(std::move(self->cdata_));  // a CDATA section is a text node even when blank
    self->cdata_.clear();
  }
  // Comments and processing instructions are no nodes, but they end a text run.
  static void on_comment(void* self_ptr, const XML_Char*) { static_cast<StreamedPart*>(self_ptr)->split_run(); }
  static void on_pi(void* self_ptr, const XML_Char*, const XML_Char*) {
    static_cast<StreamedPart*>(self_ptr)->split_run();
  }
  void split_run() {
    if (capturing_ && depth_ == capture_depth_) end_run(false);
  }
  static void on_entity_decl(void* self_ptr, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    auto* self = static_cast<StreamedPart*>(self_ptr);
    self->stop(fmt::format("{} is not well-formed XML: it declares entities", self->part_));
  }

  std::string part_;
  Handler handler_;
  XML_Parser parser_ = nullptr;
  std::string error_;
  int depth_ = 0;
  bool capturing_ = false;
  int capture_depth_ = 0;
  bool has_child_ = false;  // the captured element has a child node already
  bool has_text_ = false;
  bool in_cdata_ = false;
  std::string text_;   // the captured element's value
  std::string run_;    // character data since the last markup
  std::string cdata_;  // the open CDATA section
};

// The value of attribute `name` (exact name) among expat's name/value pairs; null when absent.
const XML_Char* attr(const XML_Char** attrs, std::string_view name) {
  for (; attrs && attrs[0]; attrs += 2) {
    if (name == attrs[0]) return attrs[1];
  }
  return nullptr;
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
    auto root_rels = TQ_TRY(read_rels(archive_, ""));
    for (const auto& [id, rel] : root_rels) {
      if (type_is(rel.type, "officeDocument")) workbook_part = rel.target;
    }
    auto workbook = TQ_TRY(read_part(archive_, workbook_part));
    if (!workbook) return fail(fmt::format("the archive has no {}", workbook_part));
    auto rels = TQ_TRY(read_rels(archive_, workbook_part));
    pugi::xml_document doc;
    TQ_CHECK(load_xml(doc, *workbook, workbook_part));
    pugi::xml_node sheets = child(child(doc, "workbook"), "sheets");
    if (!sheets) return fail(fmt::format("{} lists no sheets", workbook_part));
    for (pugi::xml_node sheet = sheets.first_child(); sheet; sheet = sheet.next_sibling()) {
      if (local_name(sheet.name()) != "sheet") continue;
      names.push_back(text::from_utf8_lossy(sheet.attribute("name").value()));
      auto rel = rels.find(attribute(sheet, "id").value());
      // Chart and dialog sheets hold no cells: they read as empty.
      bool worksheet = rel != rels.end() && type_is(rel->second.type, "worksheet");
      sheet_parts_.push_back(worksheet ? rel->second.target : std::string());
    }
    std::string folder(folder_of(workbook_part));
    std::string shared_part = folder.empty() ? "sharedStrings.xml" : folder + "/sharedStrings.xml";
    std::string styles_part = folder.empty() ? "styles.xml" : folder + "/styles.xml";
    for (const auto& [id, rel] : rels) {
      if (type_is(rel.type, "sharedStrings")) shared_part = rel.target;
      if (type_is(rel.type, "styles")) styles_part = rel.target;
    }
    TQ_CHECK(load_shared_strings(shared_part));
    TQ_CHECK(load_styles(styles_part));
    return {};
  }

  Result<Range> read_sheet(std::size_t index) override {
    RangeSink sink;
    Range measured = TQ_TRY(read_sheet_into(index, sink));
    if (sink.range.rows != measured.rows || sink.range.cols != measured.cols) return measured;
    return std::move(sink.range);
  }

  Result<Range> read_sheet_into(std::size_t index, CellSink& sink) override {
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
    std::deque<Kept> kept;  // grows in blocks: no copy of what is kept so far
    bool keeping = true;
    bool any = false;
    std::uint64_t first_row = UINT64_MAX, first_col = UINT64_MAX, last_row = 0, last_col = 0;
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
      sink.size(rows, cols);
      filling = true;
      keeping = false;
    };
    ExpansionBudget budget(limits);
    TQ_CHECK(walk(*member, part, &dimension, [&](std::uint64_t row, std::uint64_t col, Cell&& cell) -> Status {
      any = true;
      first_row = std::min(first_row, row);
      first_col = std::min(first_col, col);
      last_row = std::max(last_row, row);
      last_col = std::max(last_col, col);
      if (keeping) {
        if (kept.size() < kMaxKeptCells) {
          // Kept cells are held as they would be placed: they count the same.
          TQ_CHECK(budget.spend(cell));
          kept.push_back(Kept{row, col, std::move(cell)});
        } else {
          keeping = false;  // too many to keep: placed in a second pass
          kept = {};
        }
      }
      if (!filling) return {};
      if (row < top.row || row > bottom.row || col < top.col || col > bottom.col) {
        filling = false;  // the dimension was wrong: placed in a second pass
        return {};
      }
      TQ_CHECK(budget.spend(cell));
      sink.put(row - top.row, col - top.col, std::move(cell));
      return {};
    }));
    if (!any) return measured;
    measured.rows = saturating_add(last_row - first_row, 1);
    measured.cols = saturating_add(last_col - first_col, 1);
    if (filling && first_row == top.row && first_col == top.col && last_row == bottom.row && last_col == bottom.col &&
        measured.rows == dim_rows && measured.cols == dim_cols) {
      return measured;
    }
    if (measured.rows > limits.max_rows || measured.cols > limits.max_cols) return measured;
    sink.size(measured.rows, measured.cols);
    ExpansionBudget placed(limits);
    auto place = [&](std::uint64_t row, std::uint64_t col, Cell&& cell) -> Status {
      if (row < first_row || row > last_row || col < first_col || col > last_col) return {};
      TQ_CHECK(placed.spend(cell));
      sink.put(row - first_row, col - first_col, std::move(cell));
      return {};
    };
    if (keeping) {
      for (Kept& k : kept) TQ_CHECK(place(k.row, k.col, std::move(k.cell)));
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
            shared_.push_back(text::is_valid_utf8(item.text) ? std::move(item.text) : text::from_utf8_lossy(item.text));
            in_item = false;
          }
          return {};
        },
    });
    ValueMeter meter(part, limits);
    TQ_CHECK(archive_.read_to(*member, [&](std::string_view chunk) -> Status {
      TQ_CHECK(meter.feed(chunk));
      return parser.feed(chunk);
    }));
    return parser.finish();
  }

  Status load_styles(const std::string& part) {
    auto bytes = TQ_TRY(read_part(archive_, part));
    if (!bytes) return {};
    pugi::xml_document doc;
    TQ_CHECK(load_xml(doc, *bytes, part));
    pugi::xml_node sheet = child(doc, "styleSheet");
    std::unordered_map<std::uint32_t, bool> custom;
    for (pugi::xml_node f = child(sheet, "numFmts").first_child(); f; f = f.next_sibling()) {
      if (local_name(f.name()) != "numFmt") continue;
      if (auto id = parse_u32(f.attribute("numFmtId").value())) {
        custom[*id] = is_date_format_code(f.attribute("formatCode").value());
      }
    }
    for (pugi::xml_node xf = child(sheet, "cellXfs").first_child(); xf; xf = xf.next_sibling()) {
      if (local_name(xf.name()) != "xf") continue;
      auto id = parse_u32(xf.attribute("numFmtId").value()).value_or(0);
      auto found = custom.find(id);
      xf_date_.push_back(found != custom.end() ? found->second : is_builtin_date_format(id));
    }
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
      if (!index || *index >= shared_.size()) {
        return fail(fmt::format("shared string {} does not exist", text::debug_quote(value)));
      }
      // Each cell refers to the one text: a text used by many cells is held once while the range
      // is waited for, and its copies are made, if ever, only by whoever keeps the cells.
      const std::string& text = shared_[*index];
      Cell cell;
      if (text.empty()) return cell;
      cell.kind = Cell::Kind::Text;
      cell.shared = &text;
      return cell;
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
    return number_cell(number, style < xf_date_.size() && xf_date_[style]);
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
    });
    ValueMeter meter(part, limits);
    auto feed = [&](std::string_view chunk) -> Status {
      TQ_CHECK(meter.feed(chunk));
      return parser.feed(chunk);
    };
    TQ_CHECK(again ? archive_.read_again_to(member, feed) : archive_.read_to(member, feed));
    return parser.finish();
  }

  zip::Archive archive_;
  std::vector<std::string> sheet_parts_;
  std::vector<std::string> shared_;
  std::vector<bool> xf_date_;
};

}  // namespace

Result<ImplPtr> open_xlsx(std::string_view bytes, const Limits& limits) {
  auto archive = TQ_TRY(zip::Archive::open_view(bytes, limits.zip));
  auto book = std::make_unique<XlsxBook>(std::move(archive));
  book->limits = limits;
  TQ_CHECK(book->load());
  return ImplPtr(std::move(book));
}

}  // namespace tq::spreadsheet::detail
