#include "seal/signed_envelope.hpp"

#include "text/text.hpp"

namespace tv4::seal {

std::expected<SignedEnvelope, json::RecordError> read_signed_envelope(const json::Value& object) {
  auto record = json::Record::open(object, {"key_id", "payload_b64", "sig_hex"});
  if (!record) return std::unexpected(record.error());
  SignedEnvelope out;
  for (auto [field, slot] : {std::pair{"key_id", &out.key_id}, std::pair{"payload_b64", &out.payload_b64},
                             std::pair{"sig_hex", &out.sig_hex}}) {
    auto text = record->text(field);
    if (!text) return std::unexpected(text.error());
    *slot = std::move(*text);
  }
  return out;
}

std::expected<std::string, SealError> decode_signed_envelope(const SignedEnvelope& envelope,
                                                             const VerifyingKey& key) {
  auto payload = base64url_decode(envelope.payload_b64);
  if (!payload) return std::unexpected(SealError::invalid_base64(payload.error()));
  auto signature = hex_decode(text::trim(envelope.sig_hex));
  if (!signature) return std::unexpected(SealError::invalid_hex(signature.error()));
  if (auto ok = verify(key, *payload, *signature); !ok) return std::unexpected(ok.error());
  return std::move(*payload);
}

}  // namespace tv4::seal
