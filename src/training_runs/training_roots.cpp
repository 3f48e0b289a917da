/*
 * Turns a path an agent wrote into a canonical one, or refuses it. The roots come first: saved
 * settings and workload folders are canonicalised, then screened against the folders that must
 * stay out of reach. That list is handed to the confinement functions, which read the disk again
 * on each call and keep no state. Every refusal there carries the same message, so the caller
 * learns neither the path nor the reason.
 */
#include "training_runs/training_roots.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/text.h"
#include "platform/shell.h"
#include "store/db.h"
#include "training_runs/training_outcome.h"

namespace tq::training_roots {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "The path is not inside a registered training workload.";

// True when `inner` is `outer` or lies below it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
  // Compares whole components, not characters: /w/ab is not within /w/a, while /w/a is within
  // itself.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The weak form accepts a path whose tail does not exist yet, so a guarded folder is known before
// it is created.
std::optional<fs::path> canonical_dir(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

struct Guarded {
  std::optional<fs::path> home_store;        // ~/.tarnquiver
  std::optional<fs::path> data_dir;          // the application data directory
  std::vector<fs::path> credentials;         // folders that hold keys and tokens
};

// Without HOME, both the home store and the credentials stay empty, and registered_roots then
// lists no workload folders.
Guarded guarded() {
  Guarded g;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    const fs::path h(home);
    g.home_store = canonical_dir(h / ".tarnquiver");
    for (const char* sub : {".ssh", ".gnupg", ".aws", ".config", ".docker", ".kube", ".local/share/keyrings"}) {
      if (auto c = canonical_dir(h / sub)) g.credentials.push_back(*c);
    }
  }
  if (auto data = shell::resolve_app_data_dir()) g.data_dir = canonical_dir(*data);
  return g;
}

bool acceptable_root(const fs::path& root, const Guarded& g) {
  if (root == root.root_path()) return false;
  if (g.home_store && within(*g.home_store, root)) return false;
  if (g.data_dir && within(*g.data_dir, root)) return false;
  // Checked both ways: a root above ~/.ssh would expose it, and a root below it would be part of
  // it.
  for (const auto& c : g.credentials) {
    if (within(c, root) || within(root, c)) return false;
  }
  // Inside ~/.tarnquiver only the compiled workloads count: the rest holds the discovery file.
  if (g.home_store && within(root, *g.home_store) && !within(root, *g.home_store / "workloads")) return false;
  return true;
}

bool is_regular_no_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

}  // namespace

std::vector<fs::path> registered_roots(Db* db) {
  const Guarded g = guarded();
  std::vector<fs::path> roots;
  // A root the user saved in the settings may be a link they made on purpose; a workload found
  // by listing ~/.tarnquiver/workloads may not.
  auto add = [&](const fs::path& candidate, bool link_allowed) {
    std::error_code ec;
    // status follows a link and symlink_status does not, so a linked workload folder has type
    // symlink and is dropped.
    const auto type = link_allowed ? fs::status(candidate, ec).type() : fs::symlink_status(candidate, ec).type();
    if (type != fs::file_type::directory) return;
    // Screening needs the resolved path: a saved link that points into ~/.ssh is judged by its
    // target. It also lets two spellings of one folder count as duplicates.
    fs::path c = fs::canonical(candidate, ec);
    if (ec || !acceptable_root(c, g)) return;
    for (const auto& r : roots) {
      if (r == c) return;
    }
    roots.push_back(std::move(c));
  };
  if (db) {
    if (auto saved = db->training_artifact_roots()) {
      for (const auto& root : *saved) {
        const fs::path p(std::string(text::trim(root)));
        if (p.is_absolute()) add(p, true);
      }
    }
  }
  if (g.home_store) {
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop; roots already found are kept.
    for (fs::directory_iterator it(*g.home_store / "workloads", ec), end; !ec && it != end; it.increment(ec)) {
      if (is_regular_no_link(it->path() / "workload-card.json")) add(it->path(), false);
    }
  }
  return roots;
}

Result<fs::path> confine(std::string_view text, const std::vector<fs::path>& roots) {
  const std::string trimmed(text::trim(text));
  if (trimmed.empty() || trimmed.front() == '-' || trimmed.find('\0') != std::string::npos) return fail(std::string(kOutside));
  const fs::path given(trimmed);
  if (!given.is_absolute()) return fail(std::string(kOutside));
  std::error_code ec;
  // canonical fails on a path that does not exist; that error is tested below, together with the
  // comparison.
  const fs::path real = fs::canonical(given, ec);
  // A link anywhere on the way, or a "..", makes the canonical form differ from the written one.
  fs::path written = given.lexically_normal();
  // "/w/run/" normalises with its trailing slash, which the canonical form lacks; taking the
  // parent gives "/w/run", so the two can match.
  if (!written.has_filename() && written != written.root_path()) written = written.parent_path();
  if (ec || real != written) return fail(std::string(kOutside));
  for (const auto& root : roots) {
    if (within(real, root)) return real;
  }
  return fail(std::string(kOutside));
}

// `root` is used as given to find the card, so callers confine it first.
Result<fs::path> confine_source(std::string_view text, const fs::path& root, const std::vector<fs::path>& roots) {
  if (auto inside = confine(text, roots)) return inside;
  const std::string trimmed(text::trim(text));
  auto card = training_outcome::read_json_beneath(root, "workload-card.json");
  if (trimmed.empty() || trimmed.front() == '-' || !card || !card->is_object()) return fail(std::string(kOutside));
  auto named = card->find("source_path");
  if (named == card->end() || !named->is_string()) return fail(std::string(kOutside));
  std::error_code ec, card_ec;
  const fs::path real = fs::canonical(fs::path(trimmed), ec);
  const fs::path card_source = fs::canonical(fs::path(named->get<std::string>()), card_ec);
  // The card's path may run through links, since only its canonical form counts, but the requested
  // text must already be written canonically and name a regular file.
  if (ec || card_ec || real != card_source || real != fs::path(trimmed).lexically_normal() || !is_regular_no_link(real)) {
    return fail(std::string(kOutside));
  }
  return real;
}

}  // namespace tq::training_roots
