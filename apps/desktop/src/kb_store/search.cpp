#include "kb_store/search.hpp"

#include <algorithm>
#include <cmath>

#include "app/text.hpp"
#include "text/text.hpp"

namespace tv4::kb_store {

namespace {

using nlohmann::ordered_json;

constexpr std::size_t kMaxLimit = 100;

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Length of the UTF-8 sequence led by `b`; a stray byte counts as one.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return b(0);
  }
}

bool is_word_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || (c >= 0x400 && c <= 0x4FF);
}

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

void push_unique(std::vector<std::string>& out, std::string token) {
  if (std::find(out.begin(), out.end(), token) == out.end()) out.push_back(std::move(token));
}

std::string_view slug_tail(std::string_view slug) {
  auto pos = slug.rfind('/');
  return pos == std::string_view::npos ? slug : slug.substr(pos + 1);
}

std::optional<std::string> category_filter(const std::optional<std::string>& category) {
  if (!category) return std::nullopt;
  auto c = text::ascii_lower(app::trim(*category));
  if (c.empty() || c == "all") return std::nullopt;
  return c;
}

KbSearchHit make_hit(const KbCorpusEntry& e, const KbLocaleData& d, double score) {
  KbSearchHit h;
  h.doc_id = e.doc_id;
  h.slug = e.slug;
  h.category = e.category;
  h.target_app = e.target_app;
  h.blueprint_id = e.blueprint_id;
  h.title = d.title;
  h.description = d.description;
  h.quick_answer = d.quick_answer;
  h.config_rows = d.config_rows;
  h.score = score;
  return h;
}

double score_entry(const KbCorpusEntry& e, const KbLocaleData& d, std::string_view q,
                   const QueryTokens& tokens) {
  const auto t = text::ascii_lower(d.title);
  const auto tzh = text::ascii_lower(e.locales.zh.title);
  const auto ten = text::ascii_lower(e.locales.en.title);
  const auto qa = text::ascii_lower(d.quick_answer);
  const auto desc = text::ascii_lower(d.description);
  const auto steps = text::ascii_lower(d.steps);
  const auto app = text::ascii_lower(e.target_app);
  const auto tail = text::ascii_lower(slug_tail(e.slug));

  double s = 0.0;
  if (q == app || q == tail)
    s = 40.0;
  else if (tail.size() >= 3 && contains(q, tail))
    s = 24.0;
  else if (app.size() >= 3 && contains(q, app))
    s = 22.0;
  if (contains(t, q) || contains(tzh, q) || contains(ten, q)) s += 18.0;

  for (const auto& w : tokens.words) {
    if (w == tail || w == app) {
      s += 18.0;
    } else {
      for (const auto& k : e.keywords) {
        if (text::ascii_lower(k) == w) {
          s += 12.0;
          break;
        }
      }
    }
    if (contains(t, w) || contains(ten, w) || contains(tzh, w)) s += 7.5;
    if (contains(qa, w) || contains(desc, w)) s += 3.5;
    if (contains(steps, w)) s += 1.5;
  }
  for (const auto& c : tokens.cjk) {
    if (contains(tzh, c) || contains(t, c)) s += 5.5;
    if (contains(qa, c) || contains(desc, c)) s += 2.2;
    if (contains(steps, c)) s += 0.9;
  }
  return s;
}

// Descending; NaN ties with everything, which a stable sort then keeps in order.
bool higher(double a, double b) { return a > b; }

}  // namespace

QueryTokens tokenize_query(std::string_view q) {
  QueryTokens out;
  std::string word;
  std::vector<std::string_view> run;
  auto end_word = [&] {
    if (word.size() >= 2) push_unique(out.words, word);
    word.clear();
  };
  auto end_run = [&] {
    if (run.size() == 1) {
      push_unique(out.cjk, std::string(run[0]));
    } else {
      for (std::size_t i = 0; i + 1 < run.size(); ++i)
        push_unique(out.cjk, std::string(run[i]) + std::string(run[i + 1]));
    }
    run.clear();
  };
  std::size_t i = 0;
  while (i < q.size()) {
    auto len = std::min(sequence_length(static_cast<unsigned char>(q[i])), q.size() - i);
    auto ch = q.substr(i, len);
    i += len;
    char32_t c = decode(ch);
    if (is_word_char(c)) {
      end_run();
      word += ch;
    } else if (is_cjk(c)) {
      end_word();
      run.push_back(ch);
    } else {
      end_word();
      end_run();
    }
  }
  end_word();
  end_run();
  return out;
}

