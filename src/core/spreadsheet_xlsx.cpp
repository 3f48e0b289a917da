// Office Open XML workbooks (xlsx, xlsm): the workbook part, its relationships, shared strings,
// the date formats of the cell styles, and one sheet's cells.

#include <charconv>
#include <unordered_map>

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

// Text of a rich or plain string item: its own <t> and the <t> of its runs, not phonetic runs.
std::string string_item(const pugi::xml_node& si) {
  std::string out;
  for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
    std::string_view name = local_name(c.name());
    if (name == "t") {
      out += c.child_value();
    } else if (name == "r") {
      out += child(c, "t").child_value();
    }
  }
  return out;
}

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
    Range range;
    if (sheet_parts_[index].empty()) return range;
    auto bytes = TQ_TRY(read_part(archive_, sheet_parts_[index]));
    if (!bytes) return fail(fmt::format("the archive has no {}", sheet_parts_[index]));
    pugi::xml_document doc;
    TQ_CHECK(load_xml(doc, *bytes, sheet_parts_[index]));
    pugi::xml_node data = child(child(doc, "worksheet"), "sheetData");
    RangeBuilder builder;
    TQ_CHECK(walk(data, true, [&](std::uint64_t row, std::uint64_t col, Cell&&) { builder.note(row, col); }));
    if (builder.size(range, limits)) {
      TQ_CHECK(walk(data, false, [&](std::uint64_t row, std::uint64_t col, Cell&& cell) {
        builder.put(range, row, col, std::move(cell));
      }));
    }
    return range;
  }

 private:
  Status load_shared_strings(const std::string& part) {
    auto bytes = TQ_TRY(read_part(archive_, part));
    if (!bytes) return {};
    pugi::xml_document doc;
    TQ_CHECK(load_xml(doc, *bytes, part));
    pugi::xml_node sst = child(doc, "sst");
    for (pugi::xml_node si = sst.first_child(); si; si = si.next_sibling()) {
      if (local_name(si.name()) == "si") shared_.push_back(string_item(si));
    }
    return {};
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

  // `measure`: only whether the cell holds a value matters, so shared text is not copied.
  Result<Cell> cell_of(const pugi::xml_node& c, bool measure) const {
    std::string_view type = c.attribute("t").value();
    pugi::xml_node v;
    pugi::xml_node inline_string;
    for (pugi::xml_node n = c.first_child(); n; n = n.next_sibling()) {
      std::string_view name = local_name(n.name());
      if (name == "v") v = n;
      if (name == "is") inline_string = n;
    }
    if (type == "inlineStr") return text_cell(inline_string ? string_item(inline_string) : std::string());
    if (!v) return Cell();
    std::string_view value = v.child_value();
    if (type == "s") {
      auto index = parse_u32(value);
      if (!index || *index >= shared_.size()) {
        return fail(fmt::format("shared string {} does not exist", text::debug_quote(value)));
      }
      if (measure && !shared_[*index].empty()) return error_cell("");  // any cell with a value will do
      return text_cell(shared_[*index]);
    }
    if (type == "str") return text_cell(std::string(value));
    if (type == "e") return error_cell(value);
    if (type == "d") {
      Cell cell = text_cell(std::string(value));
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
    if (ec != std::errc() || end != value.data() + value.size()) return text_cell(std::string(value));
    auto style = parse_u32(c.attribute("s").value()).value_or(0);
    return number_cell(number, style < xf_date_.size() && xf_date_[style]);
  }

  // Calls visit(row, col, cell) for each cell that holds a value.
  template <class F>
  Status walk(const pugi::xml_node& data, bool measure, F&& visit) const {
    std::uint64_t row = 0;
    bool first_row = true;
    for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
      if (local_name(r.name()) != "row") continue;
      if (auto number = r.attribute("r"); !number.empty()) {
        auto parsed = parse_u32(number.value());
        if (!parsed || *parsed == 0) {
          return fail(fmt::format("bad row number {}", text::debug_quote(number.value())));
        }
        row = *parsed - 1;
      } else if (!first_row) {
        ++row;
      }
      first_row = false;
      std::uint64_t col = 0;
      for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (local_name(c.name()) != "c") continue;
        std::uint64_t cell_row = row;
        if (auto ref = c.attribute("r"); !ref.empty()) {
          CellRef parsed = TQ_TRY(parse_cell_ref(ref.value()));
          col = parsed.col;
          if (parsed.has_row) cell_row = parsed.row;
        }
        Cell cell = TQ_TRY(cell_of(c, measure));
        if (has_value(cell)) visit(cell_row, col, std::move(cell));
        ++col;
      }
    }
    return {};
  }

  zip::Archive archive_;
  std::vector<std::string> sheet_parts_;
  std::vector<std::string> shared_;
  std::vector<bool> xf_date_;
};

}  // namespace

Result<ImplPtr> open_xlsx(std::string_view bytes, const Limits& limits) {
  auto archive = TQ_TRY(zip::Archive::open_bytes(std::string(bytes), limits.zip));
  auto book = std::make_unique<XlsxBook>(std::move(archive));
  TQ_CHECK(book->load());
  return ImplPtr(std::move(book));
}

}  // namespace tq::spreadsheet::detail
