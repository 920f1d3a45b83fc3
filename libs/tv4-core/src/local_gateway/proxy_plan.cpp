#include "local_gateway/proxy_plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "json/tape.hpp"
#include "local_gateway/text.hpp"
#include "local_gateway/token.hpp"
#include "local_gateway/url.hpp"

namespace tv4::local_gateway {

namespace {

constexpr std::string_view kOutdatedClientMarker = "claude-cli/0.";
constexpr std::uint64_t kFastTierTokenLimit = 256;
// The members the fast tier reads or writes; the rest of a body is only checked.
constexpr std::array<std::string_view, 3> kFastTierMembers = {"max_tokens", "max_output_tokens", "model"};

// A fixed set of field names, compared ignoring case. Most names are in no
// set: their length alone tells, before any comparison.
template <std::size_t N>
class NameSet {
 public:
  constexpr explicit NameSet(std::array<std::string_view, N> names) : names_(names) {
    for (std::string_view n : names_) lengths_ |= std::uint64_t{1} << n.size();
  }
  bool contains(std::string_view name) const {
    if (name.size() >= 64 || ((lengths_ >> name.size()) & 1) == 0) return false;
    for (std::string_view n : names_) {
      if (iequals(name, n)) return true;
    }
    return false;
  }

 private:
  std::array<std::string_view, N> names_;
  std::uint64_t lengths_ = 0;
};

constexpr std::array<std::string_view, 9> kHopByHopNames = {
    "connection",       "keep-alive",          "te",
    "trailer",          "transfer-encoding",   "upgrade",
    "proxy-connection", "proxy-authorization", "content-length"};

template <std::size_t N, std::size_t M>
constexpr std::array<std::string_view, N + M> joined(const std::array<std::string_view, N>& a,
                                                     const std::array<std::string_view, M>& b) {
  std::array<std::string_view, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = a[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

constexpr NameSet<9> kHopByHop(kHopByHopNames);

// Fields of the caller that never go upstream: the hop-by-hop ones, and
// its token, host and encoding wishes. The gateway has answered an `expect`
// itself and sends the whole body at once.
constexpr NameSet<14> kCallerOnly(joined(kHopByHopNames,
                                         std::array<std::string_view, 5>{"host", "authorization", "x-api-key",
                                                                         "accept-encoding", "expect"}));

bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
  if (lower_needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i)
    if (iequals(text.substr(i, lower_needle.size()), lower_needle)) return true;
  return false;
}

bool has_tv4_prefix(std::string_view name) {
  return name.size() >= 6 && iequals(name.substr(0, 6), "x-tv4-");
}

// What a quick pass over the top level of a JSON text finds.
struct TopLevelScan {
  bool object = false;
  // Nothing certain could be said: a full parse decides.
  bool unsure = false;
  // The raw value text of the last max_tokens and max_output_tokens members.
  std::optional<std::string_view> max_tokens;
  std::optional<std::string_view> max_output_tokens;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_scalar_end(char c) { return c == ',' || c == '}' || c == ']' || is_ws(c); }

// Skips a string starting at s[i] == '"'; returns the index after the closing
// quote or npos. Sets `escaped` when a backslash was seen.
std::size_t skip_string(std::string_view s, std::size_t i, bool& escaped) {
  // Prompt text makes long runs without a quote or backslash: memchr takes
  // them many bytes at a time. Escapes close together would cost a call
  // each, so the bytes after each stop are looked at a word at a time first.
  constexpr std::size_t kWindow = 32;
  const char* p = s.data();
  const std::size_t n = s.size();
  // The first quote at or after i once searched for; npos before that.
  std::size_t quote = std::string_view::npos;
  for (++i; i < n;) {
    const std::size_t window = std::min(n, i + kWindow);
    i = text::swar::skip_words(
        p, i, window, [](std::uint64_t w) { return text::swar::equal(w, '"') | text::swar::equal(w, '\\'); });
    while (i < window && p[i] != '"' && p[i] != '\\') ++i;
    if (i < window) {
      if (p[i] == '"') return i + 1;
      escaped = true;
      i += 2;
      continue;
    }
    if (i >= n) break;
    if (quote == std::string_view::npos || quote < i) {
      const void* q = std::memchr(p + i, '"', n - i);
      if (!q) return std::string_view::npos;
      quote = static_cast<std::size_t>(static_cast<const char*>(q) - p);
    }
    const void* b = std::memchr(p + i, '\\', quote - i);
    if (!b) return quote + 1;
    escaped = true;
    i = static_cast<std::size_t>(static_cast<const char*>(b) - p) + 2;
  }
  return std::string_view::npos;
}

// Skips one value starting at s[i]; npos when it is malformed.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '"') {
    bool escaped = false;
    return skip_string(s, i, escaped);
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        bool escaped = false;
        i = skip_string(s, i, escaped);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !is_scalar_end(s[i])) ++i;
  return i;
}

TopLevelScan scan_top_level(std::string_view s) {
  TopLevelScan out;
  std::size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && is_ws(s[i])) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '{') return out;
  out.object = true;
  ++i;
  ws();
  if (i < s.size() && s[i] == '}') return out;
  while (true) {
    ws();
    if (i >= s.size() || s[i] != '"') break;
    bool escaped = false;
    const std::size_t key_end = skip_string(s, i, escaped);
    if (key_end == std::string_view::npos) break;
    // A key with escapes may spell max_tokens: leave it to the parser.
    if (escaped) break;
    const std::string_view key = s.substr(i + 1, key_end - i - 2);
    i = key_end;
    ws();
    if (i >= s.size() || s[i] != ':') break;
    ++i;
    ws();
    const std::size_t value_start = i;
    const std::size_t value_end = skip_value(s, i);
    if (value_end == std::string_view::npos) break;
    const std::string_view value = s.substr(value_start, value_end - value_start);
    if (key == "max_tokens") out.max_tokens = value;
    if (key == "max_output_tokens") out.max_output_tokens = value;
    i = value_end;
    ws();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') return out;
    break;
  }
  out.unsure = true;
  return out;
}

