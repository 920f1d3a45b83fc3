#pragma once
// read_text_file: a window of a text file's first 256 KiB, decoded from
// UTF-8 or UTF-16, with secrets masked, .env files reduced to their keys and
// git credential sections removed.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/prepare/prepare.hpp"

namespace tv4::agent::tools {

struct EnvAssignment {
  std::string prefix;
  std::string name;
  std::string value;
};
std::optional<EnvAssignment> parse_env_assignment(std::string_view line);
std::string mask_dotenv_text(std::string_view text);
std::string strip_git_credentials(std::string_view text);

}  // namespace tv4::agent::tools

namespace tv4::agent::tools {

inline constexpr std::size_t kTextReadLimit = 262144;

// Decoded text, or none for a file that is not text.
std::optional<std::string> decode_text(std::string_view bytes, bool cut);
nlohmann::json read_text_file(const nlohmann::json& input, const prepare::ReadCallContext& context);

}  // namespace tv4::agent::tools
