/*
 * Pins down how a caller's request becomes either a reply from the gateway itself or a call to the
 * active upstream, and how the upstream's answer is costed and handed back. Most tests go through
 * Fixture, which fills a gateway state, adds a valid local token and runs the planner without any
 * network. The token check comes first; after it the tests cover header filtering, upstream
 * credentials, URL building, health warnings and the fast tier, which swaps the model of small
 * requests. The fast tier body rewrite is also tested directly, since it has to leave every other
 * byte as received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local_gateway/proxy_plan.hpp"
#include "support/peak_memory.hpp"

namespace tv4::local_gateway {
namespace {

using ::testing::Contains;
using ::testing::Pair;

const std::string kToken = "tv4_loc_0123456789abcdef0123456789abcdef";

// Holds a state with a known token and a non-custom upstream that has all three bases and a key.
// Tests change single fields of it before planning, so each test needs a fresh Fixture; recorded
// warnings also stay in the state.
struct Fixture {
  LocalGatewayState state;
  Fixture() {
    state.token = kToken;
    state.upstream_state.active_upstream =
        GatewayUpstream{"Vendor", "https://relay.tolvane.com/api",     "https://relay.tolvane.com/openai",
                        "sk-up",  "https://relay.tolvane.com/gemini/", false};
  }
  // Plans a request that passes the token check and returns either outcome, for tests that expect
  // a reply from the gateway itself.
  std::variant<GatewayReply, UpstreamCall> plan(std::string method, HeaderList headers, std::string body,
                                                GatewayRoute route) {
    // Added after the test's own headers. Since it carries the local token, the planner has to
    // drop it again, and no expected header list contains it.
    headers.emplace_back("x-api-key", kToken);
    return plan_upstream_call(state, std::move(method), headers, std::move(body), route);
  }
  // For tests that expect forwarding. A reply from the gateway is reported as a failure and an
  // empty call is returned, because gtest's fatal assertions work only in functions that return
  // void.
  UpstreamCall call(std::string method, HeaderList headers, std::string body, GatewayRoute route) {
    auto r = plan(std::move(method), std::move(headers), std::move(body), std::move(route));
    if (auto* reply = std::get_if<GatewayReply>(&r)) {
      ADD_FAILURE() << "answered " << reply->status << " " << reply->body;
      return {};
    }
    return std::get<UpstreamCall>(std::move(r));
  }
};

// The path carries no version: the planner puts v1/ in front of it, so this one ends in
// /v1/messages.
const GatewayRoute kMessages{RouteKind::Anthropic, "messages"};
const GatewayRoute kChat{RouteKind::OpenAi, "chat/completions"};

// Keeps order and duplicates, so comparing the result also checks where the planner puts a header.
std::vector<std::string> names(const HeaderList& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.first);
  return out;
}

// Calls the planner directly, because Fixture::plan would add a valid token. The body is one byte
// over the context bloat threshold, so a size check that ran before the token check would leave a
// warning behind.
TEST(GatewayPlan, RefusesWithoutTokenBeforeAnythingElse) {
  Fixture f;
  // Even an oversized body records nothing without a token.
  auto r = plan_upstream_call(f.state, "POST", {{"authorization", "Bearer nope"}},
                              std::string(3'500'001, 'x'), kMessages);
  // std::get throws if the request was planned as an upstream call, which fails the test as well.
  const auto& reply = std::get<GatewayReply>(r);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(
      reply.body,
      R"({"error":"unauthorized_local_gateway","message":"Missing or invalid tv4_loc_ local gateway token."})");
  EXPECT_TRUE(f.state.warnings().empty());
}

// Connection-level fields, Host, Content-Length and Accept-Encoding are dropped, and so is any
// field whose value contains the local token, even behind a prefix such as "Token ". The rest
// keeps its order, its spelling and its duplicates, and the upstream's credentials come last.
TEST(GatewayPlan, HeadersToTheUpstream) {
  Fixture f;
  const HeaderList in = {{"Host", "127.0.0.1:15790"},
                         {"Connection", "keep-alive"},
                         {"Content-Length", "2"},
                         {"Transfer-Encoding", "chunked"},
                         {"Authorization", "Bearer " + kToken},
                         {"Accept-Encoding", "gzip"},
                         {"TE", "trailers"},
                         {"Trailer", "x"},
                         {"Upgrade", "h2c"},
                         {"Proxy-Connection", "x"},
                         {"Proxy-Authorization", "Basic x"},
                         {"Keep-Alive", "timeout=5"},
                         {"anthropic-version", "2023-06-01"},
                         {"X-Custom", "a"},
                         {"x-custom", "b"},
                         {"x-tv4-client", "1"},
                         {"openai-organization", "org"},
                         // The local token stays here in whatever field a tool puts it.
                         {"x-goog-api-key", kToken},
                         {"x-extra-auth", "Token " + kToken}};
  // The body "{}" has no token limit, so the fast tier stays out and adds no x-tv4-routed-tier to
  // the list.
  const UpstreamCall call = f.call("POST", in, "{}", kMessages);
  const HeaderList expected = {{"anthropic-version", "2023-06-01"},
                               {"X-Custom", "a"},
                               {"x-custom", "b"},
                               {"x-tv4-client", "1"},
                               {"openai-organization", "org"},
                               {"x-api-key", "sk-up"},
                               {"authorization", "Bearer sk-up"}};
  EXPECT_EQ(call.headers, expected);
  EXPECT_EQ(call.url, "https://relay.tolvane.com/api/v1/messages");
  EXPECT_FALSE(call.direct);
  EXPECT_FALSE(call.external);
}

// Anthropic routes send the key in both x-api-key and authorization, OpenAI and Gemini routes in
// authorization alone. An empty key yields no credential header at all, not an empty one.
TEST(GatewayPlan, CredentialsPerRouteKind) {
  struct Case {
    GatewayRoute route;
    std::string key;
    std::vector<std::string> credential_headers;
  };
  const Case cases[] = {
      {kMessages, "sk-up", {"x-api-key", "authorization"}},
      {kChat, "sk-up", {"authorization"}},
      {GatewayRoute{RouteKind::Gemini, "v1/models"}, "sk-up", {"authorization"}},
      {kMessages, "", {}},
      {kChat, "", {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.upstream_state.active_upstream.key = c.key;
    // An empty body is not a JSON object, so no fast tier header mixes with the credentials on the
    // Anthropic route.
    const UpstreamCall call = f.call("POST", {{"x-other", "1"}}, "", c.route);
    std::vector<std::string> got = names(call.headers);
    // Caller fields come before the credentials, so the first name is the caller's and the
    // remainder is what the planner added.
    got.erase(got.begin());  // x-other
    EXPECT_EQ(got, c.credential_headers) << c.route.path << " key '" << c.key << "'";
  }
}

// A key that cannot be a header value is answered with 502 and not forwarded. The message names
// the header that failed first: x-api-key on the Anthropic route, authorization on the OpenAI
// route.
TEST(GatewayPlan, InvalidUpstreamKeyIs502) {
  struct Case {
    GatewayRoute route;
    const char* message;
  };
  const Case cases[] = {
      {kMessages, "invalid upstream x-api-key header value: failed to parse header value"},
      {kChat, "invalid upstream authorization header value: failed to parse header value"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // CR LF ends a header line, so this key sent as it stands would add a second header to the
    // request.
    f.state.upstream_state.active_upstream.key = "sk\r\nx-injected: 1";
    auto r = f.plan("POST", {}, "{}", c.route);
    const auto& reply = std::get<GatewayReply>(r);
    EXPECT_EQ(reply.status, 502);
    const auto j = nlohmann::json::parse(reply.body);
    EXPECT_EQ(j["error"], "upstream_gateway_error");
    EXPECT_EQ(j["message"], c.message);
  }
}

// Trailing slashes of the base are trimmed and one slash joins the rest, unless the rest is empty:
// "gemini//" with "" ends in "gemini". A missing base and one of blanks alone both count as not
// configured and give 501. The method is passed on as received.
TEST(GatewayPlan, Gemini) {
  struct Case {
    std::optional<std::string> base;
    std::string rest;
    int status;  // 0: forwarded
    std::string url;
  };
  const Case cases[] = {
      {"https://relay.tolvane.com/gemini//", "", 0, "https://relay.tolvane.com/gemini"},
      {"https://relay.tolvane.com/gemini", "v1beta/models/m:streamGenerateContent", 0,
       "https://relay.tolvane.com/gemini/v1beta/models/m:streamGenerateContent"},
      {"  ", "v1/models", 501, ""},
      {std::nullopt, "", 501, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.upstream_state.active_upstream.gemini_base = c.base;
    auto r = f.plan("DELETE", {}, "", GatewayRoute{RouteKind::Gemini, c.rest});
    if (c.status == 0) {
      const auto& call = std::get<UpstreamCall>(r);
      EXPECT_EQ(call.url, c.url);
      EXPECT_EQ(call.method, "DELETE");
    } else {
      const auto& reply = std::get<GatewayReply>(r);
      EXPECT_EQ(reply.status, 501);
      EXPECT_EQ(
          reply.body,
          R"({"error":"gemini_upstream_not_configured","message":"Gemini upstream is not configured on the active provider."})");
    }
  }
}

// A request is routed when its top-level max_tokens is a plain non-negative integer of at most
// 256. max_output_tokens counts only if max_tokens is absent; even a null max_tokens keeps it from
// being read. The header x-tv4-tier with the value "fast", trimmed and in any case, forces routing
// without a usable limit, but the body must still be a JSON object.
TEST(GatewayPlan, FastTier) {
  struct Case {
    const char* what;
    std::string body;
    HeaderList headers;
    bool routed;
  };
  const Case cases[] = {
      {"256", R"({"model":"big","max_tokens":256})", {}, true},
      {"257", R"({"model":"big","max_tokens":257})", {}, false},
      {"0", R"({"max_tokens":0,"model":"big"})", {}, true},
      {"max_output_tokens alone", R"({"model":"big","max_output_tokens":100})", {}, true},
      {"max_tokens decides over max_output_tokens",
       R"({"max_tokens":1000,"max_output_tokens":10})",
       {},
       false},
      {"max_tokens as text", R"({"model":"big","max_tokens":"100"})", {}, false},
      {"max_tokens as text, forced",
       R"({"model":"big","max_tokens":"100"})",
       {{"x-tv4-tier", " FAST "}},
       true},
      {"float", R"({"max_tokens":100.0})", {}, false},
      {"negative", R"({"max_tokens":-1})", {}, false},
      {"negative zero", R"({"max_tokens":-0})", {}, false},
      {"exponent", R"({"max_tokens":1e2})", {}, false},
      {"null", R"({"max_tokens":null,"max_output_tokens":5})", {}, false},
      {"nested only", R"({"model":"big","metadata":{"max_tokens":10},"max_tokens":4096})", {}, false},
      {"nested before top level", R"({"metadata":{"max_tokens":4096},"s":"}\"{","max_tokens":10})", {}, true},
      {"last duplicate wins", R"({"max_tokens":4096,"max_tokens":10})", {}, true},
      {"escaped key", R"({"max\u005ftokens":10})", {}, true},
      {"whitespace", " {\n \"max_tokens\" :\t 12 \n} ", {}, true},
      {"no member", R"({"model":"big"})", {}, false},
      {"no member, forced", R"({"model":"big"})", {{"x-tv4-tier", "fast"}}, true},
      {"array, forced", R"([{"max_tokens":1}])", {{"x-tv4-tier", "FAST"}}, false},
      {"not JSON", R"({"max_tokens":1,)", {}, false},
      {"not JSON, forced", "hello", {{"x-tv4-tier", "fast"}}, false},
      {"tier other value", R"({"max_tokens":999})", {{"x-tv4-tier", "slow"}}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    const UpstreamCall call = f.call("POST", c.headers, c.body, kMessages);
    EXPECT_EQ(call.routed_fast, c.routed) << c.what;
    if (c.routed) {
      const auto j = nlohmann::json::parse(call.body);
      // This is the model a state uses when none is set. It replaces the caller's model, or is
      // added where the body has none, as in the "escaped key" case.
      EXPECT_EQ(j["model"], "claude-haiku-4-5") << c.what;
      EXPECT_THAT(call.headers, Contains(Pair("x-tv4-routed-tier", "fast"))) << c.what;
    } else {
      EXPECT_EQ(call.body, c.body) << c.what;
      // Only the routed marker has to be missing. The caller's own x-tv4-tier may still be there,
      // since this upstream is not external.
      EXPECT_THAT(call.headers, ::testing::Not(Contains(Pair("x-tv4-routed-tier", "fast")))) << c.what;
    }
  }
}

// The body would qualify with its limit of 5, so each row shows one condition that blocks routing
// by itself: the route kind, the method, an external upstream or the switch in the state.
TEST(GatewayPlan, FastTierOnlyWhereItApplies) {
  const std::string small = R"({"model":"big","max_tokens":5})";
  struct Case {
    const char* what;
    std::string method;
    GatewayRoute route;
    bool custom_external;
    bool enabled;
  };
  const Case cases[] = {
      {"OpenAI route", "POST", kChat, false, true},
      {"GET", "GET", kMessages, false, true},
      {"external custom upstream", "POST", kMessages, true, true},
      {"switched off", "POST", kMessages, false, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.fast_tier_enabled = c.enabled;
    // Both fields are needed. A custom upstream on the vendor's own domain is not external and
    // still gets the fast tier, as CustomUpstreams shows.
    if (c.custom_external) {
      f.state.upstream_state.active_upstream.anthropic_base = "https://mine.example";
      f.state.upstream_state.active_upstream.custom = true;
    }
    const UpstreamCall call = f.call(c.method, {}, small, c.route);
    EXPECT_FALSE(call.routed_fast) << c.what;
    EXPECT_EQ(call.body, small) << c.what;
  }
}

// Large bodies cost at most a few times their size while the fast tier looks
// at them, and what it does not rewrite goes on byte for byte.
TEST(GatewayPlan, FastTierReadsOnlyTheMembersItNeeds) {
  // 32 MiB, which at two bytes per "1," makes about 16 million array elements. A parsed tree at 16
  // bytes per element would take some 256 MiB, twice the 128 MiB allowed below.
  constexpr std::size_t kSize = 32u << 20;
  // Repeats item between head and tail until the text is just under kSize. Each item has to end in
  // a comma, as the last one is cut off to keep the JSON valid.
  auto wide = [](std::string head, std::string item, std::string tail) {
    std::string out = std::move(head);
    out.reserve(kSize + 64);
    while (out.size() + item.size() + tail.size() < kSize) out += item;
    out.pop_back();  // the last item's comma
    return out + tail;
  };
  struct Case {
    const char* what;
    std::string body;
    bool routed;
  };
  // The last body has a qualifying max_tokens at the front but lacks the closing brace. It must
  // not be routed, so the text has to be checked to its end before a rewrite is returned.
  const Case cases[] = {
      {"wide array", wide(R"({"max_tokens":10,"messages":[)", "1,", "]}"), true},
      {"wide object, model last", wide(R"({"max_tokens":10,"m":{)", R"("k":[],)", R"(},"model":"big"})"),
       true},
      {"wide array, not JSON at the end", wide(R"({"max_tokens":10,"messages":[)", "1,", "]"), false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> out;
    // The body exists before the measurement starts, so the figure covers the call's own memory,
    // including the rewritten copy it returns.
    const std::size_t added = test::peak_added_memory([&] { out = fast_tier_body(c.body, false, "fast-m"); });
    EXPECT_LE(added, 4 * c.body.size()) << c.what;
    // Fatal on a mismatch, so that the result is compared below only where a rewrite was expected
    // and made.
    ASSERT_EQ(out.has_value(), c.routed) << c.what;
    if (!out) continue;
    // Everything but the model member is as received.
    std::string expected = c.body;
    // The searched text is 13 characters long, which is the length replaced. Without a model
    // member the new one goes right after the opening brace, at index 1, with a comma behind it.
    if (auto at = expected.find(R"("model":"big")"); at != std::string::npos) {
      expected.replace(at, 13, R"("model":"fast-m")");
    } else {
      expected.insert(1, R"("model":"fast-m",)");
    }
    // Compared as a bool, because EXPECT_EQ would print both 32 MiB strings on a mismatch.
    EXPECT_TRUE(*out == expected) << c.what;
  }
}

// Each top-level model value is replaced, duplicates included and whatever its type, while the key
// keeps its spelling, escapes and all. A nested model is left alone and does not count as present,
// so the last case gets a new member at the front.
TEST(GatewayPlan, FastTierRewriteKeepsTheRestOfTheText) {
  struct Case {
    std::string body;
    std::string rewritten;
  };
  const Case cases[] = {
      {R"({"max_tokens":5})", R"({"model":"fast-m","max_tokens":5})"},
      {"{ \"max_tokens\" : 5 , \"model\" : \"big\" }", "{ \"max_tokens\" : 5 , \"model\" : \"fast-m\" }"},
      {R"({"model":"a","max_tokens":5,"model":{"x":[1]}})",
       R"({"model":"fast-m","max_tokens":5,"model":"fast-m"})"},
      {R"({"mod\u0065l":"a","max_tokens":5})", R"({"mod\u0065l":"fast-m","max_tokens":5})"},
      {R"({"x":{"model":"inner"},"max_tokens":5})",
       R"({"model":"fast-m","x":{"model":"inner"},"max_tokens":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fast_tier_body(c.body, false, "fast-m"), c.rewritten) << c.body;
  // With the tier forced no token limit is needed. An empty object gets the member without a
  // comma, which would be invalid before the closing brace, and the blank inside stays.
  EXPECT_EQ(fast_tier_body("{ }", true, "fast-m"), R"({"model":"fast-m" })");
  // A model name that cannot be written as JSON leaves the body alone.
  EXPECT_EQ(fast_tier_body(R"({"max_tokens":5})", false, "bad\xff"), std::nullopt);
}

// The quick look at the top level skips string values: an escaped quote or
// backslash anywhere in a long or short run, also at its very end, must not
// end the string early or late (here a wrong end would hide max_tokens).
TEST(GatewayPlan, FastTierSkipsEscapesInStringsOfEveryLength) {
  const std::string escapes[] = {R"(\"})", R"(\\)", R"(\\\"})", R"(\n\"\\)"};
  // Nine pads, four escapes and three tails give 108 strings. Pads of 31, 32 and 33 put the escape
  // on either side of offset 32, and a tail of 0 puts it right before the closing quote.
  for (std::size_t pad : {0u, 1u, 30u, 31u, 32u, 33u, 64u, 100u, 5000u}) {
    for (const auto& esc : escapes) {
      for (std::size_t tail : {0u, 1u, 40u}) {
        const std::string text = std::string(pad, 'a') + esc + std::string(tail, 'b');
        const std::string body = R"({"x":")" + text + R"(","max_tokens":5})";
        const std::string expected = R"({"model":"fast-m","x":")" + text + R"(","max_tokens":5})";
        EXPECT_EQ(fast_tier_body(body, false, "fast-m"), expected) << pad << ' ' << esc << ' ' << tail;
        // Too many tokens: nothing is rewritten, however the text is escaped.
        const std::string big = R"({"x":")" + text + R"(","max_tokens":5000})";
        EXPECT_EQ(fast_tier_body(big, false, "fast-m"), std::nullopt) << pad << ' ' << esc << ' ' << tail;
      }
    }
  }
}

// Nesting this deep keeps a body off the fast tier even when the header forces it, although the
// limit of 1 would qualify. The request still goes through, and planning it must not exhaust the
// stack.
TEST(GatewayPlan, DeeplyNestedBodyIsForwardedUnchanged) {
  // The brackets balance, so the bodies are valid JSON and depth is the only reason not to route
  // them. A parser that recurses would need 100,000 nested calls here.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // An escaped key stops the quick look at the top level early; the depth
  // after it still counts.
  const std::string bodies[] = {R"({"max_tokens":1,"x":)" + deep + "}",
                                R"({"\u0078":)" + deep + R"(,"max_tokens":1})",
                                R"({"max\u005ftokens":1,"x":)" + deep + "}"};
  for (const std::string& body : bodies) {
    for (const HeaderList& headers : {HeaderList{{"x-tv4-tier", "fast"}}, HeaderList{}}) {
      Fixture f;
      const UpstreamCall call = f.call("POST", headers, body, kMessages);
      // The first 24 characters tell the three bodies apart without printing 200,000 brackets.
      EXPECT_FALSE(call.routed_fast) << body.substr(0, 24);
      EXPECT_EQ(call.body, body);
    }
  }
}

// Being custom does not make an upstream external; its host decides, and a host under the vendor's
// domain stays internal. An external one gets no x-tv4- headers, whatever their case, and no fast
// tier, even if the caller asks for it.
TEST(GatewayPlan, CustomUpstreams) {
  struct Case {
    std::string base;
    bool external;
  };
  const Case cases[] = {{"https://mine.example/v1", true}, {"https://eu.tolvane.com/api", false}};
  for (const auto& c : cases) {
    Fixture f;
    auto& up = f.state.upstream_state.active_upstream;
    up.custom = true;
    up.anthropic_base = c.base;
    const UpstreamCall call =
        f.call("POST", {{"X-TV4-Tier", "fast"}, {"x-tv4-trace", "1"}, {"x-other", "1"}}, "{}", kMessages);
    EXPECT_EQ(call.external, c.external) << c.base;
    EXPECT_EQ(call.routed_fast, !c.external) << c.base;
    std::vector<std::string> tv4;
    for (const auto& n : names(call.headers)) {
      // Header names keep the caller's spelling, so both spellings sent above have to be matched.
      if (n.size() >= 6 && (n.substr(0, 6) == "x-tv4-" || n.substr(0, 6) == "X-TV4-")) tv4.push_back(n);
    }
    if (c.external) {
      EXPECT_TRUE(tv4.empty()) << c.base;
    } else {
      // The caller's fields come first, in the order sent, and the planner's own marker follows
      // them.
      EXPECT_EQ(tv4, (std::vector<std::string>{"X-TV4-Tier", "x-tv4-trace", "x-tv4-routed-tier"}));
    }
  }
}

// The threshold itself is still allowed: 3,500,000 bytes pass silently, one more byte sets the
// flag and records a warning. The warning does not stop the request, whose body goes on at full
// size.
TEST(GatewayPlan, ContextBloatThreshold) {
  for (std::size_t size : {3'500'000u, 3'500'001u}) {
    Fixture f;
    const UpstreamCall call = f.call("POST", {}, std::string(size, ' '), kChat);
    const auto warnings = f.state.warnings();
    if (size == 3'500'000u) {
      EXPECT_FALSE(call.context_bloat);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_TRUE(call.context_bloat);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].code, "context_bloat_warning");
      EXPECT_EQ(
          warnings[0].message,
          "Request payload (3500001 bytes) exceeded 3500000 byte threshold; consider compacting conversation "
          "context.");
      EXPECT_EQ(warnings[0].payload_bytes, 3'500'001u);
      EXPECT_EQ(call.body.size(), size);
    }
  }
}

// Versions 0.2.9 and 0.9 are outdated and 1.0.3 is not, so three requests leave two warnings. The
// client name matches in any case, and the message quotes the header as received.
TEST(GatewayPlan, OutdatedClientWarning) {
  Fixture f;
  f.call("POST", {{"User-Agent", "Claude-CLI/0.2.9 (external)"}}, "{}", kMessages);
  f.call("POST", {{"User-Agent", "claude-cli/1.0.3"}}, "{}", kMessages);
  f.call("POST", {{"User-Agent", "claude-cli/0.9"}}, "{}", kMessages);
  const auto warnings = f.state.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].code, "outdated_client_ua");
  EXPECT_EQ(warnings[0].message,
            "Detected outdated client User-Agent 'Claude-CLI/0.2.9 (external)'; update recommended.");
  // The size belongs to context bloat warnings and stays unset here.
  EXPECT_FALSE(warnings[0].payload_bytes);
}

// A loopback address in the base of the chosen route sets direct; HeadersToTheUpstream shows it
// unset for a remote host.
TEST(GatewayPlan, LoopbackUpstreamGoesDirect) {
  Fixture f;
  f.state.upstream_state.active_upstream.openai_base = "http://127.0.0.1:9/v1";
  EXPECT_TRUE(f.call("POST", {}, "{}", kChat).direct);
}

// A successful answer costs what x-tv4-cost-micro says, or 10,000 if that is missing or not a
// plain number that fits 64 bits. Zero is a valid cost and does not fall back to the default.
// Failed answers and external upstreams cost nothing, even when the header is present.
TEST(GatewayPlan, Cost) {
  struct Case {
    const char* what;
    int status;
    HeaderList headers;
    bool external;
    std::uint64_t added;
  };
  const Case cases[] = {
      {"no header", 200, {}, false, 10'000},
      {"given", 201, {{"X-TV4-Cost-Micro", "1234"}}, false, 1234},
      {"zero", 200, {{"x-tv4-cost-micro", "0"}}, false, 0},
      {"letters", 200, {{"x-tv4-cost-micro", "12ab"}}, false, 10'000},
      {"minus", 200, {{"x-tv4-cost-micro", "-5"}}, false, 10'000},
      {"too big", 200, {{"x-tv4-cost-micro", "99999999999999999999999"}}, false, 10'000},
      {"429", 429, {{"x-tv4-cost-micro", "50"}}, false, 0},
      {"500", 500, {}, false, 0},
      {"external", 200, {{"x-tv4-cost-micro", "50"}}, true, 0},
  };
  for (const auto& c : cases) {
    LocalGatewayState state;
    // Starting at 7 shows that the cost is added and does not replace the total: the "given" case
    // ends at 7 + 1234 = 1241.
    state.daily_spent_micro = 7;
    UpstreamCall call;
    call.external = c.external;
    count_cost(state, call, c.status, c.headers);
    EXPECT_EQ(state.daily_spent_micro.load(), 7 + c.added) << c.what;
  }
}

// Connection-level fields and Content-Length are dropped, the rest keeps its order, and both
// Set-Cookie fields survive. The markers for the fast tier and context bloat are appended after
// the upstream's own headers.
TEST(GatewayPlan, AnswerHeaders) {
  const HeaderList upstream = {{"Content-Type", "text/event-stream"},
                               {"Connection", "close"},
                               {"Transfer-Encoding", "chunked"},
                               {"Content-Length", "9"},
                               {"Keep-Alive", "timeout=5"},
                               {"Upgrade", "h2"},
                               {"Trailer", "x"},
                               {"Set-Cookie", "a=1"},
                               {"Set-Cookie", "b=2"},
                               {"Content-Encoding", "gzip"},
                               {"x-tv4-cost-micro", "5"}};
  UpstreamCall call;
  call.routed_fast = true;
  call.context_bloat = true;
  const HeaderList expected = {
      {"Content-Type", "text/event-stream"}, {"Set-Cookie", "a=1"},     {"Set-Cookie", "b=2"},
      {"Content-Encoding", "gzip"},          {"x-tv4-cost-micro", "5"}, {"x-tv4-routed-tier", "fast"},
      {"x-tv4-warning", "context_bloat"}};
  EXPECT_EQ(caller_answer_headers(upstream, call), expected);
  // With both flags cleared nothing is appended, so an answer without dropped fields comes back
  // unchanged.
  call = UpstreamCall{};
  EXPECT_EQ(caller_answer_headers({{"content-type", "a"}}, call), (HeaderList{{"content-type", "a"}}));
}

}  // namespace
}  // namespace tv4::local_gateway