// Whether a raw number text may be an integer from 0 to the limit.
bool may_qualify(std::string_view raw) {
  const auto n = parse_unsigned(raw);
  return n && raw.front() != '+' && *n <= kFastTierTokenLimit;
}

// The deciding member: the last max_tokens, else the last max_output_tokens
// (a repeated key counts with its last value).
bool qualifies(const json::Tape& tape) {
  std::optional<std::size_t> tokens, output_tokens;
  for (std::size_t c = tape.first_child(0), k = 0; k < tape[0].count; c = tape.next_sibling(c), ++k) {
    if (tape.name_equals(c, "max_tokens")) tokens = c;
    if (tape.name_equals(c, "max_output_tokens")) output_tokens = c;
  }
  const auto deciding = tokens ? tokens : output_tokens;
  if (!deciding) return false;
  const json::TapeNode& v = tape[*deciding];
  return v.kind == json::Kind::Unsigned && v.unsigned_value <= kFastTierTokenLimit;
}

}  // namespace

bool is_hop_by_hop(std::string_view name) { return kHopByHop.contains(name); }

GatewayReply error_response(int status, const nlohmann::ordered_json& value) {
  try {
    return GatewayReply{status, "application/json", value.dump()};
  } catch (const nlohmann::json::exception& e) {
    return GatewayReply{500, "text/plain; charset=utf-8", e.what()};
  }
}

GatewayReply error_reply(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json j;
  j["error"] = code;
  j["message"] = message;
  return error_response(status, j);
}

