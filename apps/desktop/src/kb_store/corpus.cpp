#include "kb_store/corpus.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/text.hpp"
#include "i18n/lang.hpp"
#include "kb_data.hpp"

namespace tv4::kb_store {

namespace {

using nlohmann::json;

constexpr std::string_view kCorpusPath = "kb/corpus.json";
constexpr std::string_view kDenylistPath = "contracts/partner_kb_denylist.json";

constexpr std::array<std::string_view, 26> kPrioritySlugs = {
    "getting-started/claude-code-tutorial",
    "getting-started/codex-quick-start",
    "ide/cursor",
    "ide/openclaw",
    "ide/cline",
    "ide/cherry-studio",
    "ide/claude-desktop",
    "ide/codex-desktop",
    "ide/opencode",
    "ide/zed",
    "ide/roo-code",
    "ide/dify",
    "ide/n8n",
    "ide/vscode",
    "ide/trae",
    "ide/jetbrains",
    "ide/aider",
    "ide/antigravity",
    "advanced/mcp",
    "advanced/skills",
    "advanced/hooks",
    "advanced/subagents",
    "usage/best-practices",
    "usage/cost-optimization",
    "reference/errors",
    "reference/troubleshooting",
};

// Parse faults unwind to the top as this; nothing outside sees it.
struct Bad {};

const json& member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Bad{};
  return *it;
}

std::string required_string(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (!v.is_string()) throw Bad{};
  return v.get<std::string>();
}

std::string optional_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) throw Bad{};
  return it->get<std::string>();
}

std::vector<std::string> string_list(const json& v) {
  if (!v.is_array()) throw Bad{};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) {
    if (!s.is_string()) throw Bad{};
    out.push_back(s.get<std::string>());
  }
  return out;
}

KbLocaleData read_locale(const json& v) {
  if (!v.is_object()) throw Bad{};
  KbLocaleData d;
  d.title = required_string(v, "title");
  d.description = optional_string(v, "description");
  d.quick_answer = optional_string(v, "quick_answer");
  if (auto it = v.find("config_rows"); it != v.end()) {
    if (!it->is_array()) throw Bad{};
    for (const auto& row : *it) {
      auto pair = string_list(row);
      if (pair.size() != 2) throw Bad{};
      d.config_rows.push_back({std::move(pair[0]), std::move(pair[1])});
    }
  }
  d.steps = optional_string(v, "steps");
  return d;
}

KbCorpusEntry read_entry(const json& v) {
  if (!v.is_object()) throw Bad{};
  KbCorpusEntry e;
  e.doc_id = required_string(v, "doc_id");
  e.slug = required_string(v, "slug");
  e.category = required_string(v, "category");
  e.target_app = required_string(v, "target_app");
  if (auto it = v.find("blueprint_id"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) throw Bad{};
    e.blueprint_id = it->get<std::string>();
  }
  if (auto it = v.find("keywords"); it != v.end()) e.keywords = string_list(*it);
  const json& locales = member(v, "locales");
  if (!locales.is_object()) throw Bad{};
  e.locales.zh = read_locale(member(locales, "zh"));
  e.locales.en = read_locale(member(locales, "en"));
  e.locales.ru = read_locale(member(locales, "ru"));
  return e;
}

std::string_view embedded_file(std::string_view path) {
  const auto* file = embedded::kb_data().find(path);
  return file ? file->data : std::string_view{};
}

bool is_key_separator(UChar32 c) { return c == '_' || u_isUWhiteSpace(c); }

}  // namespace

std::optional<std::vector<KbCorpusEntry>> parse_corpus(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<KbCorpusEntry> out;
  out.reserve(doc.size());
  try {
    for (const auto& v : doc) out.push_back(read_entry(v));
  } catch (const Bad&) {
    return std::nullopt;
  }
  return out;
}

std::span<const KbCorpusEntry> corpus() {
  // Function-local statics give the one-time parse: concurrent first callers
  // wait for the first one.
  static const std::vector<KbCorpusEntry> entries =
      parse_corpus(embedded_file(kCorpusPath)).value_or(std::vector<KbCorpusEntry>{});
  return entries;
}

int slug_priority(std::string_view slug) {
  for (std::size_t i = 0; i < kPrioritySlugs.size(); ++i)
    if (kPrioritySlugs[i] == slug) return 100 - static_cast<int>(i);
  return 0;
}

std::span<const std::string_view> priority_slugs() { return kPrioritySlugs; }

std::string normalize_denylist_key(std::string_view key) {
  key = app::trim(key);
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  std::string out;
  out.reserve(lowered.size());
  bool in_run = false;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(lowered.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(lowered.data(), i, n, c);
    if (c >= 0 && is_key_separator(c)) {
      if (!in_run) out += '-';
      in_run = true;
      continue;
    }
    in_run = false;
    out.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

std::optional<PartnerDenylist> parse_denylist(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  PartnerDenylist out;
  try {
    for (auto [key, set] : {std::pair{"slugs", &out.slugs}, std::pair{"tags", &out.tags}}) {
      for (const auto& s : string_list(member(doc, key))) {
        auto k = normalize_denylist_key(s);
        if (!k.empty()) set->insert(std::move(k));
      }
    }
  } catch (const Bad&) {
    return std::nullopt;
  }
  return out;
}

const PartnerDenylist& partner_denylist() {
  static const PartnerDenylist denylist = [] {
    auto parsed = parse_denylist(embedded_file(kDenylistPath));
    if (!parsed) throw std::runtime_error("contracts/partner_kb_denylist.json must parse");
    return std::move(*parsed);
  }();
  return denylist;
}

const KbLocaleData& localized_text(const KbCorpusEntry& entry, std::string_view lang) {
  auto picked = i18n::pick_reply_lang(lang);
  if (picked == "zh") return entry.locales.zh;
  if (picked == "ru") return entry.locales.ru;
  return entry.locales.en;
}

bool is_partner_denied(std::string_view doc_id) {
  return is_partner_denied(doc_id, corpus(), partner_denylist());
}

bool is_partner_denied(std::string_view doc_id, std::span<const KbCorpusEntry> entries,
                       const PartnerDenylist& denylist) {
  if (denylist.slugs.contains(normalize_denylist_key(doc_id))) return true;
  for (const auto& e : entries) {
    if (e.doc_id != doc_id) continue;
    for (const auto& k : e.keywords)
      if (denylist.tags.contains(normalize_denylist_key(k))) return true;
    return false;
  }
  return false;
}

}  // namespace tv4::kb_store
