/*
 * Maps columns to fixed slots once, then answers for a row by placing its cells in those slots and
 * running the classification and GSM8K checks on them. The views in an answer point into the
 * table, which must outlive this object. The reference row() returns is to one shared answer,
 * overwritten when a different row is looked at.
 */
#include "training/table_rows.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/text.h"
#include "training/recipes.h"

namespace tq::remote_training {

namespace {

// Four key pairs give slots 0 to 7, pair k at 2k and 2k + 1; question is 8 and answer 9, ten in
// all.
constexpr std::size_t kCandidateSlots = std::size(kClassificationKeys) * 2;
constexpr int kQuestion = static_cast<int>(kCandidateSlots);
constexpr int kAnswer = kQuestion + 1;
constexpr std::size_t kSlots = kCandidateSlots + 2;

bool is_text(const PackedTable::CellView& cell) {
  return cell.tag == PackedTable::Tag::Text || cell.tag == PackedTable::Tag::Shared;
}

}  // namespace

TableRows::TableRows(const ParsedDataset& table) : table_(table), slot_of_(table.field_names.size(), -1) {
  const auto column = [&](std::string_view name) -> int {
    const auto at = std::find(table.field_names.begin(), table.field_names.end(), name);
    return at == table.field_names.end() ? -1 : static_cast<int>(at - table.field_names.begin());
  };
  // Field names are distinct, and so are the keys: each column fills one slot at most.
  int slot = 0;
  for (const auto& [in_key, out_key] : kClassificationKeys) {
    for (std::string_view key : {in_key, out_key}) {
      // `slot` moves on even when a column is missing, so `label` is slot 5 with or without a
      // `text` column.
      if (const int col = column(key); col >= 0 && slot_of_[col] < 0) slot_of_[col] = slot;
      ++slot;
    }
  }
  if (const int col = column("question"); col >= 0 && slot_of_[col] < 0) slot_of_[col] = kQuestion;
  if (const int col = column("answer"); col >= 0 && slot_of_[col] < 0) slot_of_[col] = kAnswer;
  preference_ = (column("chosen") >= 0 && column("rejected") >= 0) ||
                (column("preferred") >= 0 && column("non_preferred") >= 0);
}

const TableRows::Row& TableRows::row(std::size_t row) {
  const std::uint64_t key = table_.table_row_key(row);
  // The kept answer is reused only when the table has packed rows.
  if (key == last_key_ && table_.packed.rows()) return last_;
  last_key_ = key;
  last_ = Row();
  std::array<PackedTable::CellView, kSlots> cells{};
  table_.each_table_cell(row, [&](std::size_t col, const PackedTable::CellView& cell) {
    if (slot_of_[col] >= 0) cells[static_cast<std::size_t>(slot_of_[col])] = cell;
  });
  // The same rule as classification_pair_by, over cells: the two must change together.
  for (std::size_t k = 0; k < std::size(kClassificationKeys) && !last_.pair; ++k) {
    const PackedTable::CellView& in = cells[2 * k];
    const PackedTable::CellView& out = cells[2 * k + 1];
    if (!is_text(in) || !is_text(out)) continue;
    const std::string_view input = text::trim(in.text);
    const std::string_view target = text::trim(out.text);
    if (input.empty() || target.empty() || !target_within_bound(target)) continue;
    last_.pair = Pair{input, target, digest_of(in, input)};
  }
  const PackedTable::CellView& q = cells[kQuestion];
  const PackedTable::CellView& a = cells[kAnswer];
  if (is_text(q) && is_text(a)) {
    const std::string_view question = text::trim(q.text), answer = text::trim(a.text);
    if (!question.empty() && final_answer(a, answer)) {
      last_.gsm8k = true;
      last_.question = question;
      last_.answer = answer;
    }
  }
  return last_;
}

Digest TableRows::digest_of(const PackedTable::CellView& cell, std::string_view trimmed) {
  if (cell.stored == PackedTable::kNotStored) return crypto::sha256(trimmed);
  // Keyed by stored number alone, which holds because callers pass the trim of the cell's whole
  // text.
  auto [it, fresh] = stored_digests_.try_emplace(cell.stored);
  if (fresh) it->second = crypto::sha256(trimmed);
  return it->second;
}

bool TableRows::final_answer(const PackedTable::CellView& cell, std::string_view trimmed) {
  if (cell.stored == PackedTable::kNotStored) return has_gsm8k_final_answer(trimmed);
  auto [it, fresh] = stored_answers_.try_emplace(cell.stored);
  // `fresh`, not the value, says whether the check has run, so a false result is remembered too.
  if (fresh) it->second = has_gsm8k_final_answer(trimmed);
  return it->second;
}

}  // namespace tq::remote_training