KbSearchResult search_local(std::string_view query, std::string_view lang,
                            const std::optional<std::string>& category, std::size_t limit) {
  return search_in(corpus(), query, lang, category, limit);
}

KbSearchResult search_in(std::span<const KbCorpusEntry> entries, std::string_view query,
                         std::string_view lang, const std::optional<std::string>& category,
                         std::size_t limit) {
  const auto filter = category_filter(category);
  limit = std::clamp<std::size_t>(limit, 1, kMaxLimit);
  const auto passes = [&](const KbCorpusEntry& e) { return !filter || e.category == *filter; };
  const auto trimmed = app::trim(query);

  struct Ranked {
    const KbCorpusEntry* entry;
    double score;
  };
  std::vector<Ranked> ranked;
  KbSearchResult result;

  if (trimmed.empty()) {
    for (const auto& e : entries)
      if (passes(e)) ranked.push_back({&e, static_cast<double>(slug_priority(e.slug))});
  } else {
    const auto q = text::ascii_lower(trimmed);
    const auto tokens = tokenize_query(q);
    for (const auto& e : entries) {
      if (!passes(e)) continue;
      double s = score_entry(e, localized_text(e, lang), q, tokens);
      if (s >= 3.0) ranked.push_back({&e, s + slug_priority(e.slug) * 0.015});
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (higher(a.score, b.score)) return true;
    if (higher(b.score, a.score)) return false;
    return a.entry->slug < b.entry->slug;
  });

  result.total = ranked.size();
  if (ranked.size() > limit) ranked.resize(limit);
  result.hits.reserve(ranked.size());
  for (const auto& r : ranked) {
    const auto& data = localized_text(*r.entry, lang);
    if (trimmed.empty()) {
      auto hit = make_hit(*r.entry, data, r.score);
      hit.source = std::string(kBrowseSource);
      result.hits.push_back(std::move(hit));
    } else {
      result.hits.push_back(make_hit(*r.entry, data, std::round(r.score * 100.0) / 100.0));
    }
  }
  return result;
}

ordered_json config_rows_json(const std::vector<KbConfigRow>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(ordered_json{{"label", r.label}, {"value", r.value}});
  return out;
}

ordered_json to_json(const KbSearchHit& h) {
  ordered_json j;
  auto opt = [&j](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  j["doc_id"] = h.doc_id;
  j["slug"] = h.slug;
  j["category"] = h.category;
  j["target_app"] = h.target_app;
  opt("blueprint_id", h.blueprint_id);
  j["title"] = h.title;
  j["description"] = h.description;
  j["quick_answer"] = h.quick_answer;
  j["config_rows"] = config_rows_json(h.config_rows);
  j["score"] = std::isfinite(h.score) ? ordered_json(h.score) : ordered_json(nullptr);
  opt("source", h.source);
  opt("okf_type", h.okf_type);
  opt("l0_abstract", h.l0_abstract);
  opt("l1_overview", h.l1_overview);
  opt("l2_detail_md", h.l2_detail_md);
  opt("trust_level", h.trust_level);
  opt("freshness_status", h.freshness_status);
  opt("last_verified_at", h.last_verified_at);
  opt("stale_after", h.stale_after);
  if (!h.applicable_targets.empty()) j["applicable_targets"] = h.applicable_targets;
  opt("version_warning", h.version_warning);
  opt("host_match", h.host_match);
  if (h.rerank_score) {
    const auto& r = *h.rerank_score;
    j["rerank_score"] = r && std::isfinite(*r) ? ordered_json(*r) : ordered_json(nullptr);
  }
  if (!h.artifacts.empty()) j["artifacts"] = h.artifacts;
  return j;
}

}  // namespace tv4::kb_store
