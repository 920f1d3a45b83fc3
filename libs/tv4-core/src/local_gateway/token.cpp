#include "local_gateway/token.hpp"

#include <cstdint>
#include <cstring>

#include "local_gateway/text.hpp"
#include "random/random.hpp"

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
  // Every byte is compared, whatever differs, eight at a time: this runs on
  // every gateway call.
  const std::size_t n = presented.size();
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, presented.data() + i, 8);
    std::memcpy(&b, expected.data() + i, 8);
    diff |= a ^ b;
  }
  for (; i < n; ++i) diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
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
