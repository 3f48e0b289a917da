// OpenDocument spreadsheets (ods): the tables of content.xml. Repeated rows and cells are
// measured and placed as runs, never expanded beyond the used range.

#include <charconv>

#include <fmt/format.h>

#include "core/spreadsheet_formats.h"
#include "core/text.h"

namespace tq::spreadsheet::detail {

namespace {

std::uint64_t repeat_of(const pugi::xml_node& node, std::string_view local) {
  std::string_view text = attribute(node, local).value();
  if (text.empty()) return 1;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return 1;
  return n;
}

// The text of one paragraph: its characters, spaces (text:s), tabs and line breaks, through
// any nesting of spans, walked without recursion.
void paragraph_text(const pugi::xml_node& p, std::string& out) {
  pugi::xml_node node = p.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      out += node.value();
    } else if (node.type() == pugi::node_element) {
      std::string_view name = local_name(node.name());
      if (name == "s") {
        out.append(std::min<std::uint64_t>(repeat_of(node, "c"), 1024), ' ');
      } else if (name == "tab") {
        out += '\t';
      } else if (name == "line-break") {
        out += '\n';
      } else if (name != "annotation" && node.first_child()) {
        node = node.first_child();
        continue;
      }
    }
    while (node && !node.next_sibling() && node != p) node = node.parent();
    if (!node || node == p) break;
    node = node.next_sibling();
  }
}

std::string cell_text(const pugi::xml_node& cell) {
  std::string out;
  bool first = true;
  for (pugi::xml_node p = cell.first_child(); p; p = p.next_sibling()) {
    if (local_name(p.name()) != "p") continue;
    if (!first) out += '\n';
    first = false;
    paragraph_text(p, out);
  }
  return out;
}

bool is_error_text(std::string_view text) {
  for (std::string_view e : {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!"}) {
    if (text == e) return true;
  }
  return false;
}

Cell cell_of(const pugi::xml_node& node) {
  std::string_view type = attribute(node, "value-type").value();
  if (type.empty()) {
    // A formula that failed shows its error as text and carries no value type.
    std::string text = cell_text(node);
    return is_error_text(text) ? error_cell(text) : Cell();
  }
  if (type == "float" || type == "percentage" || type == "currency") {
    std::string_view value = attribute(node, "value").value();
    double number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size()) return text_cell(cell_text(node));
    return number_cell(number, false);
  }
  if (type == "boolean") {
    Cell cell;
    cell.kind = Cell::Kind::Bool;
    std::string_view value = attribute(node, "boolean-value").value();
    cell.boolean = value == "true" || value == "1";
    return cell;
  }
  if (type == "date" || type == "time") {
    Cell cell = text_cell(attribute(node, type == "date" ? "date-value" : "time-value").value());
    if (cell.kind == Cell::Kind::Text) cell.kind = Cell::Kind::DateText;
    return cell;
  }
  if (auto value = attribute(node, "string-value"); !value.empty()) return text_cell(value.value());
  return text_cell(cell_text(node));
}

bool is_row_container(std::string_view name) {
  return name == "table-header-rows" || name == "table-row-group" || name == "table-rows";
}

// Calls visit(row, col, rows, cols, cell) for each run of cells that hold one value. Rows may
// sit inside header-row, row-group and rows containers at any depth; they are walked without
// recursion.
template <class F>
void walk(const pugi::xml_node& table, F&& visit) {
  std::uint64_t row = 0;
  pugi::xml_node node = table.first_child();
  while (node) {
    std::string_view name = local_name(node.name());
    if (node.type() == pugi::node_element && is_row_container(name) && node.first_child()) {
      node = node.first_child();
      continue;
    }
    if (node.type() == pugi::node_element && name == "table-row") {
      const std::uint64_t rows = repeat_of(node, "number-rows-repeated");
      std::uint64_t col = 0;
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        std::string_view cell_name = local_name(c.name());
        if (cell_name != "table-cell" && cell_name != "covered-table-cell") continue;
        const std::uint64_t cols = repeat_of(c, "number-columns-repeated");
        Cell cell = cell_of(c);
        if (has_value(cell)) visit(row, col, rows, cols, cell);
        col = saturating_add(col, cols);
      }
      row = saturating_add(row, rows);
    }
    while (node && !node.next_sibling() && node != table) node = node.parent();
    if (!node || node == table) break;
    node = node.next_sibling();
  }
}

class OdsBook final : public Workbook::Impl {
 public:
  explicit OdsBook(std::string content) : content_(std::move(content)) {}

  Status load() {
    TQ_CHECK(load_xml(doc_, content_, "content.xml"));
    pugi::xml_node spreadsheet =
        child(child(child(doc_, "document-content"), "body"), "spreadsheet");
    if (!spreadsheet) return fail("content.xml holds no spreadsheet");
    for (pugi::xml_node t = spreadsheet.first_child(); t; t = t.next_sibling()) {
      if (local_name(t.name()) != "table") continue;
      names.push_back(text::from_utf8_lossy(attribute(t, "name").value()));
      tables_.push_back(t);
    }
    return {};
  }

  Result<Range> read_sheet(std::size_t index) override {
    Range range;
    RangeBuilder builder(limits);
    walk(tables_[index], [&](std::uint64_t row, std::uint64_t col, std::uint64_t rows,
                             std::uint64_t cols, const Cell&) { builder.note(row, col, rows, cols); });
    if (builder.size(range, limits)) {
      // A repeated row or cell counts once for each place it fills; past the budget nothing
      // more is placed.
      Status placed;
      walk(tables_[index], [&](std::uint64_t row, std::uint64_t col, std::uint64_t rows,
                               std::uint64_t cols, const Cell& cell) {
        if (placed) placed = builder.put(range, row, col, cell, rows, cols);
      });
      if (!placed) return fail(placed.error());
    }
    return range;
  }

 private:
  std::string content_;  // parsed in place: outlives doc_
  pugi::xml_document doc_;
  std::vector<pugi::xml_node> tables_;
};

}  // namespace

Result<ImplPtr> open_ods(std::string_view bytes, const Limits& limits) {
  auto archive = TQ_TRY(zip::Archive::open_view(bytes, limits.zip));
  // The part is held whole and parsed into a tree: its values are measured as it streams first.
  if (auto member = archive.find("content.xml")) {
    ValueMeter meter("content.xml", limits);
    TQ_CHECK(archive.read_to(*member, [&](std::string_view chunk) { return meter.feed(chunk); }));
  }
  auto content = TQ_TRY(read_part(archive, "content.xml"));
  if (!content) return fail("the archive has no content.xml");
  auto book = std::make_unique<OdsBook>(std::move(*content));
  TQ_CHECK(book->load());
  return ImplPtr(std::move(book));
}

}  // namespace tq::spreadsheet::detail
