#pragma once

// A table's rows (delimited text or a workbook) read by their cells as they are held, without
// building a JSON value per row: the classification pair of a row and its input's digest, and a
// row's GSM8K question and answer. A text the table stores once for many cells has its work (its
// digest, its check) done once, by its stored number, and a row the sheet repeats (one packed row
// read by the rows after it) is looked at once: what a walk costs grows with the table's cells and
// its distinct texts, not with how often a text is placed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "training/dataset_parse.h"

namespace tq::remote_training {

using Digest = std::array<std::uint8_t, 32>;
struct DigestHash {
  std::size_t operator()(const Digest& d) const {
    std::size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

class TableRows {
 public:
  explicit TableRows(const ParsedDataset& table);

  struct Pair {
    std::string_view input;   // trimmed, a view into the table
    std::string_view target;  // trimmed, a view into the table
    Digest input_digest{};    // SHA-256 of the trimmed input
  };
  struct Row {
    std::optional<Pair> pair;
    bool gsm8k = false;  // a non-blank question and an answer with a final "####" number
    std::string_view question, answer;  // trimmed, when gsm8k
  };
  // What row `row` holds for recipe detection. Rows are best visited in order: a row that reads
  // the packed row of the row visited before it is that row's answer again.
  const Row& row(std::size_t row);
  // The table's rows hold `chosen` and `rejected`, or `preferred` and `non_preferred` (every row
  // of a table holds every field).
  bool preference() const { return preference_; }

 private:
  Digest digest_of(const PackedTable::CellView& cell, std::string_view trimmed);
  bool final_answer(const PackedTable::CellView& cell, std::string_view trimmed);

  const ParsedDataset& table_;
  // Per column: the slot its cell fills (the candidate keys in order, then question, answer), or -1.
  std::vector<int> slot_of_;
  bool preference_ = false;
  std::uint64_t last_key_ = PackedTable::kNotStored;
  Row last_;
  std::unordered_map<std::uint64_t, Digest> stored_digests_;
  std::unordered_map<std::uint64_t, bool> stored_answers_;
};

}  // namespace tq::remote_training
