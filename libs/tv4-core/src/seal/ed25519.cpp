#include "seal/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "random/random.hpp"
#include "text/text.hpp"

namespace tv4::seal {

SealError SealError::invalid_hex(const CodecError& e) {
  SealError out(Kind::InvalidHex);
  out.text_ = e.message();
  return out;
}
SealError SealError::invalid_key_length(std::size_t got) {
  SealError out(Kind::InvalidKeyLength);
  out.first_ = static_cast<std::int64_t>(got);
  return out;
}
SealError SealError::invalid_signature_length(std::size_t got) {
  SealError out(Kind::InvalidSignatureLength);
  out.first_ = static_cast<std::int64_t>(got);
  return out;
}
SealError SealError::invalid_verifying_key(std::string detail) {
  SealError out(Kind::InvalidVerifyingKey);
  out.text_ = std::move(detail);
  return out;
}
SealError SealError::invalid_base64(const CodecError& e) {
  SealError out(Kind::InvalidBase64);
  out.text_ = e.message();
  return out;
}
SealError SealError::signature_verification_failed() { return SealError(Kind::SignatureVerificationFailed); }
SealError SealError::json(std::string detail) {
  SealError out(Kind::Json);
  out.text_ = std::move(detail);
  return out;
}
SealError SealError::invalid_envelope_version(std::int64_t expected, std::int64_t got) {
  SealError out(Kind::InvalidEnvelopeVersion);
  out.first_ = expected;
  out.second_ = got;
  return out;
}
SealError SealError::invalid_envelope_field(std::string field, std::string detail) {
  SealError out(Kind::InvalidEnvelopeField);
  out.text_ = std::move(field);
  out.detail_ = std::move(detail);
  return out;
}
SealError SealError::unknown_key_id(std::string key_id) {
  SealError out(Kind::UnknownKeyId);
  out.text_ = std::move(key_id);
  return out;
}
SealError SealError::aead_failed() { return SealError(Kind::AeadFailed); }
SealError SealError::invalid_shared_secret() { return SealError(Kind::InvalidSharedSecret); }
SealError SealError::hkdf_failed() { return SealError(Kind::HkdfFailed); }

std::string SealError::message() const {
  switch (kind_) {
    case Kind::InvalidHex: return fmt::format("invalid hex encoding: {}", text_);
    case Kind::InvalidKeyLength: return fmt::format("invalid key length: expected 32 bytes, got {}", first_);
    case Kind::InvalidSignatureLength:
      return fmt::format("invalid signature length: expected 64 bytes, got {}", first_);
    case Kind::InvalidVerifyingKey: return fmt::format("invalid ed25519 verifying key: {}", text_);
    case Kind::InvalidBase64: return fmt::format("invalid URL-safe base64 payload: {}", text_);
    case Kind::SignatureVerificationFailed: return "ed25519 signature verification failed";
    case Kind::Json: return fmt::format("json serialization/deserialization error: {}", text_);
    case Kind::InvalidEnvelopeVersion:
      return fmt::format("invalid envelope version: expected {}, got {}", first_, second_);
    case Kind::InvalidEnvelopeField: return fmt::format("invalid envelope field '{}': {}", text_, detail_);
    case Kind::UnknownKeyId: return fmt::format("unknown signing key id: {}", text_);
    case Kind::AeadFailed: return "aead encryption or decryption failed";
    case Kind::InvalidSharedSecret: return "invalid x25519 shared secret (non-contributory all-zero)";
    case Kind::HkdfFailed: return "hkdf key expansion failed";
  }
  return {};
}

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

void check(int ok) {
  if (ok != 1) throw std::runtime_error("big-number arithmetic failed");
}

// RFC 8032 section 5.1.3: the encoding is y (255 bits, little-endian) and the
// sign of x; it names a point when y < p and (y^2 - 1) / (d y^2 + 1) has a
// square root x, with x = 0 only under a clear sign bit. OpenSSL itself takes
// any 32 bytes as a public key, so the check is ours.
std::string point_problem(const std::array<unsigned char, kEd25519KeySize>& raw) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();
  Bn p = bn(), d = bn(), y = bn(), yy = bn(), u = bn(), v = bn(), x2 = bn(), t = bn();
  // p = 2^255 - 19
  check(BN_set_word(t.get(), 19));
  check(BN_set_bit(p.get(), 255));
  check(BN_sub(p.get(), p.get(), t.get()));
  // d = -121665 / 121666 mod p
  check(BN_set_word(t.get(), 121666));
  if (BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) == nullptr) check(0);
  check(BN_set_word(t.get(), 121665));
  check(BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()));
  check(BN_sub(d.get(), p.get(), d.get()));

  std::array<unsigned char, kEd25519KeySize> y_bytes = raw;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr) check(0);
  if (BN_cmp(y.get(), p.get()) >= 0) return "y coordinate is not reduced modulo 2^255-19";

  check(BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get()));
  check(BN_mod_sub(u.get(), yy.get(), BN_value_one(), p.get(), ctx.get()));
  check(BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get()));
  check(BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get()));
  if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) check(0);
  check(BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get()));
  if (BN_is_zero(x2.get())) return x_sign ? "x coordinate is zero but its sign bit is set" : "";
  Bn x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  if (!x) {
    ERR_clear_error();
    return "point is not on the curve";
  }
  return "";
}

