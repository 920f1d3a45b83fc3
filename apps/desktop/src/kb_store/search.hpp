#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kb_store/corpus.hpp"

namespace tv4::kb_store {

inline constexpr std::string_view kBrowseSource = "local_static_v1";

// The layered fields of a guide from the cloud knowledge service, as its
// references carry them and the hits made of them keep them.
struct KbLayers {
  std::optional<std::string> okf_type;
  std::optional<std::string> l0_abstract;
  std::optional<std::string> l1_overview;
  std::optional<std::string> l2_detail_md;
  std::optional<std::string> trust_level;
  std::optional<std::string> freshness_status;
  std::optional<std::string> last_verified_at;
  std::optional<std::string> stale_after;
  std::vector<nlohmann::json> applicable_targets;
  std::optional<std::string> version_warning;
  // Present-but-null is a value of its own.
  std::optional<std::optional<double>> rerank_score;
  std::vector<nlohmann::json> artifacts;
};

// One search result. The local engine fills the guide's fields, the score and,
// for browse hits, the source; the layered fields belong to hits that come
// from the cloud knowledge service.
struct KbSearchHit : KbLayers {
  std::string doc_id;
  std::string slug;
  std::string category;
  std::string target_app;
  std::optional<std::string> blueprint_id;
  std::string title;
  std::string description;
  std::string quick_answer;
  std::vector<KbConfigRow> config_rows;
  double score = 0.0;
  std::optional<std::string> source;
  std::optional<std::string> host_match;
};

struct KbSearchResult {
  std::vector<KbSearchHit> hits;
  std::size_t total = 0;  // matches before the cut to the limit
};

nlohmann::ordered_json to_json(const KbSearchHit& hit);
nlohmann::ordered_json config_rows_json(const std::vector<KbConfigRow>& rows);

// Word tokens and CJK tokens of a lower-cased query, each de-duplicated.
struct QueryTokens {
  std::vector<std::string> words;
  std::vector<std::string> cjk;
};
QueryTokens tokenize_query(std::string_view lowered);

// An empty query lists the guides in editorial order; any other is scored
// against every guide. `limit` is clamped to 1..100.
KbSearchResult search_local(std::string_view query, std::string_view lang,
                            const std::optional<std::string>& category, std::size_t limit);
KbSearchResult search_in(std::span<const KbCorpusEntry> entries, std::string_view query,
                         std::string_view lang, const std::optional<std::string>& category,
                         std::size_t limit);

}  // namespace tv4::kb_store
