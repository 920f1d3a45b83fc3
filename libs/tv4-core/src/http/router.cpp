/*
 * Turns registered patterns into lists of typed segments and picks, for each request, either a
 * handler or a ready-made answer. Registration goes through `route`, which has `entry` find or
 * build the pattern's route and then adds the method to it. `match` looks for a route spelled
 * exactly like the path, then falls back to ranking the routes that fit. Only once a route is
 * chosen are the method checked and the captures decoded. Handlers are handed out as pointers into
 * the router, so routes must not be added while a match is in use.
 */
#include "http/router.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace tv4::http {

namespace {

// On the stack for every path of ours: one per request.
using Parts = boost::container::small_vector<std::string_view, 12>;

// Routes are ranked by their segments' ranks taken in order, two bits each
// (the first the most significant), so that a rank is one number.
constexpr std::size_t kMaxSegments = 31;
// For path "/a/b", route "/a/{x}" has top bits 11 10 and "/{y}/b" has 10 11, so the first wins: an
// earlier segment outweighs all later ones.
constexpr std::uint64_t segment_rank(std::size_t i, std::uint64_t rank) { return rank << (62 - 2 * i); }

// The parts are views into `path`, whose bytes must outlive them. Empty segments are kept: "/"
// gives one empty part and "/a/" gives "a" and "", so a trailing slash makes a different path.
Parts split_path(std::string_view path) {
  Parts out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Shared rather than copied: a copy per request would copy all the handler holds.
Task<Response> call_sync(std::shared_ptr<const SyncHandler> handler, Request req) {
  // The task owns its share of the handler as a parameter, so the handler outlives the lambda that
  // started the call.
  co_return (*handler)(std::move(req));
}

}  // namespace

Task<Response> ready(Response response) { co_return response; }

// The reference holds only until the next new pattern, which may move the vector's elements. A
// pattern that throws leaves the table unchanged.
Router::Route& Router::entry(std::string_view pattern) {
  for (auto& r : routes_)
    if (r.pattern == pattern) return r;
  if (pattern.empty() || pattern.front() != '/')
    throw std::invalid_argument("route pattern must start with '/'");
  Route r;
  r.pattern = std::string(pattern);
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto p = parts[i];
    // A lone "{" or a mixed segment such as "a{b}" falls to the literal branch, which rejects
    // braces.
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      auto name = p.substr(1, p.size() - 2);
      bool rest = !name.empty() && name.front() == '*';
      if (rest) name.remove_prefix(1);
      // Catches "{}" and also "{*}", whose name is empty once the star is removed.
      if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos)
        throw std::invalid_argument("malformed parameter in route " + r.pattern);
      if (rest && i + 1 != parts.size())
        throw std::invalid_argument("rest-of-path capture must be last in " + r.pattern);
      r.segments.push_back({rest ? Segment::Kind::Rest : Segment::Kind::Param, std::string(name)});
    } else {
      if (p.find_first_of("{}") != std::string_view::npos)
        throw std::invalid_argument("malformed segment in route " + r.pattern);
      r.segments.push_back({Segment::Kind::Literal, std::string(p)});
    }
  }
  // With at most 31 segments the last index is 30, shifted by 2, so the shift in `segment_rank`
  // never goes negative.
  if (r.segments.size() > kMaxSegments) throw std::invalid_argument("route pattern too deep: " + r.pattern);
  // Two patterns that differ only in parameter names would shadow each other.
  for (const auto& other : routes_) {
    if (other.segments.size() != r.segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < r.segments.size() && same; ++i)
      same = other.segments[i].kind == r.segments[i].kind &&
             (r.segments[i].kind != Segment::Kind::Literal || other.segments[i].text == r.segments[i].text);
    if (same) throw std::invalid_argument("route " + r.pattern + " conflicts with " + other.pattern);
  }
  const bool literal = std::all_of(r.segments.begin(), r.segments.end(),
                                   [](const Segment& s) { return s.kind == Segment::Kind::Literal; });
  // Stored before the push, so the current size is the index the route is about to get. An index
  // stays right when the vector grows, where a pointer would not.
  if (literal) literal_routes_.emplace(r.pattern, routes_.size());
  routes_.push_back(std::move(r));
  return routes_.back();
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  if (method != "*" && !is_token(method)) throw std::invalid_argument("bad method");
  auto& r = entry(pattern);
  // Nothing can be added after "*", though "*" may follow specific methods; it is therefore the
  // last entry of its route.
  for (const auto& [m, h] : r.methods)
    if (m == method || m == "*") throw std::invalid_argument("route registered twice: " + r.pattern);
  r.methods.emplace_back(std::string(method), std::move(handler));
  return *this;
}

