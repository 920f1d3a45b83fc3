#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "local_gateway/headers.hpp"

namespace tv4::local_gateway {

inline constexpr std::string_view kTokenPrefix = "tv4_loc_";
// The credential vault slot that keeps the token from one run to the next.
inline constexpr std::string_view kTokenSlotName = "local_gateway_token";

// "tv4_loc_" and 32 lower-case hexadecimal digits from the secure random source.
std::string new_gateway_token();
// True for exactly the form new_gateway_token makes.
bool is_well_formed_token(std::string_view token);
// Constant-time in the content: the time depends on the lengths only.
bool token_matches(std::string_view presented, std::string_view expected);

// Whether the request carries the expected token in x-api-key or, failing
// that, in authorization as "Bearer <token>" or "bearer <token>".
bool caller_authorized(const HeaderList& headers, std::string_view expected);
bool caller_authorized(EngineFieldView headers, std::string_view expected);

// Where the token is kept between runs (the credential vault in the
// application; tests put their own store here).
class TokenSlot {
 public:
  virtual ~TokenSlot() = default;
  virtual std::optional<std::string> load() = 0;
  // An error text on failure.
  virtual std::expected<void, std::string> store(std::string_view token) = 0;
};

struct RunToken {
  std::string token;
  bool reused = false;
  // Set when a new token could not be stored: it then holds for this run only.
  std::optional<std::string> store_error;
};

// The token of this run: the stored one when it is well-formed, else a new one
// that is stored for the next run.
RunToken resolve_run_token(TokenSlot& slot);

}  // namespace tv4::local_gateway
