// Route table: method and path pattern to handler, with `:param` segments.

#include "core/http/http_server.h"

#include <algorithm>

namespace tq::http_server {

namespace {

// Keeps the registered routes and finds the one that fits a request path. Registration splits a
// pattern at its slashes and files the entry under its segment count, ranked with literals ahead
// of parameters; a lookup counts the path's segments and tries only that list, in order. Both drop
// one leading slash and count an empty trailing segment, so "/a/" has two segments and does not
// fit "/a". Routes must be registered before matching starts, since lookups hand out pointers into
// the table.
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

// A HEAD handler of the route's own is found by the loop before the GET fallback is tried. The
// pointer is into methods, so adding a method to this entry may invalidate it.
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
    // For GET and POST this yields "GET,HEAD,POST". The test needs find_exact, as find would
    // report HEAD as present through GET and it would never be listed.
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

namespace {

// True when `a` ranks above `b` (both of one segment count): at the first position where one
// has a literal and the other a parameter, the literal wins.
bool ranks_above(const Router::Entry& a, const Router::Entry& b) {
  // For "/a/b/:c" against "/a/:id/x" the second position decides, and the literal "b" wins
  // whatever follows.
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

}  // namespace

// Registering a pattern again adds a method to its entry, or replaces the handler and options of a
// method already there. Patterns that differ only in a parameter's name are separate entries.
Router& Router::route(Verb method, std::string_view pattern, Handler handler, RouteOptions options) {
  std::shared_ptr<Entry> entry;
  for (const auto& e : entries_) {
    if (e->pattern == pattern) entry = e;
  }
  if (!entry) {
    entry = std::make_shared<Entry>();
    entry->pattern = std::string(pattern);
    for (auto segment : split_path(entry->pattern)) {
      // A lone ":" has no name and is kept as a literal.
      const bool param = segment.size() > 1 && segment.front() == ':';
      entry->segments.push_back({std::string(param ? segment.substr(1) : segment), param});
    }
    entries_.push_back(entry);
    // Ranked once here, so a request's match is the first entry that fits.
    const std::size_t count = entry->segments.size();
    if (by_count_.size() <= count) by_count_.resize(count + 1);
    auto& list = by_count_[count];
    // Inserts before the first entry this one outranks, so entries of equal rank stay in the order
    // they were registered.
    auto at = list.begin();
    while (at != list.end() && !ranks_above(*entry, **at)) ++at;
    // The list holds a plain pointer; the shared pointer in entries_ keeps the entry alive and at
    // the same address as the lists grow.
    list.insert(at, entry.get());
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

// The layer added first runs outermost. Routing comes after the last one, so layers also run for
// paths that match nothing.
Router& Router::layer(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

// The method plays no part here: if the best-ranked entry lacks it, the request gets a 405 and
// lower-ranked entries are not tried.
Router::Match Router::match(std::string_view path) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto count = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  Match found;
  if (count >= by_count_.size()) return found;
  for (const Entry* entry : by_count_[count]) {
    std::string_view rest = path;
    bool matched = true;
    for (const auto& want : entry->segments) {
      const auto slash = rest.find('/');
      const auto segment = rest.substr(0, slash);
      rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
      // A parameter takes any text but an empty segment. Literals are compared with the path as
      // sent, without percent-decoding.
      if (want.param ? segment.empty() : want.text != segment) {
        matched = false;
        break;
      }
    }
    if (!matched) continue;
    found.entry = entry;
    // The path is walked again once the whole entry fits, so an entry that fails halfway leaves
    // nothing in params.
    rest = path;
    for (const auto& want : entry->segments) {
      const auto slash = rest.find('/');
      if (want.param) found.params.emplace_back(want.text, std::string(rest.substr(0, slash)));
      rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    return found;
  }
  return found;
}

}  // namespace tq::http_server
