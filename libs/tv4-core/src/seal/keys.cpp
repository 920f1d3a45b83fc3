#include "seal/keys.hpp"

#include "seal/codec.hpp"
#include "seal/settings.hpp"
#include "text/text.hpp"

namespace tv4::seal {

std::expected<Key32, SealError> parse_seal_key_hex(std::string_view text) {
  auto raw = hex_decode(text::trim(text));
  if (!raw) return std::unexpected(SealError::invalid_hex(raw.error()));
  if (raw->size() != 32) return std::unexpected(SealError::invalid_key_length(raw->size()));
  return to_array<32>(*raw);
}

std::expected<Key32, SealError> pinned_seal_key() { return parse_seal_key_hex(kServerSealKeyHex); }

std::expected<VerifyingKey, SealError> pinned_verifying_key() {
  return parse_verifying_key_hex(kPinnedVerifyingKeyHex);
}

VerifyingKeyRing pinned_verifying_keys() {
  VerifyingKeyRing ring;
  if (auto key = pinned_verifying_key()) ring.emplace_back(std::string(kPinnedVerifyingKeyId), *key);
  return ring;
}

}  // namespace tv4::seal
