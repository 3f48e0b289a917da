/*
 * Reads an exported optimisation run from JSON and turns it into a view with one entry per
 * candidate. gepa_load_run finds and reads the file, gepa_demo_run supplies a built-in document,
 * and both end in parse_run. There the candidate list is parsed first, because its length fixes
 * the size or index range of the sections that follow. From the parsed parts, best_index,
 * compute_generations and find_dominators derive the best candidate, the depth in the lineage and
 * the candidates that the fronts cannot do without. An error in a checked section ends the load
 * with one message and no partial view.
 */
#include "evals/gepa.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "core/safe_open.h"
#include "core/text.h"

namespace tq::gepa {

namespace {

namespace fs = std::filesystem;

// Versions 0 and 1 share the legacy layout with lists by position; version 2 uses objects keyed by
// id.
constexpr std::uint64_t kMaxSchema = 2;
// Far above any exported run; the window waits for this read, so it must end.
constexpr std::uint64_t kMaxRunBytes = std::uint64_t{64} << 20;

std::string text_of(const json::Value& v) { return json::write(v); }

// The unsigned test comes first, since values above the signed range are valid too. A number
// stored as floating point, such as 3.0, is refused even when it is whole.
std::optional<std::uint64_t> non_negative(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The pointer refers into `doc`, which must outlive it. Null means the key is missing; a JSON null
// still gives a pointer.
const json::Value* member(const json::Value& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// Optional sections treat a missing key and a JSON null alike.
bool absent(const json::Value* v) { return !v || v->is_null(); }

// The per-candidate vectors all hold `n` entries and share the candidate's index.
struct Parsed {
  std::uint64_t schema = 0;
  std::size_t n = 0;
  std::vector<json::Value> components;
  std::vector<std::vector<std::uint64_t>> parents;
  std::vector<std::optional<double>> scores;
  std::vector<std::map<std::string, double>> subscores;
  // Each id once, in the order in which a score for it was first met.
  std::vector<std::string> sub_ids;
  Fronts fronts;
  std::vector<std::optional<std::uint64_t>> discovery;
};

Result<std::uint64_t> parse_schema(const json::Value& doc) {
  const json::Value* v = member(doc, "validation_schema_version");
  // A document without a version is read as legacy.
  if (absent(v)) return 0;
  auto version = non_negative(*v);
  if (!version) return fail("validation_schema_version must be a non-negative integer");
  if (*version > kMaxSchema) {
    return fail(fmt::format("unsupported GEPAResult validation schema version {}; max supported is {}", *version,
                            kMaxSchema));
  }
  return *version;
}

Result<std::vector<json::Value>> parse_candidates(const json::Value* v) {
  if (!v || !v->is_array()) return fail("candidates must be an array of component maps");
  std::vector<json::Value> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json::Value& c = (*v)[i];
    if (!c.is_object()) return fail(fmt::format("candidates[{}] must be an object", i));
    for (const auto& [name, text] : c.items()) {
      if (!text.is_string()) return fail(fmt::format("candidates[{}].{} must be a string, got {}", i, name, text_of(text)));
    }
    out.push_back(c);
  }
  // Later steps can thus count on at least one candidate.
  if (out.empty()) return fail("run has no candidates");
  return out;
}

Result<std::vector<std::vector<std::uint64_t>>> parse_parents(const json::Value* v, std::size_t n) {
  if (!v || !v->is_array()) return fail("parents must be an array of parent-index lists");
  if (v->size() != n) return fail(fmt::format("parents has {} entries but there are {} candidates", v->size(), n));
  std::vector<std::vector<std::uint64_t>> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& entry = (*v)[i];
    if (!entry.is_array()) return fail(fmt::format("parents[{}] must be a list", i));
    for (const auto& p : entry) {
      // A null stands for no parent and leaves no trace in the list.
      if (p.is_null()) continue;
      if (auto index = non_negative(p)) {
        // Candidate 2 may name only 0 or 1, and candidate 0 can name none. This rules out cycles
        // and indexes past the end, and compute_generations relies on it.
        if (*index >= i) {
          return fail(fmt::format(
              "parents[{}] references candidate {}, which is not an earlier candidate — lineage must be topological", i,
              *index));
        }
        out[i].push_back(*index);
      } else if (p.is_number()) {
        // Numbers such as -1 or 1.5 arrive here; the branch below takes text and other types.
        return fail(fmt::format("parents[{}] contains a non-index {}", i, text_of(p)));
      } else {
        return fail(fmt::format("parents[{}] contains {}, expected an index or null", i, text_of(p)));
      }
    }
  }
  return out;
}

Result<std::vector<std::optional<double>>> parse_scores(const json::Value* v, std::size_t n) {
  if (!v || !v->is_array()) return fail("val_aggregate_scores must be an array of numbers");
  if (v->size() != n) {
    return fail(fmt::format("val_aggregate_scores has {} entries but there are {} candidates", v->size(), n));
  }
  std::vector<std::optional<double>> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& s = (*v)[i];
    // The candidate stays in the run without a score, so the indexes of the others do not shift.
    if (s.is_null()) continue;
    if (!s.is_number()) return fail(fmt::format("val_aggregate_scores[{}] is {}, expected a number", i, text_of(s)));
    out[i] = s.get<double>();
  }
  return out;
}

// An array's pairs are its positions in decimal; an object's are its keys in ascending order.
std::vector<std::pair<std::string, const json::Value*>> pairs_of(const json::Value& v) {
  // Gives both layouts the same text ids: a legacy list of three yields "0", "1" and "2". Callers
  // check the type first, and the pointers stay valid only as long as `v`.
  std::vector<std::pair<std::string, const json::Value*>> out;
  if (v.is_array()) {
    for (std::size_t k = 0; k < v.size(); ++k) out.emplace_back(std::to_string(k), &v[k]);
  } else {
    for (const auto& [key, value] : v.items()) out.emplace_back(key, &value);
  }
  return out;
}

Status parse_subscores(const json::Value* v, std::size_t n, std::uint64_t schema, Parsed& out) {
  // Sized before the early return, because parse_run indexes it for every candidate even when the
  // section is absent.
  out.subscores.assign(n, {});
  if (absent(v)) return {};
  if (!v->is_array()) return fail("val_subscores must be an array");
  if (v->size() != n) return fail(fmt::format("val_subscores has {} entries but there are {} candidates", v->size(), n));
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& entry = (*v)[i];
    // parse_schema has refused versions above 2, so this check and the next cover every case.
    if (schema < 2 && !entry.is_array()) return fail(fmt::format("val_subscores[{}] must be a list (legacy schema)", i));
    if (schema == 2 && !entry.is_object()) return fail(fmt::format("val_subscores[{}] must be an object (schema v2)", i));
    for (const auto& [id, score] : pairs_of(entry)) {
      // A null leaves no entry, and its id is listed only if some candidate has a score for it.
      if (score->is_null()) continue;
      if (!score->is_number()) {
        return fail(fmt::format("val_subscores[{}][{}] is {}, expected a number", i, id, text_of(*score)));
      }
      out.subscores[i][id] = score->get<double>();
      // If candidate 0 has scores for "b" and "c" and candidate 1 for "a" and "b", the order
      // becomes b, c, a.
      if (seen.insert(id).second) out.sub_ids.push_back(id);
    }
  }
  return {};
}

