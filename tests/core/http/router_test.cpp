/*
 * Checks which route a Router picks for a method and path, what it answers itself when none fits,
 * and which patterns it refuses to register. The match test works on one table of overlapping
 * routes: it fills in a Request, and match writes the captured parameters into it and returns
 * either a handler or a finished answer. Refused patterns are reported by exception while the
 * table is being built.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace tv4::http {
namespace {

// The lambda holds its own copy of the name, since the handler is called after this function has
// returned.
Handler named(std::string name) {
  return [name](Request) { return ready(Response::text(200, name)); };
}

Router table() {
  Router r;
  r.route("GET", "/healthz", named("healthz"));
  r.route("GET", "/api/state", named("state"));
  r.route("POST", "/api/items/{id}", named("item-post"));
  r.route("DELETE", "/api/items/{id}", named("item-delete"));
  // Registered after the {id} routes on purpose, so a literal that wins does so by kind and not by
  // order. It knows GET alone, which is what makes a POST to the same path a 405.
  r.route("GET", "/api/items/special", named("special"));
  r.route("GET", "/{*path}", named("static"));
  return r;
}

TEST(Router, MatchesLiteralsBeforeParametersBeforeTheRest) {
  struct Case {
    const char* method;
    const char* path;
    const char* handler;  // nullptr: answered by the router
    unsigned status;
    const char* allow;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // The rest pattern captures without the leading slash and needs at least one character, so "/"
  // is a 404. Parameters are decoded, "a%20b" giving "a b". %FF is not valid UTF-8 and %zz is not
  // hexadecimal, and both give a 400.
  const std::vector<Case> cases = {
      {"GET", "/healthz", "healthz", 200, nullptr, {}},
      {"HEAD", "/healthz", "healthz", 200, nullptr, {}},
      {"GET", "/api/items/special", "special", 200, nullptr, {}},
      {"POST", "/api/items/special", nullptr, 405, "GET,HEAD", {}},  // the path decides first
      {"POST", "/api/items/a%20b", "item-post", 200, nullptr, {{"id", "a b"}}},
      {"DELETE", "/api/items/x", "item-delete", 200, nullptr, {{"id", "x"}}},
      {"PUT", "/api/items/x", nullptr, 405, "POST,DELETE", {}},
      {"POST", "/api/state", nullptr, 405, "GET,HEAD", {}},
      {"GET", "/api/state/", "static", 200, nullptr, {{"path", "api/state/"}}},
      {"GET", "/api/unknown/deep/x.js", "static", 200, nullptr, {{"path", "api/unknown/deep/x.js"}}},
      {"OPTIONS", "/anything", nullptr, 405, "GET,HEAD", {}},
      {"GET", "/", nullptr, 404, nullptr, {}},
      {"POST", "/api/items/%FF", nullptr, 400, nullptr, {}},
      {"POST", "/api/items/%zz", nullptr, 400, nullptr, {}},
  };
  Router r = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    auto m = r.match(req);
    if (c.handler) {
      ASSERT_NE(m.handler, nullptr);
      ASSERT_FALSE(m.answer);
      EXPECT_EQ(req.params, c.params);
    } else {
      ASSERT_TRUE(m.answer);
      EXPECT_EQ(m.answer->status, c.status);
      if (c.allow) {
        EXPECT_EQ(m.answer->headers.get("Allow").value_or(""), c.allow);
      }
      if (c.status == 400) {
        EXPECT_TRUE(m.answer->body.starts_with("Invalid URL: ")) << m.answer->body;
      }
    }
  }
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
  // In turn: no leading slash, a rest pattern that is not last, an empty name, an unclosed brace,
  // and text in front of a parameter within one segment.
  for (const char* pattern : {"api", "/a/{*rest}/b", "/a/{}", "/a/{x", "/a/b{x}"}) {
    Router r;
    EXPECT_THROW(r.route("GET", pattern, named("x")), std::invalid_argument) << pattern;
  }
  Router r;
  r.route("GET", "/a/{x}", named("x"));
  // One path shape keeps one parameter name across methods, so {y} clashes with {x} even under
  // POST. The next line repeats both method and pattern, which is refused as well.
  EXPECT_THROW(r.route("POST", "/a/{y}", named("y")), std::invalid_argument);
  EXPECT_THROW(r.route("GET", "/a/{x}", named("x")), std::invalid_argument);
}

}  // namespace
}  // namespace tv4::http
