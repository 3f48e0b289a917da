#pragma once

// The viewer of a finished prompt-optimisation run: reads the exported result document,
// validates it strictly and derives candidates, lineage, scores, per-instance fronts and the
// candidates that survive dominance pruning. Nothing is written anywhere.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tq::gepa {

struct GepaCandidateView {
  std::uint64_t idx = 0;
  json::Value components = json::Value::object();
  std::vector<std::uint64_t> parents;
  std::optional<double> val_score;
  std::optional<std::uint64_t> discovery_evals;
  std::vector<std::optional<double>> subscores;
  std::vector<std::string> front_instance_ids;
  bool is_dominator = false;
  bool is_best = false;
  std::uint64_t generation = 0;
};
TQ_JSON_RECORD(GepaCandidateView, TQ_JSON_FIELD(idx), TQ_JSON_FIELD(components), TQ_JSON_FIELD(parents),
               TQ_JSON_FIELD(val_score), TQ_JSON_FIELD(discovery_evals), TQ_JSON_FIELD(subscores),
               TQ_JSON_FIELD(front_instance_ids), TQ_JSON_FIELD(is_dominator), TQ_JSON_FIELD(is_best),
               TQ_JSON_FIELD(generation))

struct GepaRunView {
  std::string source;
  std::uint64_t schema_version = 0;
  std::uint64_t best_idx = 0;
  std::vector<std::string> val_ids;
  std::vector<GepaCandidateView> candidates;
  std::vector<std::uint64_t> dominators;
  std::optional<std::uint64_t> total_metric_calls;
  std::optional<std::uint64_t> num_full_val_evals;
  std::optional<std::int64_t> seed;
  std::optional<std::string> run_dir;
  bool is_demo = false;
};
TQ_JSON_RECORD(GepaRunView, TQ_JSON_FIELD(source), TQ_JSON_FIELD(schema_version), TQ_JSON_FIELD(best_idx),
               TQ_JSON_FIELD(val_ids), TQ_JSON_FIELD(candidates), TQ_JSON_FIELD(dominators),
               TQ_JSON_FIELD(total_metric_calls), TQ_JSON_FIELD(num_full_val_evals), TQ_JSON_FIELD(seed),
               TQ_JSON_FIELD(run_dir), TQ_JSON_FIELD(is_demo))

// Instance id -> the candidates on its front, both ordered.
using Fronts = std::map<std::string, std::set<std::size_t>>;

// The first strictly highest score; "run has no scored candidates" when none has one.
Result<std::size_t> best_index(const std::vector<std::optional<double>>& scores);
std::vector<std::uint64_t> compute_generations(const std::vector<std::vector<std::uint64_t>>& parents);
// The front candidates that remain after removing, lowest score first, every candidate whose
// fronts all hold another remaining candidate; ascending.
std::vector<std::size_t> find_dominators(const Fronts& fronts, const std::vector<std::optional<double>>& scores);

Result<GepaRunView> parse_run(std::string_view text, std::string source, bool is_demo);
// A result file, or a run directory holding "gepa-result.json" or "gepa_result.json".
Result<GepaRunView> gepa_load_run(const std::string& path);

// The demonstration run compiled into the application.
std::string_view demo_document();
Result<GepaRunView> gepa_demo_run();

}  // namespace tq::gepa