Result<Fronts> parse_fronts(const json::Value* v, std::size_t n, std::uint64_t schema) {
  Fronts fronts;
  if (absent(v)) return fronts;
  if (schema < 2 && !v->is_array()) return fail("per_val_instance_best_candidates must be a list (legacy schema)");
  if (schema == 2 && !v->is_object()) return fail("per_val_instance_best_candidates must be an object (schema v2)");
  for (const auto& [id, front] : pairs_of(*v)) {
    if (!front->is_array()) return fail(fmt::format("per_val_instance_best_candidates[{}] must be a list", id));
    // Creates the entry even for an empty front, so its id still reaches the view's id list.
    auto& members = fronts[id];
    for (const auto& c : *front) {
      auto index = non_negative(c);
      if (!index) {
        return fail(fmt::format("per_val_instance_best_candidates[{}] contains {}, expected a candidate index", id,
                                text_of(c)));
      }
      // find_dominators and the view use these as candidate indexes, so one outside the run fails
      // the load.
      if (*index >= n) {
        return fail(fmt::format("per_val_instance_best_candidates[{}] references candidate {}, but there are only {} candidates",
                                id, *index, n));
      }
      members.insert(static_cast<std::size_t>(*index));
    }
  }
  return fronts;
}

Result<std::vector<std::optional<std::uint64_t>>> parse_discovery(const json::Value* v, std::size_t n) {
  std::vector<std::optional<std::uint64_t>> out(n);
  if (absent(v)) return out;
  if (!v->is_array()) return fail("discovery_eval_counts must be an array");
  if (v->size() != n) {
    return fail(fmt::format("discovery_eval_counts has {} entries but there are {} candidates", v->size(), n));
  }
  // An entry that is not a non-negative integer becomes empty instead of failing the load; only
  // the shape of the list is strict.
  for (std::size_t i = 0; i < n; ++i) out[i] = non_negative((*v)[i]);
  return out;
}

