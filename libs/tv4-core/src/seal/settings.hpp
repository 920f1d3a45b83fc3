#pragma once

// The built-in public values of the sealed cloud protocol, in one place, with
// the environment variables that replace the verifying key. The two keys
// themselves are build settings (cmake/Tv4CloudKeys.cmake): a release passes
// the vendor's public keys, any other build makes its own pairs in its build
// tree. Only public halves are compiled in; the server holds the private ones.

#include <string_view>

// kServerSealKeyHex (X25519, every request is sealed for it) and
// kPinnedVerifyingKeyHex (Ed25519, it signs every answer).
#include "seal/pinned_keys.hpp"

namespace tv4::seal {

// The key id sent with every request envelope.
inline constexpr std::string_view kServerSealKeyId = "srv-seal-prod-2026-v1";

// The key id that answers signed with the pinned verifying key carry.
inline constexpr std::string_view kPinnedVerifyingKeyId = "tv4-prod-2026-v2";
// A replacement verifying key is accepted under this id as well.
inline constexpr std::string_view kRootVerifyingKeyId = "tv4-root-2026-v1";

// HKDF info inputs shared with the server: 24 bytes for requests, 25 for answers.
inline constexpr std::string_view kRequestLabel = "tolvane.seal.v2.requests";
inline constexpr std::string_view kResponseLabel = "tolvane.seal.v2.responses";
static_assert(kRequestLabel.size() == 24 && kResponseLabel.size() == 25);

// Environment variables holding a replacement verifying key (hex), first match wins.
inline constexpr std::string_view kSigningPubkeyEnv = "TV4_SIGNING_PUBKEY_HEX";
inline constexpr std::string_view kVerifyPubkeyEnv = "TV4_VERIFY_PUBKEY_HEX";

// The media type of envelope bodies, both ways, and the version header.
inline constexpr std::string_view kEnvelopeMediaType = "application/vnd.tolvane.envelope+json";
inline constexpr std::string_view kEnvelopeHeader = "x-tolvane-envelope";

}  // namespace tv4::seal
