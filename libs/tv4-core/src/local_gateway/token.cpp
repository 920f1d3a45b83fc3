#include "local_gateway/token.hpp"

#include "common/random.hpp"
#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

std::string new_gateway_token() { return std::string(kTokenPrefix) + random::hex(32); }

bool is_well_formed_token(std::string_view token) {
  if (token.size() != kTokenPrefix.size() + 32 || !token.starts_with(kTokenPrefix)) return false;
  for (char c : token.substr(kTokenPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool token_matches(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return diff == 0;
}

namespace {

bool accepted(std::string_view token, std::string_view expected) {
  return token.starts_with(kTokenPrefix) && token_matches(token, expected);
}

template <class Fields>
bool authorized(const Fields& headers, std::string_view expected) {
  if (const auto* key = find_header(headers, "x-api-key"); key && is_visible_ascii(*key)) {
    if (accepted(trim(*key), expected)) return true;
  }
  const auto* auth = find_header(headers, "authorization");
  if (!auth || !is_visible_ascii(*auth)) return false;
  std::string_view value = trim(*auth);
  if (value.starts_with("Bearer ")) {
    value.remove_prefix(7);
  } else if (value.starts_with("bearer ")) {
    value.remove_prefix(7);
  } else {
    return false;
  }
  return accepted(trim(value), expected);
}

}  // namespace

bool caller_authorized(const HeaderList& headers, std::string_view expected) {
  return authorized(headers, expected);
}
bool caller_authorized(EngineFieldView headers, std::string_view expected) {
  return authorized(headers, expected);
}

RunToken resolve_run_token(TokenSlot& slot) {
  if (auto stored = slot.load(); stored && is_well_formed_token(*stored)) {
    return RunToken{std::move(*stored), true, std::nullopt};
  }
  RunToken out{new_gateway_token(), false, std::nullopt};
  if (auto stored = slot.store(out.token); !stored) out.store_error = stored.error();
  return out;
}

}  // namespace tv4::local_gateway
