#pragma once
// Masks secrets in everything an agent tool hands back: free text by ordered
// rules, JSON results by key name, and URL credentials in single lines. Masks
// are recognisable, so a second pass never masks a mask again. Every scan is
// linear in its input.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tv4::agent::redact {

struct RedactedText {
  std::string text;
  std::size_t count = 0;
  bool operator==(const RedactedText&) const = default;
};

RedactedText apply_redaction_rules(std::string_view text);
// Masks in place; returns the number of masks applied.
std::size_t redact_json_value(nlohmann::json& value);
// URL credentials only, for one line of system output.
RedactedText redact_text(std::string_view line);

// Position of the closing `quote` at or after `start`; a line end stops the
// search, and inside double quotes a backslash skips the next character.
std::optional<std::size_t> find_quote_end(std::string_view text, std::size_t start, char quote);

bool is_secret_key_name(std::string_view name);
bool is_exempt_value(std::string_view key, std::string_view value);

// "***", "***(len N)", a key block header or a short prefix followed by "…(N)".
bool is_mask(std::string_view text);
bool begins_with_mask(std::string_view text);

// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

// True when the word (3 to 8 lower-case ASCII letters) is in the BIP-39 English list.
bool is_bip39_word(std::string_view word);

}  // namespace tv4::agent::redact
