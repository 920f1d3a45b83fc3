#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::partner_mode {

struct SellContract {
  std::vector<std::string> sell_phrases;
  std::vector<std::string> tv4_sell_words;
  std::vector<std::string> not_sell;
  std::vector<std::string> names;
  std::vector<std::string> sell_tails;
};

enum class Script { Cjk, Cyrillic, Latin };

struct Rewrite {
  std::string from;
  std::string to;
  std::optional<Script> script;  // absent: every line
};

struct StripContract {
  std::vector<std::string> domains;
  std::vector<std::string> standalone;
  std::vector<Rewrite> rewrites;
  std::vector<std::string> api_path_segments;
  std::vector<std::string> artifact_text_keys;
  // Positions of the rewrites whose `from` names neither the product nor its
  // short form.
  std::vector<std::size_t> neutral_rewrites;
};

inline constexpr std::string_view kSellContractPath = "contracts/relay_kb_sell_phrases.json";
inline constexpr std::string_view kStripContractPath = "contracts/partner_kb_strip_phrases.json";

// Parse and check a contract text; the error is the exact message of the
// first rule it breaks.
std::expected<SellContract, std::string> load_sell_contract(std::string_view text);
std::expected<StripContract, std::string> load_strip_contract(std::string_view text);

// The compiled-in contracts, loaded once on first use. A contract that does
// not load is a defect of the build: the accessor throws std::logic_error
// with the loader's message, every time it is asked.
const SellContract& sell_contract();
const StripContract& strip_contract();

// The compiled-in document text (empty when missing).
std::string_view embedded_contract(std::string_view path);

}  // namespace tv4::partner_mode