Router& Router::route_sync(std::string_view method, std::string_view pattern, SyncHandler handler) {
  auto shared = std::make_shared<const SyncHandler>(std::move(handler));
  return route(method, pattern, [shared](Request req) { return call_sync(shared, std::move(req)); });
}

Router& Router::any(std::string_view pattern, Handler handler) {
  return route("*", pattern, std::move(handler));
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

// Only stored here: `match` runs no layer, and callers reach them through `layers()`.
Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

Router::Match Router::match(Request& req) const {
  const Route* best = nullptr;
  Parts parts;
  // On a hit `parts` stays empty, which is fine because a literal route has no captures to read
  // from it.
  if (auto literal = literal_routes_.find(std::string_view(req.path)); literal != literal_routes_.end()) {
    best = &routes_[literal->second];
  } else {
    parts = split_path(req.path);
    // Literal above parameter above the rest of the path, segment by segment;
    // a route whose segments run out first ranks below (no bits there).
    std::uint64_t best_rank = 0;
    for (const auto& r : routes_) {
      const bool rest_route = !r.segments.empty() && r.segments.back().kind == Segment::Kind::Rest;
      // A rest capture can span several parts, so only the other routes need an equal count.
      if (!rest_route && parts.size() != r.segments.size()) continue;
      std::uint64_t rank = 0;
      bool ok = true;
      for (std::size_t i = 0; i < r.segments.size() && ok; ++i) {
        const auto& s = r.segments[i];
        // For "/a/{*p}", both "/a" and "/a/" fail, while "/a/b/c" fits.
        if (s.kind == Segment::Kind::Rest) {
          // The capture needs at least one character, like "{*path}" under "/".
          ok = i < parts.size() && !(i + 1 == parts.size() && parts[i].empty());
          rank |= segment_rank(i, 1);
          break;
        }
        // Reached only by a rest route longer than the path, since the others passed the count
        // check.
        if (i >= parts.size()) {
          ok = false;
        } else if (s.kind == Segment::Kind::Literal) {
          ok = parts[i] == s.text;
          rank |= segment_rank(i, 3);
        } else {
          ok = !parts[i].empty();
          rank |= segment_rank(i, 2);
        }
      }
      if (!ok) continue;
      // No tie can arise: two fitting routes of equal rank would have the same kinds and literals,
      // which `entry` refuses.
      if (!best || rank > best_rank) {
        best = &r;
        best_rank = rank;
      }
    }
  }

  Match m;
  if (!best) {
    if (fallback_) {
      m.handler = &*fallback_;
    } else {
      m.answer = Response::empty(404);
    }
    return m;
  }

  const Handler* handler = nullptr;
  for (const auto& [method, h] : best->methods) {
    if (method == "*" || method == req.method || (method == "GET" && req.method == "HEAD")) {
      // An exact method replaces an earlier hit, so HEAD takes its own handler even if GET was
      // registered first.
      if (!handler || method == req.method) handler = &h;
    }
  }
  if (!handler) {
    std::string allow;
    bool has_get = false;
    for (const auto& entry : best->methods) {
      if (entry.first == "GET") has_get = true;
      if (!allow.empty()) allow += ',';
      allow += entry.first;
    }
    // "*" cannot be in this list, as it would have matched. GET and POST give "GET,POST,HEAD".
    if (has_get) allow += ",HEAD";
    m.answer = Response::empty(405);
    m.answer->headers.set("Allow", allow);
    return m;
  }

  req.params.clear();
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    const auto& s = best->segments[i];
    if (s.kind == Segment::Kind::Literal) continue;
    // Parts and segments share an index because `split_path` cut both the path and the pattern.
    std::string_view raw = parts[i];
    if (s.kind == Segment::Kind::Rest) {
      // Everything from this segment on, slashes included.
      raw = std::string_view(raw.data(),
                             static_cast<std::size_t>(req.path.data() + req.path.size() - raw.data()));
    }
    // Decoded only after splitting, so "%2F" inside a segment becomes a slash in the value without
    // adding a segment.
    auto decoded = percent_decode(raw);
    if (!decoded || !is_valid_utf8(*decoded)) {
      m.answer =
          Response::text(400, "Invalid URL: " + (decoded ? std::string("invalid utf-8 sequence in path")
                                                         : decoded.error() + " in path"));
      return m;
    }
    req.params.emplace_back(s.text, std::move(*decoded));
  }
  m.handler = handler;
  return m;
}

}  // namespace tv4::http
