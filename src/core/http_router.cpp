// Route table: method and path pattern to handler, with `:param` segments.

#include "core/http_server.h"

namespace tq::http_server {

namespace {

// Maps a request path to a registered entry and, within it, a verb to a handler. Registration cuts
// a pattern into segments once; matching cuts the request path with the same function, so both
// sides treat slashes alike: "/a/" gives "a" and an empty segment, and "/" gives one empty
// segment. Matching looks at the path alone, and the verb is looked up separately in the entry
// found.
std::vector<std::string_view> split_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

// The pointer refers into `methods`, so adding a method to the entry can invalidate it.
const Router::Entry::Method* Router::Entry::find(Verb verb) const {
  for (const auto& m : methods) {
    if (m.verb == verb) return &m;
  }
  // GET routes also answer HEAD; the body is left out when the answer is written.
  if (verb == Verb::head) return find(Verb::get);
  return nullptr;
}

std::string Router::Entry::allow() const {
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ',';
    out += boost::beast::http::to_string(m.verb);
    // Needs the exact lookup: `find` falls back to GET for HEAD, so it would always succeed here
    // and the implied HEAD would go unlisted.
    if (m.verb == Verb::get && !find_exact(Verb::head)) out += ",HEAD";
  }
  return out;
}

bool Router::Entry::find_exact(Verb verb) const {
  for (const auto& m : methods) {
    if (m.verb == verb) return true;
  }
  return false;
}

// Patterns are the same entry only when their text is equal. Registering a verb again on one
// replaces its handler and options.
Router& Router::route(Verb method, std::string_view pattern, Handler handler, RouteOptions options) {
  std::shared_ptr<Entry> entry;
  for (const auto& e : entries_) {
    if (e->pattern == pattern) entry = e;
  }
  if (!entry) {
    entry = std::make_shared<Entry>();
    entry->pattern = std::string(pattern);
    for (auto segment : split_path(entry->pattern)) {
      // A lone ":" has no name to bind, so it stays literal text.
      const bool param = segment.size() > 1 && segment.front() == ':';
      entry->segments.push_back({std::string(param ? segment.substr(1) : segment), param});
    }
    entries_.push_back(entry);
  }
  for (auto& m : entry->methods) {
    if (m.verb == method) {
      m.handler = std::move(handler);
      m.options = options;
      return *this;
    }
  }
  entry->methods.push_back({method, std::move(handler), options});
  return *this;
}

Router& Router::get(std::string_view pattern, Handler handler, RouteOptions options) {
  return route(Verb::get, pattern, std::move(handler), options);
}

Router& Router::post(std::string_view pattern, Handler handler, RouteOptions options) {
  return route(Verb::post, pattern, std::move(handler), options);
}

Router& Router::del(std::string_view pattern, Handler handler, RouteOptions options) {
  return route(Verb::delete_, pattern, std::move(handler), options);
}

Router& Router::layer(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

Router::Match Router::match(std::string_view path) const {
  const auto segments = split_path(path);
  Match best;
  // Literal segments beat parameters position by position, from the left.
  std::vector<bool> best_rank;
  for (const auto& entry : entries_) {
    if (entry->segments.size() != segments.size()) continue;
    std::vector<bool> rank;
    rank.reserve(segments.size());
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      const auto& want = entry->segments[i];
      // A parameter refuses an empty segment, so "/a/" does not match "/a/:id".
      matched = want.param ? !segments[i].empty() : want.text == segments[i];
      rank.push_back(!want.param);
    }
    // Ranks compare left to right: for "/a/b", "/a/:x" (1,0) beats "/:y/b" (0,1). On equal ranks
    // the entry registered first stays.
    if (!matched || (best.entry && rank <= best_rank)) continue;
    best.entry = entry.get();
    best_rank = std::move(rank);
  }
  if (best.entry) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& want = best.entry->segments[i];
      if (want.param) best.params.emplace_back(want.text, std::string(segments[i]));
    }
  }
  return best;
}

}  // namespace tq::http_server
