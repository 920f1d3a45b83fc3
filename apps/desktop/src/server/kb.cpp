#include "server/kb.hpp"

#include <nlohmann/json.hpp>

#include "app/text.hpp"
#include "kb_store/corpus.hpp"
#include "kb_store/search.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "partner_mode/shaping.hpp"
#include "partner_mode/text_rewrite.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "server/state_endpoint.hpp"

namespace tv4::server {

namespace {

using nlohmann::ordered_json;

constexpr std::size_t kDefaultLimit = 24;

std::optional<state::RelayInfo> copied_relay(const app_state::AppState& state) {
  return state.state->with([](const state::DesktopState& s) { return s.relay; });
}

}  // namespace

http::Task<http::Response> kb_search(app_state::AppState state, http::Request req) {
  auto query = extract_query(req);
  if (!query) co_return std::move(query.error());
  auto q = query->text("q");
  if (!q) co_return query_refusal(q.error());
  auto lang = query->text("lang");
  if (!lang) co_return query_refusal(lang.error());
  auto category = query->text("category");
  if (!category) co_return query_refusal(category.error());
  auto limit = query->u64("limit");
  if (!limit) co_return query_refusal(limit.error());
  if (auto status = check_local_request(req.headers, state.session_token)) co_return unauthorized(status);

  const std::string request_lang = lang->value_or("zh");
  auto result = kb_store::search_local(q->value_or(""), request_lang, *category,
                                       static_cast<std::size_t>(limit->value_or(kDefaultLimit)));
  const bool relay_context = co_await own_endpoint::relay_text_mode(state);
  const auto relay = copied_relay(state);
  const std::size_t before = result.hits.size();
  auto shaped = partner_mode::filter_kb_hits(std::move(result.hits), relay, relay_context, request_lang);
  const std::size_t removed = before - shaped.size();
  const std::size_t total = result.total > removed ? result.total - removed : 0;
  ordered_json hits = ordered_json::array();
  for (const auto& h : shaped) hits.push_back(kb_store::to_json(h));
  co_return json_reply_body(ordered_json{{"total", total}, {"hits", std::move(hits)}});
}

http::Task<http::Response> kb_doc(app_state::AppState state, http::Request req) {
  auto query = extract_query(req);
  if (!query) co_return std::move(query.error());
  auto lang = query->text("lang");
  if (!lang) co_return query_refusal(lang.error());
  if (auto status = check_local_request(req.headers, state.session_token)) co_return unauthorized(status);

  auto id = app::trim(req.param("doc_id").value_or(""));
  const kb_store::KbCorpusEntry* entry = nullptr;
  for (const auto& e : kb_store::corpus()) {
    if (e.doc_id == id || e.slug == id) {
      entry = &e;
      break;
    }
  }
  if (!entry) co_return http::Response::empty(404);

  const std::string request_lang = lang->value_or("zh");
  kb_store::KbLocaleData d = kb_store::localized_text(*entry, request_lang);
  const bool relay_context = co_await own_endpoint::relay_text_mode(state);
  const auto relay = copied_relay(state);
  if ((relay || relay_context) && kb_store::is_partner_denied(entry->doc_id))
    co_return http::Response::empty(404);
  auto shape = [&](auto&& fn) {
    for (std::string* field : {&d.title, &d.description, &d.quick_answer, &d.steps}) fn(*field);
    for (auto& row : d.config_rows) {
      fn(row.label);
      fn(row.value);
    }
  };
  if (relay) {
    const partner_mode::PartnerRewriteContext ctx{relay->host, relay->anthropic_base, relay->openai_base,
                                                  request_lang};
    shape([&](std::string& s) { partner_mode::strip_partner_text_in_place(s, ctx); });
  } else if (relay_context) {
    shape([](std::string& s) { partner_mode::strip_relay_sell_in_place(s); });
  }
  ordered_json doc;
  doc["doc_id"] = entry->doc_id;
  doc["slug"] = entry->slug;
  doc["category"] = entry->category;
  doc["target_app"] = entry->target_app;
  if (entry->blueprint_id) doc["blueprint_id"] = *entry->blueprint_id;
  doc["title"] = d.title;
  doc["description"] = d.description;
  doc["quick_answer"] = d.quick_answer;
  doc["config_rows"] = kb_store::config_rows_json(d.config_rows);
  doc["steps"] = d.steps;
  co_return json_reply_body(doc);
}

}  // namespace tv4::server