std::optional<std::string> fast_tier_body(std::string_view body, bool forced, std::string_view fast_model) {
  const TopLevelScan scan = scan_top_level(body);
  // Only an object is ever rewritten.
  if (!scan.object) return std::nullopt;
  if (!forced && !scan.unsure) {
    const auto deciding = scan.max_tokens ? scan.max_tokens : scan.max_output_tokens;
    if (!deciding || !may_qualify(*deciding)) return std::nullopt;
  }
  // The whole body must be JSON, but only the members above are kept.
  const auto tape = json::parse_tape_members(body, kFastTierMembers);
  if (!tape || (*tape)[0].kind != json::Kind::Object) return std::nullopt;
  if (!forced && !qualifies(*tape)) return std::nullopt;
  std::string model;
  try {
    model = nlohmann::json(std::string(fast_model)).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Every other byte goes on as received: each `model` value is replaced in
  // place, or the member is added first.
  std::string out;
  std::size_t from = 0;
  bool replaced = false;
  for (std::size_t c = tape->first_child(0), k = 0; k < (*tape)[0].count; c = tape->next_sibling(c), ++k) {
    if (!tape->name_equals(c, "model")) continue;
    if (!replaced) out.reserve(body.size() + model.size());
    out.append(body.substr(from, (*tape)[c].begin - from));
    out += model;
    from = (*tape)[c].end;
    replaced = true;
  }
  if (replaced) {
    out.append(body.substr(from));
    return out;
  }
  const std::size_t open = (*tape)[0].begin + 1;
  std::size_t next = open;
  while (next < body.size() && is_ws(body[next])) ++next;
  const bool empty = body[next] == '}';
  out.reserve(body.size() + model.size() + 10);
  out.append(body.substr(0, open));
  out += "\"model\":";
  out += model;
  if (!empty) out += ',';
  out.append(body.substr(open));
  return out;
}

namespace {

template <class Fields>
std::variant<GatewayReply, BasicUpstreamCall<Fields>> plan_call(LocalGatewayState& state,
                                                                std::string&& method, Fields&& headers,
                                                                std::string&& body,
                                                                const GatewayRoute& route) {
  // 1. Nothing happens before the token check: no lock, no log, no body.
  if (!caller_authorized(headers, state.token)) {
    return error_reply(401, "unauthorized_local_gateway", "Missing or invalid tv4_loc_ local gateway token.");
  }

  // 2. What the call needs of the active upstream, taken under the account
  // lock, so a concurrent change only affects later requests.
  BasicUpstreamCall<Fields> call;
  // The upstream's key and the fields made of it, made again only when the
  // key changes (plans run on few threads, mostly with one key).
  // "Bearer " adds no byte a field value may not hold: the key's check
  // answers for both fields.
  struct KeyFields {
    std::string key;
    std::string bearer;
    bool key_ok = true;
  };
  thread_local KeyFields auth;
  {
    std::lock_guard lock(state.upstream_mutex);
    const GatewayUpstream& upstream = state.upstream_state.active_upstream;
    // 3.
    switch (route.kind) {
      case RouteKind::Anthropic: call.url = upstream_url(upstream.anthropic_base, route.path); break;
      case RouteKind::OpenAi: call.url = upstream_url(upstream.openai_base, route.path); break;
      case RouteKind::Gemini: {
        auto url = gemini_url(upstream.gemini_base, route.path);
        if (!url) {
          return error_reply(501, "gemini_upstream_not_configured",
                             "Gemini upstream is not configured on the active provider.");
        }
        call.url = std::move(*url);
        break;
      }
    }
    // 4.
    call.external = is_external_upstream(upstream, call.url);
    if (auth.key != upstream.key) {
      auth.key = upstream.key;
      auth.bearer = "Bearer " + auth.key;
      auth.key_ok = is_valid_header_value(auth.key);
    }
  }

  // 5.
  if (body.size() > state.context_bloat_threshold) {
    call.context_bloat = true;
    record_health_warning(
        state, "context_bloat_warning",
        fmt::format("Request payload ({} bytes) exceeded {} byte threshold; consider compacting "
                    "conversation context.",
                    body.size(), state.context_bloat_threshold),
        body.size());
  }

  // 6.
  if (const auto* ua = find_header(headers, "user-agent"); ua && is_visible_ascii(*ua)) {
    if (contains_ignoring_case(*ua, kOutdatedClientMarker)) {
      record_health_warning(state, "outdated_client_ua",
                            fmt::format("Detected outdated client User-Agent '{}'; update recommended.", *ua),
                            std::nullopt);
    }
  }

  // 7.
  if (route.kind == RouteKind::Anthropic && state.fast_tier_enabled && !call.external && method == "POST" &&
      !body.empty()) {
    const auto* tier = find_header(headers, "x-tv4-tier");
    const bool forced = tier && is_visible_ascii(*tier) && iequals(trim(*tier), "fast");
    if (auto rewritten = fast_tier_body(body, forced, state.fast_model)) {
      body = std::move(*rewritten);
      call.routed_fast = true;
    }
  }

  // 8. Calls of a route go to the same URL: the last answer on this thread is kept.
  {
    struct Memo {
      std::string url;
      bool direct = false;
    };
    thread_local Memo memo;
    if (memo.url != call.url) {
      memo.direct = is_loopback_url(call.url);
      memo.url = call.url;
    }
    call.direct = memo.direct;
  }

  // 9. The caller's token and connection fields stay here; the rest keep
  // their order, in the caller's own list.
  std::erase_if(headers, [&](const auto& field) {
    const std::string& name = field_name(field);
    const std::string& value = field_value(field);
    if (kCallerOnly.contains(name)) return true;
    if (call.external && has_tv4_prefix(name)) return true;
    // Wherever else a tool puts the local token, it does not leave the machine.
    if (value.find(state.token) != std::string::npos) return true;
    return !is_valid_header_name(name) || !is_valid_header_value(value);
  });
  call.headers = std::move(headers);
  call.headers.reserve(call.headers.size() + 3);

  // 10.
  if (!auth.key.empty()) {
    if (route.kind == RouteKind::Anthropic) {
      if (!auth.key_ok) {
        return error_reply(502, "upstream_gateway_error",
                           "invalid upstream x-api-key header value: failed to parse header value");
      }
      call.headers.emplace_back("x-api-key", auth.key);
    }
    if (!auth.key_ok) {
      return error_reply(502, "upstream_gateway_error",
                         "invalid upstream authorization header value: failed to parse header value");
    }
    call.headers.emplace_back("authorization", auth.bearer);
  }

  // 11.
  if (call.routed_fast) call.headers.emplace_back("x-tv4-routed-tier", "fast");

  // 12.
  call.method = std::move(method);
  call.body = std::move(body);
  return call;
}

}  // namespace

std::variant<GatewayReply, UpstreamCall> plan_upstream_call(LocalGatewayState& state, std::string method,
                                                            HeaderList headers, std::string body,
                                                            const GatewayRoute& route) {
  return plan_call(state, std::move(method), std::move(headers), std::move(body), route);
}

std::variant<GatewayReply, EngineUpstreamCall> plan_proxy_call(LocalGatewayState& state, std::string method,
                                                               http::Headers headers, std::string body,
                                                               const GatewayRoute& route) {
  EngineFields fields = std::move(headers).take();
  // Room for the fields the plan adds, so that it filters in place.
  fields.reserve(fields.size() + 3);
  return plan_call(state, std::move(method), std::move(fields), std::move(body), route);
}

namespace {

template <class Fields>
std::uint64_t cost_of(const Fields& fields, std::uint64_t default_cost) {
  const auto* value = find_header(fields, "x-tv4-cost-micro");
  if (!value || !is_visible_ascii(*value)) return default_cost;
  return parse_unsigned(trim(*value)).value_or(default_cost);
}

template <class Fields>
void count_cost_of(LocalGatewayState& state, const CallFacts& call, int status, const Fields& fields) {
  if (call.external || status < 200 || status > 299) return;
  const std::uint64_t cost = cost_of(fields, state.default_cost_micro);
  if (cost != 0) state.daily_spent_micro.fetch_add(cost, std::memory_order_relaxed);
}

template <class Fields>
void answer_fields(Fields& fields, const CallFacts& call) {
  std::erase_if(fields, [](const auto& field) { return is_hop_by_hop(field_name(field)); });
  if (call.routed_fast) fields.emplace_back("x-tv4-routed-tier", "fast");
  if (call.context_bloat) fields.emplace_back("x-tv4-warning", "context_bloat");
}

}  // namespace

void count_cost(LocalGatewayState& state, const CallFacts& call, int status,
                const HeaderList& answer_headers) {
  count_cost_of(state, call, status, answer_headers);
}

void count_cost(LocalGatewayState& state, const CallFacts& call, int status, EngineFieldView answer_fields) {
  count_cost_of(state, call, status, answer_fields);
}

HeaderList caller_answer_headers(HeaderList upstream_headers, const CallFacts& call) {
  answer_fields(upstream_headers, call);
  return upstream_headers;
}

void to_caller_answer(EngineFields& fields, const CallFacts& call) { answer_fields(fields, call); }

}  // namespace tv4::local_gateway