// A seed may be negative. One above the signed 64-bit maximum is dropped, since converting it
// would change its value.
std::optional<std::int64_t> seed_of(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<std::size_t> best_index(const std::vector<std::optional<double>>& scores) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // The strict comparison gives ties to the earliest candidate: scores 0.5, 0.9, 0.9 yield index
    // 1. Unscored candidates never win.
    if (scores[i] && (!best || *scores[i] > *scores[*best])) best = i;
  }
  if (!best) return fail("run has no scored candidates");
  return *best;
}

std::vector<std::uint64_t> compute_generations(const std::vector<std::vector<std::uint64_t>>& parents) {
  std::vector<std::uint64_t> out(parents.size(), 0);
  for (std::size_t i = 0; i < parents.size(); ++i) {
    // One pass is enough because parents come earlier, so their depth is already final. Parents
    // {}, {0}, {0, 1} give 0, 1, 2: the longest path counts. A caller must keep each parent below
    // its child's index.
    for (auto p : parents[i]) out[i] = std::max(out[i], out[p] + 1);
  }
  return out;
}

std::vector<std::size_t> find_dominators(const Fronts& fronts, const std::vector<std::optional<double>>& scores) {
  // The set removes repeats across fronts and yields ascending indexes, so after the stable sort
  // equal scores are tried lowest index first.
  std::set<std::size_t> collected;
  for (const auto& [id, members] : fronts) collected.insert(members.begin(), members.end());
  std::vector<std::size_t> order(collected.begin(), collected.end());
  auto key = [&](std::size_t i) {
    // Unscored candidates rank below every scored one and are therefore the first to be tried for
    // removal.
    return i < scores.size() && scores[i] ? *scores[i] : -std::numeric_limits<double>::infinity();
  };
  // Scores from JSON are finite, so the total order on them is the ordinary one.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });

  std::set<std::size_t> dominated;
  // A candidate can go when every front holding it has another member not yet removed. The last
  // one left in a front therefore stays, and no non-empty front loses all its members.
  auto is_dominated = [&](std::size_t y) {
    for (const auto& [id, members] : fronts) {
      if (!members.contains(y)) continue;
      const bool covered = std::any_of(members.begin(), members.end(),
                                       [&](std::size_t c) { return c != y && !dominated.contains(c); });
      if (!covered) return false;
    }
    return true;
  };
  // Restarts from the lowest score after each removal, until a full pass removes nothing. Take
  // fronts {0, 1} and {1, 2} with scores 0.2, 0.9, 0.5: 0 goes first, then 2, and 1 stays as the
  // only cover of both.
  for (bool removed = true; removed;) {
    removed = false;
    for (std::size_t y : order) {
      if (dominated.contains(y) || !is_dominated(y)) continue;
      dominated.insert(y);
      removed = true;
      break;
    }
  }
  std::vector<std::size_t> out;
  // The result is in index order, not in score order.
  for (std::size_t c : collected) {
    if (!dominated.contains(c)) out.push_back(c);
  }
  return out;
}

