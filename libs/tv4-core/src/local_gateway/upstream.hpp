#pragma once

#include <optional>
#include <string>

namespace tv4::local_gateway {

// Where the local gateway forwards model requests, and with which key.
struct GatewayUpstream {
  std::string name;
  std::string anthropic_base;
  std::string openai_base;
  std::optional<std::string> key;
  std::optional<std::string> gemini_base;  // none: Gemini routes are refused
  bool custom = false;                     // the user's own BYOK relay
  bool operator==(const GatewayUpstream&) const = default;
};

}  // namespace tv4::local_gateway
