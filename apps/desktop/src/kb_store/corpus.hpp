#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tv4::kb_store {

// One settings row of a guide; stored as [label, value], answered as an object.
struct KbConfigRow {
  std::string label;
  std::string value;
  bool operator==(const KbConfigRow&) const = default;
};

struct KbLocaleData {
  std::string title;
  std::string description;
  std::string quick_answer;
  std::vector<KbConfigRow> config_rows;
  std::string steps;  // Markdown
};

struct KbLocaleMap {
  KbLocaleData zh;
  KbLocaleData en;
  KbLocaleData ru;
};

struct KbCorpusEntry {
  std::string doc_id;
  std::string slug;
  std::string category;
  std::string target_app;
  std::optional<std::string> blueprint_id;
  std::vector<std::string> keywords;
  KbLocaleMap locales;
};

// The language version of a guide for a request language: zh for Chinese
// (either script), ru for Russian, en for everything else.
const KbLocaleData& localized_text(const KbCorpusEntry& entry, std::string_view lang);

// Parses a corpus document; any fault (missing required key, wrong type, a
// settings row that is not a pair) fails the whole document.
std::optional<std::vector<KbCorpusEntry>> parse_corpus(std::string_view text);

// The built-in guides in stored order, parsed on first use. A corpus that
// does not parse leaves the knowledge base empty rather than failing callers.
std::span<const KbCorpusEntry> corpus();

// 100 down to 75 for the editorially ranked guides, 0 for the rest.
int slug_priority(std::string_view slug);
// The ranked slugs, best first.
std::span<const std::string_view> priority_slugs();

struct PartnerDenylist {
  std::unordered_set<std::string> slugs;
  std::unordered_set<std::string> tags;
};

// Trimmed, fully lower-cased, each run of white space or "_" made one "-".
std::string normalize_denylist_key(std::string_view key);
std::optional<PartnerDenylist> parse_denylist(std::string_view text);
// The built-in denylist; throws std::runtime_error when it does not parse.
const PartnerDenylist& partner_denylist();

// Whether a guide must be withheld while the user works with a relay of their own.
bool is_partner_denied(std::string_view doc_id);
bool is_partner_denied(std::string_view doc_id, std::span<const KbCorpusEntry> entries,
                       const PartnerDenylist& denylist);

}  // namespace tv4::kb_store
