#include "partner_mode/contracts.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "partner_contracts.hpp"
#include "partner_mode/vendor.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace tv4::partner_mode {

namespace {

using nlohmann::json;

constexpr std::string_view kSellLists = "contracts/relay_kb_sell_phrases.json: non-empty lowercase lists";
constexpr std::string_view kStripLists = "contracts/partner_kb_strip_phrases.json: non-empty lowercase lists";
constexpr std::string_view kRewriteShape =
    "contracts/partner_kb_strip_phrases.json: each rewrite changes a non-empty one-line `from`";
constexpr std::string_view kRewriteBrings =
    "contracts/partner_kb_strip_phrases.json: a rewrite brings in Tolvane / tv4";
constexpr std::string_view kArtifactKeys =
    "contracts/partner_kb_strip_phrases.json: artifact_text_keys are non-empty keys";
constexpr std::string_view kPathSegments =
    "contracts/partner_kb_strip_phrases.json: api_path_segments are lowercase path segments";

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The strings of a list member; nullopt when it is missing or not a list of
// strings.
std::optional<std::vector<std::string>> string_list(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool lowercase_list_ok(const std::optional<std::vector<std::string>>& list) {
  if (!list || list->empty()) return false;
  for (const auto& s : *list) {
    if (text::is_blank(s) || text::unicode_lower(s) != s) return false;
  }
  return true;
}

bool names_product(std::string_view s) {
  return s.find(kProductName) != std::string_view::npos || s.find(kProductShort) != std::string_view::npos;
}

std::expected<json, std::string> parse(std::string_view text, std::string_view path) {
  try {
    json doc = json::parse(text);
    if (!doc.is_object()) throw std::invalid_argument("the document is not an object");
    return doc;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(path) + " must parse: " + e.what());
  }
}

}  // namespace

std::expected<SellContract, std::string> load_sell_contract(std::string_view text) {
  auto doc = parse(text, kSellContractPath);
  if (!doc) return std::unexpected(doc.error());
  SellContract c;
  const std::pair<const char*, std::vector<std::string>*> lists[] = {{"sell_phrases", &c.sell_phrases},
                                                                     {"tv4_sell_words", &c.tv4_sell_words},
                                                                     {"not_sell", &c.not_sell},
                                                                     {"names", &c.names},
                                                                     {"sell_tails", &c.sell_tails}};
  for (const auto& [key, target] : lists) {
    auto list = string_list(*doc, key);
    if (!lowercase_list_ok(list)) return fail(kSellLists);
    *target = std::move(*list);
  }
  return c;
}

std::expected<StripContract, std::string> load_strip_contract(std::string_view text) {
  auto doc = parse(text, kStripContractPath);
  if (!doc) return std::unexpected(doc.error());
  StripContract c;
  for (const auto& [key, target] :
       {std::pair{"domains", &c.domains}, std::pair{"standalone", &c.standalone}}) {
    auto list = string_list(*doc, key);
    if (!lowercase_list_ok(list)) return fail(kStripLists);
    *target = std::move(*list);
  }

  auto rewrites = doc->find("rewrites");
  if (rewrites != doc->end() && !rewrites->is_array()) return fail(kRewriteShape);
  if (rewrites != doc->end()) {
    for (const auto& r : *rewrites) {
      if (!r.is_object()) return fail(kRewriteShape);
      auto from = r.find("from");
      auto to = r.find("to");
      if (from == r.end() || !from->is_string() || to == r.end() || !to->is_string())
        return fail(kRewriteShape);
      Rewrite rw{from->get<std::string>(), to->get<std::string>(), std::nullopt};
      if (rw.from.empty() || rw.from == rw.to || rw.from.find('\n') != std::string::npos ||
          rw.to.find('\n') != std::string::npos) {
        return fail(kRewriteShape);
      }
      if (auto s = r.find("script"); s != r.end() && !s->is_null()) {
        const std::string name = s->is_string() ? s->get<std::string>() : std::string();
        if (name == "cjk") {
          rw.script = Script::Cjk;
        } else if (name == "cyrillic") {
          rw.script = Script::Cyrillic;
        } else if (name == "latin") {
          rw.script = Script::Latin;
        } else {
          return fail(kRewriteShape);
        }
      }
      c.rewrites.push_back(std::move(rw));
    }
  }
  for (const auto& rw : c.rewrites) {
    if (!names_product(rw.from) && names_product(rw.to)) return fail(kRewriteBrings);
  }

  auto keys = string_list(*doc, "artifact_text_keys");
  if (!keys || keys->empty()) return fail(kArtifactKeys);
  for (const auto& k : *keys) {
    if (text::is_blank(k)) return fail(kArtifactKeys);
  }
  c.artifact_text_keys = std::move(*keys);

  auto segments = string_list(*doc, "api_path_segments");
  if (!segments || segments->empty()) return fail(kPathSegments);
  for (const auto& s : *segments) {
    if (text::unicode_lower(s) != s || s.find('/') != std::string::npos) return fail(kPathSegments);
  }
  c.api_path_segments = std::move(*segments);

  for (std::size_t i = 0; i < c.rewrites.size(); ++i) {
    if (!names_product(c.rewrites[i].from)) c.neutral_rewrites.push_back(i);
  }
  return c;
}

std::string_view embedded_contract(std::string_view path) {
  const auto* file = embedded::partner_contracts().find(path);
  return file ? file->data : std::string_view{};
}

const SellContract& sell_contract() {
  static const auto loaded = load_sell_contract(embedded_contract(kSellContractPath));
  if (!loaded) throw std::logic_error(loaded.error());
  return *loaded;
}

const StripContract& strip_contract() {
  static const auto loaded = load_strip_contract(embedded_contract(kStripContractPath));
  if (!loaded) throw std::logic_error(loaded.error());
  return *loaded;
}

}  // namespace tv4::partner_mode
