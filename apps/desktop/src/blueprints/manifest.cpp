#include "blueprints/manifest.hpp"

#include <fmt/format.h>

#include <exception>

#include "json/reader.hpp"
#include "seal/signed_envelope.hpp"
#include "signed_catalogue.hpp"

namespace tv4::blueprints {

namespace {

std::string_view embedded_file(std::string_view name) {
  const embed::File* f = embedded::signed_catalogue().find(name);
  return f ? f->data : std::string_view{};
}

ManifestSlot& process_slot() {
  static ManifestSlot slot(load_signed_manifest);
  return slot;
}

}  // namespace

ManifestResult load_manifest_envelope(std::string_view envelope_text, std::string_view verifying_key_hex,
                                      std::string_view expected_key_id) {
  auto parsed = json::parse(envelope_text, {.dialect = json::Dialect::Strict, .require_object = true});
  if (!parsed) {
    return std::unexpected(
        fmt::format("failed to parse signed manifest envelope: {}", parsed.error().message()));
  }
  auto envelope = seal::read_signed_envelope(*parsed);
  if (!envelope) {
    return std::unexpected(
        fmt::format("failed to parse signed manifest envelope: {}", envelope.error().located(envelope_text)));
  }
  if (envelope->key_id != expected_key_id) {
    return std::unexpected(
        fmt::format("unexpected manifest key_id '{}', expected '{}'", envelope->key_id, expected_key_id));
  }
  auto key = seal::parse_verifying_key_hex(verifying_key_hex);
  if (!key) {
    return std::unexpected(
        fmt::format("invalid pinned manifest Ed25519 verifying key: {}", key.error().message()));
  }
  auto payload = seal::decode_signed_envelope(*envelope, *key);
  if (!payload) {
    return std::unexpected(
        fmt::format("manifest Ed25519 signature verification failed: {}", payload.error().message()));
  }
  auto raw = read_manifest_payload(*payload);
  if (!raw) return std::unexpected(fmt::format("failed to decode verified manifest JSON: {}", raw.error()));

  VerifiedManifest out;
  out.schema_version = std::move(raw->schema_version);
  out.manifest_version = std::move(raw->manifest_version);
  out.key_id = raw->key_id.empty() ? envelope->key_id : std::move(raw->key_id);
  out.template_count = raw->templates.size();
  for (auto [list, into] : {std::pair{&raw->apps, &out.apps}, std::pair{&raw->presets, &out.presets}}) {
    for (const RawBlueprintEntry& entry : *list) {
      auto converted = convert_entry(entry, raw->templates);
      if (!converted) return std::unexpected(std::move(converted.error()));
      // Of two entries with one id the later stays.
      (*into).insert_or_assign(converted->id, std::move(*converted));
    }
  }
  return out;
}

ManifestResult load_signed_manifest() {
  return load_manifest_envelope(embedded_file("signed_manifest.json"),
                                embedded_file("manifest_verifying_key.hex"));
}

ManifestRef ManifestSlot::get() {
  std::call_once(once_, [this] {
    try {
      result_.emplace(loader_());
    } catch (const std::exception& e) {
      // Kept like any other failure: the load is never retried.
      result_.emplace(std::unexpected(fmt::format("failed to load signed manifest: {}", e.what())));
    }
  });
  if (!*result_) return std::unexpected(result_->error());
  return std::cref(**result_);
}

ManifestRef manifest() { return process_slot().get(); }

}  // namespace tv4::blueprints
