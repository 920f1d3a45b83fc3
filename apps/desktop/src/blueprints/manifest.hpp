#pragma once

// The catalogue compiled into the program: one signed envelope, verified,
// decoded and converted the first time anything needs it, then kept for the
// life of the process. A failed load is kept the same way.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "blueprints/convert.hpp"

namespace tv4::blueprints {

inline constexpr std::string_view kManifestKeyId = "tv4-manifest-prod-2026-v1";

struct VerifiedManifest {
  std::string schema_version;
  std::string manifest_version;
  std::string key_id;
  std::map<std::string, Blueprint, std::less<>> apps;
  std::map<std::string, Blueprint, std::less<>> presets;
  std::size_t template_count = 0;
};

using ManifestResult = std::expected<VerifiedManifest, std::string>;
using ManifestRef = std::expected<std::reference_wrapper<const VerifiedManifest>, std::string>;

// The whole load from an envelope text and a verifying key given as
// hexadecimal; `expected_key_id` is compared before any cryptography.
ManifestResult load_manifest_envelope(std::string_view envelope_text, std::string_view verifying_key_hex,
                                      std::string_view expected_key_id = kManifestKeyId);

// The load of the embedded envelope with the pinned key.
ManifestResult load_signed_manifest();

// A once-only slot: the first caller runs the loader, concurrent callers wait
// for it, and every caller afterwards gets the same manifest or a copy of the
// same error text.
class ManifestSlot {
 public:
  using Loader = std::function<ManifestResult()>;
  explicit ManifestSlot(Loader loader) : loader_(std::move(loader)) {}

  ManifestRef get();

 private:
  Loader loader_;
  std::once_flag once_;
  std::optional<ManifestResult> result_;
};

// The process-wide catalogue.
ManifestRef manifest();

}  // namespace tv4::blueprints
