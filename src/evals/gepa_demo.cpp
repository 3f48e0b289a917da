/*
 * Holds one finished optimisation run as JSON text built into the binary, so showing it needs no
 * file on disk. Candidates, parents, aggregate scores, subscores and discovery counts are parallel
 * arrays of ten, and the parents, the per-instance fronts and best_idx refer to a candidate only
 * by its position in them. Each aggregate score is the mean of eight subscores: candidate 8 has
 * six ones and two halves, so 7 / 8 = 0.875, the highest, and best_idx is 8. A change to one list
 * therefore has to be carried through the others.
 */
#include "evals/gepa.h"

namespace tq::gepa {

namespace {

// Ten successive versions of one system prompt for choosing replacement item ids in a retail
// exchange request, scored on eight validation instances, in the optimiser's export format
// (pretty-printed with one space per level).
constexpr std::string_view kDemo = R"demo({
 "candidates": [
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nPreference rules:\n- Follow the customer's stated preference order:\nexact variant first, then the alternative options they named."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nOutput rules:\n- Answer with one bare JSON list of catalogue item ids\nand no other text at all."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nPreference rules:\n- Follow the customer's stated preference order:\nexact variant first, then the alternative options they named.\n- If the requested variant is out of stock, fall back\nto the closest available variant of that same product\n(same colour, then same size, then the same material)."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nOutput rules:\n- Answer with one bare JSON list of catalogue item ids\nand no other text at all.\n- Keep ids in the order of the items being replaced, no repeats;\nif none fits, answer []."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nPreference rules:\n- Follow the customer's stated preference order:\nexact variant first, then the alternative options they named.\n- If the requested variant is out of stock, fall back\nto the closest available variant of that same product\n(same colour, then same size, then the same material).\n- Break ties by the lower price, then by the lower item id.\nNever pick an item the customer already owns\nor is returning, and never pick one that\nis only available for pre-order or already discontinued."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nOutput rules:\n- Answer with one bare JSON list of catalogue item ids\nand no other text at all.\n- Keep ids in the order of the items being replaced, no repeats;\nif none fits, answer [].\n- Do not explain, quote or wrap the list in code fences; write each id as the catalogue does."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nPreference rules:\n- Follow the customer's stated preference order:\nexact variant first, then the alternative options they named.\n- If the requested variant is out of stock, fall back\nto the closest available variant of that same product\n(same colour, then same size, then the same material).\n- Break ties by the lower price, then by the lower item id.\nNever pick an item the customer already owns\nor is returning, and never pick one that\nis only available for pre-order or already discontinued.\n\nOutput rules:\n- Answer with one bare JSON list of catalogue item ids\nand no other text at all.\n- Keep ids in the order of the items being replaced, no repeats;\nif none fits, answer [].\n- Check every chosen id with the catalogue."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nPreference rules:\n- Follow the customer's stated preference order:\nexact variant first, then the alternative options they named.\n- If the requested variant is out of stock, fall back\nto the closest available variant of that same product\n(same colour, then same size, then the same material).\n- Break ties by the lower price, then by the lower item id.\nNever pick an item the customer already owns\nor is returning, and never pick one that\nis only available for pre-order or already discontinued.\n\nOutput rules:\n- Answer with one bare JSON list of catalogue item ids\nand no other text at all.\n- Keep ids in the order of the items being replaced, no repeats;\nif none fits, answer [].\n- Check every chosen id with the catalogue.\n\nMulti-item requests:\n- Handle each item being exchanged independently: choose its replacement from its own product only,\napply the preference and fallback rules to it alone,\nand keep one replacement per item.\n- When two items map to the same replacement, keep it for the first item\nand then pick again."
  },
  {
   "system_prompt": "Choose the correct replacement item ids for a retail exchange request.\nReturn a JSON list of replacement item ids.\n\nPreference rules:\n- Follow the customer's stated preference order:\nexact variant first, then the alternative options they named.\n- If the requested variant is out of stock, fall back\nto the closest available variant of that same product\n(same colour, then same size, then the same material).\n- Break ties by the lower price, then by the lower item id.\nNever pick an item the customer already owns\nor is returning, and never pick one that\nis only available for pre-order or already discontinued.\n- When the customer names no preference, keep the original colour and size,\nand do not mention\nstock levels, prices, delivery dates or any policy detail."
  }
 ],
 "parents": [
  [
   null
  ],
  [
   0
  ],
  [
   0
  ],
  [
   1
  ],
  [
   2
  ],
  [
   3
  ],
  [
   4
  ],
  [
   5,
   4
  ],
  [
   7
  ],
  [
   5
  ]
 ],
 "val_aggregate_scores": [
  0.4375,
  0.5625,
  0.5,
  0.625,
  0.5625,
  0.6875,
  0.625,
  0.8125,
  0.875,
  0.6875
 ],
 "val_subscores": [
  {
   "exchange-011": 1,
   "exchange-023": 0,
   "exchange-031": 0.5,
   "exchange-044": 0,
   "exchange-052": 1,
   "exchange-057": 0,
   "exchange-063": 0.5,
   "exchange-078": 0.5
  },
  {
   "exchange-011": 1,
   "exchange-023": 0.5,
   "exchange-031": 0.5,
   "exchange-044": 0,
   "exchange-052": 1,
   "exchange-057": 0,
   "exchange-063": 1,
   "exchange-078": 0.5
  },
  {
   "exchange-011": 1,
   "exchange-023": 0,
   "exchange-031": 1,
   "exchange-044": 0,
   "exchange-052": 1,
   "exchange-057": 0,
   "exchange-063": 0.5,
   "exchange-078": 0.5
  },
  {
   "exchange-011": 1,
   "exchange-023": 1,
   "exchange-031": 0.5,
   "exchange-044": 0.5,
   "exchange-052": 1,
   "exchange-057": 0,
   "exchange-063": 1,
   "exchange-078": 0
  },
  {
   "exchange-011": 1,
   "exchange-023": 0,
   "exchange-031": 1,
   "exchange-044": 0.5,
   "exchange-052": 1,
   "exchange-057": 0,
   "exchange-063": 0.5,
   "exchange-078": 0.5
  },
  {
   "exchange-011": 1,
   "exchange-023": 1,
   "exchange-031": 0.5,
   "exchange-044": 1,
   "exchange-052": 1,
   "exchange-057": 0,
   "exchange-063": 1,
   "exchange-078": 0
  },
  {
   "exchange-011": 1,
   "exchange-023": 0,
   "exchange-031": 1,
   "exchange-044": 0.5,
   "exchange-052": 1,
   "exchange-057": 1,
   "exchange-063": 0.5,
   "exchange-078": 0
  },
  {
   "exchange-011": 1,
   "exchange-023": 1,
   "exchange-031": 1,
   "exchange-044": 1,
   "exchange-052": 1,
   "exchange-057": 0,
   "exchange-063": 1,
   "exchange-078": 0.5
  },
  {
   "exchange-011": 1,
   "exchange-023": 1,
   "exchange-031": 1,
   "exchange-044": 1,
   "exchange-052": 1,
   "exchange-057": 0.5,
   "exchange-063": 1,
   "exchange-078": 0.5
  },
  {
   "exchange-011": 1,
   "exchange-023": 1,
   "exchange-031": 0,
   "exchange-044": 1,
   "exchange-052": 1,
   "exchange-057": 0,
   "exchange-063": 1,
   "exchange-078": 0.5
  }
 ],
 "best_outputs_valset": null,
 "per_val_instance_best_candidates": {
  "exchange-011": [
   0,
   1,
   2,
   3,
   4,
   5,
   6,
   7,
   8,
   9
  ],
  "exchange-023": [
   3,
   5,
   7,
   8,
   9
  ],
  "exchange-031": [
   2,
   4,
   6,
   7,
   8
  ],
  "exchange-044": [
   5,
   7,
   8,
   9
  ],
  "exchange-052": [
   0,
   1,
   2,
   3,
   4,
   5,
   6,
   7,
   8,
   9
  ],
  "exchange-057": [
   6
  ],
  "exchange-063": [
   1,
   3,
   5,
   7,
   8,
   9
  ],
  "exchange-078": [
   0,
   1,
   2,
   4,
   7,
   8,
   9
  ]
 },
 "val_aggregate_subscores": null,
 "per_objective_best_candidates": null,
 "objective_pareto_front": null,
 "discovery_eval_counts": [
  8,
  26,
  44,
  60,
  78,
  96,
  112,
  132,
  152,
  168
 ],
 "total_metric_calls": 180,
 "num_full_val_evals": 10,
 "run_dir": null,
 "seed": 7,
 "_str_candidate_key": null,
 "best_idx": 8,
 "validation_schema_version": 2
})demo";

}  // namespace

// The view points into a literal with static storage, so it stays valid for the whole program and
// nobody frees it. The literal is raw: a \n in a prompt is stored as a backslash and an n, and
// becomes a line feed only when the JSON is decoded. The data gives dominance pruning something to
// show: candidate 6 scores just 0.625 but is alone on the front of exchange-057, so it stays,
// while candidate 7 goes at 0.8125 because candidate 8 shares all seven of its fronts. Candidates
// 6 and 8 remain.
std::string_view demo_document() { return kDemo; }

}  // namespace tq::gepa
