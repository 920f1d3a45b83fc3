// Build-time tool: reads the authored catalogue, fills in its template files,
// refuses downloads that could not be verified, and signs the payload.
//
// usage: sign_catalogue SOURCE_DIR PRIVATE_KEY.pem OUT_DIR
//
// SOURCE_DIR/catalogue.json is the payload. Each value of its "templates"
// object that lacks "content_utf8" is filled from the file of that relative
// path below SOURCE_DIR, with its "sha256" and "size_bytes". OUT_DIR receives
// signed_manifest.json (the envelope) and manifest_verifying_key.hex (the
// public half of the key, which the program pins).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "digest/digest.hpp"
#include "json/reader.hpp"
#include "seal/codec.hpp"
#include "seal/ed25519.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::string_view kKeyId = "tv4-manifest-prod-2026-v1";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_if_changed(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (in && std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == text) {
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string where(std::string_view text, std::size_t offset) {
  const auto pos = tv4::json::position_of(text, offset);
  return "line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// The authored text in its own order. A repeated key anywhere is refused: the
// program would either refuse the catalogue or silently keep one of the two.
ordered to_ordered(const tv4::json::Value& v, std::string_view text) {
  using tv4::json::Kind;
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Boolean: return v.as_boolean();
    case Kind::Unsigned: return v.as_unsigned();
    case Kind::Signed: return v.as_signed();
    case Kind::Float: return v.as_float();
    case Kind::String: return v.as_string();
    case Kind::Array: {
      ordered out = ordered::array();
      for (const auto& item : v.items()) out.push_back(to_ordered(item, text));
      return out;
    }
    case Kind::Object: {
      ordered out = ordered::object();
      for (const auto& m : v.members()) {
        if (out.contains(m.name)) {
          throw Failure("key '" + m.name + "' given more than once on " + where(text, m.name_begin));
        }
        out[m.name] = to_ordered(m.value, text);
      }
      return out;
    }
  }
  return nullptr;
}

bool present(const ordered& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Template keys name files below the source tree, nowhere else.
fs::path template_file(const fs::path& source_dir, const std::string& key) {
  const fs::path rel = fs::path(key).lexically_normal();
  if (key.empty() || rel.is_absolute() || rel.empty() || *rel.begin() == "..") {
    throw Failure("template key '" + key + "' is not a relative path inside the catalogue");
  }
  return source_dir / rel;
}

void fill_templates(ordered& payload, const fs::path& source_dir) {
  if (!payload.contains("templates")) return;
  ordered& templates = payload["templates"];
  if (!templates.is_object()) throw Failure("'templates' must be an object");
  for (auto& [key, entry] : templates.items()) {
    if (!entry.is_object()) throw Failure("template '" + key + "' must be an object");
    if (!entry.contains("content_utf8")) {
      const std::string bytes = read_file(template_file(source_dir, key));
      if (!tv4::text::is_valid_utf8(bytes)) throw Failure("template file '" + key + "' is not UTF-8");
      entry["content_utf8"] = bytes;
      entry["size_bytes"] = bytes.size();
    }
    if (!entry["content_utf8"].is_string())
      throw Failure("template '" + key + "': content_utf8 must be a string");
    const std::string digest = tv4::digest::sha256_hex(entry["content_utf8"].get_ref<const std::string&>());
    if (!present(entry, "sha256")) {
      entry["sha256"] = digest;
    } else if (!entry["sha256"].is_string() ||
               tv4::text::ascii_lower(entry["sha256"].get_ref<const std::string&>()) != digest) {
      throw Failure("template '" + key + "': sha256 does not match its content");
    }
  }
}

// Every download fetched by URL must name the digest the executor checks.
void check_downloads(const ordered& payload) {
  for (const char* list : {"apps", "presets"}) {
    if (!payload.contains(list) || !payload[list].is_array()) continue;
    for (const ordered& entry : payload[list]) {
      if (!entry.is_object()) continue;
      const std::string id = entry.value("id", std::string("?"));
      if (!entry.contains("actions") || !entry["actions"].is_array()) continue;
      std::size_t index = 0;
      for (const ordered& action : entry["actions"]) {
        ++index;
        if (!action.is_object() || action.value("type", std::string()) != "download_asset") continue;
        if (present(action, "winget_id") || present(action, "msstore_id") ||
            present(action, "vscode_extension_id")) {
          continue;
        }
        if (!present(action, "sha256") || !action["sha256"].is_string() ||
            !is_sha256_hex(action["sha256"].get<std::string>())) {
          throw Failure(std::string(list) + " entry '" + id + "', action " + std::to_string(index) +
                        ": a download by URL needs a sha256 of 64 hexadecimal digits");
        }
      }
    }
  }
}

tv4::seal::SigningKey load_key(const fs::path& pem_path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(pem_path.c_str(), "rb"), &std::fclose);
  if (!file) throw Failure("cannot read the signing key " + pem_path.string());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    throw Failure("the signing key " + pem_path.string() + " is not an Ed25519 private key in PEM form");
  }
  std::string seed(tv4::seal::kEd25519KeySize, '\0');
  std::size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &len) != 1 ||
      len != seed.size()) {
    ERR_clear_error();
    throw Failure("cannot read the private half of " + pem_path.string());
  }
  auto signing = tv4::seal::SigningKey::from_seed(seed);
  if (!signing) throw Failure(signing.error().message());
  return std::move(*signing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: sign_catalogue SOURCE_DIR PRIVATE_KEY.pem OUT_DIR\n";
    return 2;
  }
  const fs::path source_dir = argv[1];
  const fs::path key_path = argv[2];
  const fs::path out_dir = argv[3];
  try {
    const fs::path catalogue_path = source_dir / "catalogue.json";
    const std::string text = read_file(catalogue_path);
    auto value = tv4::json::parse(text, {.dialect = tv4::json::Dialect::Strict, .require_object = true});
    if (!value) throw Failure(value.error().message());
    ordered payload = to_ordered(*value, text);
    fill_templates(payload, source_dir);
    check_downloads(payload);

    const std::string payload_text = payload.dump();
    const tv4::seal::SigningKey key = load_key(key_path);
    ordered envelope = ordered::object();
    envelope["key_id"] = kKeyId;
    envelope["payload_b64"] = tv4::seal::base64url_encode(payload_text);
    envelope["sig_hex"] = tv4::seal::hex_encode(key.sign(payload_text));

    fs::create_directories(out_dir);
    if (!write_if_changed(out_dir / "signed_manifest.json", envelope.dump() + "\n") ||
        !write_if_changed(out_dir / "manifest_verifying_key.hex", key.verifying_key().hex() + "\n")) {
      throw Failure("cannot write " + out_dir.string());
    }
  } catch (const std::exception& e) {
    std::cerr << "sign_catalogue: " << source_dir.string() << "/catalogue.json: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