std::unique_ptr<EVP_PKEY, PkeyFree> public_pkey(std::string_view bytes) {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  if (!k) ERR_clear_error();
  return k;
}

}  // namespace

std::expected<VerifyingKey, SealError> VerifyingKey::from_bytes(std::string_view bytes) {
  if (bytes.size() != kEd25519KeySize) return std::unexpected(SealError::invalid_key_length(bytes.size()));
  VerifyingKey key;
  for (std::size_t i = 0; i < kEd25519KeySize; ++i) key.bytes_[i] = static_cast<unsigned char>(bytes[i]);
  if (std::string problem = point_problem(key.bytes_); !problem.empty()) {
    return std::unexpected(SealError::invalid_verifying_key(std::move(problem)));
  }
  return key;
}

std::expected<VerifyingKey, SealError> parse_verifying_key_hex(std::string_view text) {
  auto raw = hex_decode(text::trim(text));
  if (!raw) return std::unexpected(SealError::invalid_hex(raw.error()));
  return VerifyingKey::from_bytes(*raw);
}

std::expected<void, SealError> verify(const VerifyingKey& key, std::string_view message,
                                      std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize) {
    return std::unexpected(SealError::invalid_signature_length(signature.size()));
  }
  // EVP lengths are int-sized on some paths; nothing signed here comes near.
  if (message.size() >= static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(SealError::signature_verification_failed());
  }
  auto pkey = public_pkey(key.bytes());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return std::unexpected(SealError::signature_verification_failed());
  const bool ok =
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    return std::unexpected(SealError::signature_verification_failed());
  }
  return {};
}

SigningKey SigningKey::generate() {
  auto key = from_seed(random::bytes(kEd25519KeySize));
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  return std::move(*key);
}

std::expected<SigningKey, SealError> SigningKey::from_seed(std::string_view seed) {
  if (seed.size() != kEd25519KeySize) return std::unexpected(SealError::invalid_key_length(seed.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> k(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  std::array<unsigned char, kEd25519KeySize> pub{};
  std::size_t pub_len = pub.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size()) {
    ERR_clear_error();
    return std::unexpected(SealError::invalid_verifying_key("private key rejected"));
  }
  auto vk = VerifyingKey::from_bytes(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
  if (!vk) return std::unexpected(vk.error());
  std::array<unsigned char, kEd25519KeySize> raw{};
  for (std::size_t i = 0; i < kEd25519KeySize; ++i) raw[i] = static_cast<unsigned char>(seed[i]);
  return SigningKey(raw, std::move(*vk));
}

std::string SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> k(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != sig.size()) {
    ERR_clear_error();
    throw std::runtime_error("Ed25519 signing failed");
  }
  return sig;
}

}  // namespace tv4::seal
