#include "partner_mode/shaping.hpp"

#include <algorithm>
#include <boost/url/ipv6_address.hpp>

#include "kb_store/corpus.hpp"
#include "partner_mode/contracts.hpp"
#include "partner_mode/text_rewrite.hpp"
#include "relay_doctor/relay_url.hpp"

namespace tv4::partner_mode {

namespace {

using nlohmann::json;

std::string code_mode(std::string_view s, const PartnerRewriteContext& ctx) {
  const std::string rewritten = apply_rewrites(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = rewritten.find('\n', start);
    out += rewrite_code_part(
        std::string_view(rewritten).substr(start, nl == std::string::npos ? nl : nl - start), ctx);
    if (nl == std::string::npos) return out;
    out += '\n';
    start = nl + 1;
  }
}

template <typename Fn>
void each_text_field(kb_store::KbSearchHit& hit, Fn fn) {
  fn(hit.title);
  fn(hit.description);
  fn(hit.quick_answer);
  for (auto& row : hit.config_rows) {
    fn(row.label);
    fn(row.value);
  }
  for (auto* field : {&hit.l0_abstract, &hit.l1_overview, &hit.l2_detail_md, &hit.version_warning}) {
    if (*field) fn(**field);
  }
}

bool profile_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return lower_or_digit(c) || c == '.' || c == '_' || c == '-'; }) &&
         !relay_doctor::looks_like_secret(id);
}

bool profile_name_ok(std::string_view name) {
  std::size_t chars = 0;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) ++chars;
    if (b < 0x20 || b == 0x7F || c == '<' || c == '>' || c == '`') return false;
  }
  return chars >= 1 && chars <= 64 && !relay_doctor::looks_like_secret(name);
}

std::string shared_host(std::string host) {
  if (host.ends_with('.')) host.pop_back();
  std::string_view inner = host;
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']')
    inner = inner.substr(1, inner.size() - 2);
  if (auto v6 = boost::urls::parse_ipv6_address(inner)) return "[" + v6->to_string() + "]";
  return host;
}

}  // namespace

nlohmann::ordered_json to_json(const ProviderContext& c) {
  nlohmann::ordered_json out;
  out["mode"] = c.mode;
  out["relay_host"] = c.relay_host;
  const std::pair<const char*, const std::optional<std::string>*> optional[] = {
      {"anthropic_base", &c.anthropic_base},
      {"openai_base", &c.openai_base},
      {"profile_id", &c.profile_id},
      {"profile_name", &c.profile_name},
      {"docs_url", &c.docs_url},
      {"support_url", &c.support_url}};
  for (const auto& [key, value] : optional) {
    if (*value) out[key] = **value;
  }
  return out;
}

json rewrite_json_strings(const json& value, JsonMode mode, const PartnerRewriteContext& ctx) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return mode == JsonMode::Text ? strip_partner_text(s, ctx) : code_mode(s, ctx);
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(rewrite_json_strings(v, mode, ctx));
    return out;
  }
  if (value.is_object()) {
    const auto& keys = strip_contract().artifact_text_keys;
    json out = json::object();
    for (const auto& [k, v] : value.items()) {
      const bool text = mode == JsonMode::Text || std::find(keys.begin(), keys.end(), k) != keys.end();
      out[k] = rewrite_json_strings(v, text ? JsonMode::Text : JsonMode::Code, ctx);
    }
    return out;
  }
  return value;
}

std::vector<kb_store::KbSearchHit> filter_kb_hits(std::vector<kb_store::KbSearchHit> hits,
                                                  const std::optional<state::RelayInfo>& relay,
                                                  bool relay_context, std::string_view lang) {
  if (relay) {
    hits = kb_store::drop_denied_hits(std::move(hits));
    const PartnerRewriteContext ctx{relay->host, relay->anthropic_base, relay->openai_base,
                                    std::string(lang)};
    for (auto& hit : hits) {
      each_text_field(hit, [&](std::string& s) { strip_partner_text_in_place(s, ctx); });
      for (auto& a : hit.artifacts) a = rewrite_json_strings(a, JsonMode::Code, ctx);
    }
    return hits;
  }
  if (relay_context) {
    hits = kb_store::drop_denied_hits(std::move(hits));
    for (auto& hit : hits) each_text_field(hit, [](std::string& s) { strip_relay_sell_in_place(s); });
  }
  return hits;
}

std::optional<ProviderContext> provider_context(const state::DesktopState& state) {
  if (!state.relay) return std::nullopt;
  const auto& relay = *state.relay;
  ProviderContext c;
  c.relay_host = shared_host(relay.host);
  c.anthropic_base = relay_doctor::shareable_base(
      relay_doctor::normalize_relay_url(relay_doctor::drop_host_dot(relay.anthropic_base)));
  c.openai_base = relay_doctor::shareable_base(
      relay_doctor::normalize_relay_base(relay_doctor::drop_host_dot(relay.openai_base)));
  if (relay.profile) {
    if (profile_id_ok(relay.profile->id)) c.profile_id = relay.profile->id;
    if (profile_name_ok(relay.profile->name)) c.profile_name = relay.profile->name;
    c.docs_url = relay_doctor::shareable_url(relay.profile->docs_url);
    c.support_url = relay_doctor::shareable_url(relay.profile->support_url);
  }
  return c;
}

}  // namespace tv4::partner_mode

namespace tv4::kb_store {

std::vector<KbSearchHit> drop_denied_hits(std::vector<KbSearchHit> hits) {
  std::erase_if(hits, [](const KbSearchHit& h) { return is_partner_denied(h.doc_id); });
  return hits;
}

}  // namespace tv4::kb_store