Result<GepaRunView> parse_run(std::string_view text, std::string source, bool is_demo) {
  auto parsed_doc = json::parse(text);
  if (!parsed_doc) return fail(fmt::format("not valid JSON: {}", parsed_doc.error()));
  const json::Value& doc = *parsed_doc;
  if (!doc.is_object()) return fail("expected a JSON object (GEPAResult.to_dict())");

  Parsed p;
  p.schema = TQ_TRY(parse_schema(doc));
  p.components = TQ_TRY(parse_candidates(member(doc, "candidates")));
  // From here on every section is checked against this count.
  p.n = p.components.size();
  p.parents = TQ_TRY(parse_parents(member(doc, "parents"), p.n));
  p.scores = TQ_TRY(parse_scores(member(doc, "val_aggregate_scores"), p.n));
  TQ_CHECK(parse_subscores(member(doc, "val_subscores"), p.n, p.schema, p));
  p.fronts = TQ_TRY(parse_fronts(member(doc, "per_val_instance_best_candidates"), p.n, p.schema));
  p.discovery = TQ_TRY(parse_discovery(member(doc, "discovery_eval_counts"), p.n));

  // Ids with scores come first, then those known only from a front; this order also fixes the
  // columns of each candidate's subscores.
  std::vector<std::string> val_ids = p.sub_ids;
  for (const auto& [id, members] : p.fronts) {
    if (std::find(val_ids.begin(), val_ids.end(), id) == val_ids.end()) val_ids.push_back(id);
  }
  const std::size_t best = TQ_TRY(best_index(p.scores));
  const auto generations = compute_generations(p.parents);
  const auto dominators = find_dominators(p.fronts, p.scores);

  GepaRunView view;
  view.source = std::move(source);
  view.schema_version = p.schema;
  view.best_idx = best;
  for (std::size_t i = 0; i < p.n; ++i) {
    GepaCandidateView c;
    c.idx = i;
    // The move empties the parsed entry, which is not read again.
    c.components = std::move(p.components[i]);
    c.parents = p.parents[i];
    c.val_score = p.scores[i];
    c.discovery_evals = p.discovery[i];
    for (const auto& id : val_ids) {
      auto it = p.subscores[i].find(id);
      // One slot per id, empty where the candidate has no score, so position k always belongs to
      // val_ids[k].
      c.subscores.push_back(it == p.subscores[i].end() ? std::nullopt : std::optional<double>(it->second));
      auto front = p.fronts.find(id);
      if (front != p.fronts.end() && front->second.contains(i)) c.front_instance_ids.push_back(id);
    }
    c.is_dominator = std::find(dominators.begin(), dominators.end(), i) != dominators.end();
    c.is_best = i == best;
    c.generation = generations[i];
    view.candidates.push_back(std::move(c));
  }
  // Moved only now, because the loop above still reads the ids for each candidate.
  view.val_ids = std::move(val_ids);
  view.dominators.assign(dominators.begin(), dominators.end());
  // The remaining fields are extras: a value of the wrong type leaves the field empty and does not
  // fail the load.
  if (const json::Value* v = member(doc, "total_metric_calls")) view.total_metric_calls = non_negative(*v);
  if (const json::Value* v = member(doc, "num_full_val_evals")) view.num_full_val_evals = non_negative(*v);
  view.seed = seed_of(member(doc, "seed"));
  if (const json::Value* v = member(doc, "run_dir"); v && v->is_string()) view.run_dir = v->get<std::string>();
  view.is_demo = is_demo;
  return view;
}

Result<GepaRunView> gepa_load_run(const std::string& path) {
  fs::path file(path);
  std::error_code ec;
  // With an error code the test does not throw; a path that cannot be examined counts as no
  // directory and goes on to the read, which reports the failure.
  if (fs::is_directory(file, ec)) {
    const fs::path dash = file / "gepa-result.json";
    const fs::path underscore = file / "gepa_result.json";
    // When a directory holds both spellings, the one with the dash is taken.
    if (fs::is_regular_file(dash, ec)) {
      file = dash;
    } else if (fs::is_regular_file(underscore, ec)) {
      file = underscore;
    } else {
      return fail(fmt::format(
          "{} is a directory without a gepa-result.json. Export one with `json.dump(result.to_dict(), f)` in Python — "
          "gepa_state.bin is a pickle and cannot be read here.",
          path));
    }
  }
  auto read = files::read_regular(file, kMaxRunBytes);
  if (!read) return fail(fmt::format("could not read {}: {}", file.string(), read.error().cause()));
  const std::string& bytes = *read;
  // Checked before parsing so that an encoding problem is reported as such and not as a JSON
  // error.
  if (!text::is_valid_utf8(bytes)) {
    return fail(fmt::format("could not read {}: stream did not contain valid UTF-8", file.string()));
  }
  // The view's source names the file that was read, even when the caller passed its directory.
  return parse_run(bytes, file.string(), false);
}

// The demo passes the same checks as a file, so a malformed demo document would return an error
// here too.
Result<GepaRunView> gepa_demo_run() { return parse_run(demo_document(), "demo", true); }

}  // namespace tq::gepa
