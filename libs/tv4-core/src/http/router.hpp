#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::http {

using Handler = std::function<Task<Response>(Request)>;
using SyncHandler = std::function<Response(Request)>;

// A layer around every route and the fallback. `before` sees the request head
// (no body yet) and may answer by itself; `after` may amend the answer.
struct Middleware {
  std::function<std::optional<Response>(const Request&)> before;
  std::function<void(const Request&, Response&)> after;
};

// Route patterns: literal segments, "{name}" for one segment, "{*name}" for
// the rest of the path (last segment only). Literal segments win over
// parameters and parameters over the rest-of-path capture, whatever the order
// of registration. A GET route also answers HEAD; a matched path whose
// method is not registered gets 405 with Allow.
class Router {
 public:
  // Throws std::invalid_argument on a malformed pattern or a repeated route.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  // For quick answers computed on the I/O thread.
  Router& route_sync(std::string_view method, std::string_view pattern, SyncHandler handler);
  // Every method on one pattern.
  Router& any(std::string_view pattern, Handler handler);
  // When no pattern matches; default: 404 with an empty body.
  Router& fallback(Handler handler);
  // Layers run in the order added: the first is the outermost.
  Router& layer(Middleware middleware);

  struct Match {
    const Handler* handler = nullptr;  // set when a handler runs
    std::optional<Response> answer;    // 405, 400 or 404 answered by the router
  };
  // Fills req.params on success.
  Match match(Request& req) const;
  const std::vector<Middleware>& layers() const { return layers_; }

 private:
  struct Segment {
    enum class Kind { Literal, Param, Rest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<std::string, Handler>> methods;  // "*" = any
  };
  Route& entry(std::string_view pattern);

  // Hashes names of routes as views of the request path.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<Route> routes_;
  // The routes without parameters, by pattern: a path equal to one takes it,
  // since no route ranks above one that is literal all the way.
  std::unordered_map<std::string, std::size_t, PathHash, std::equal_to<>> literal_routes_;
  std::optional<Handler> fallback_;
  std::vector<Middleware> layers_;
};

// Wraps a ready response as a task (for handlers that need not wait).
Task<Response> ready(Response response);

}  // namespace tv4::http
