#include "vault/vault.hpp"
#include "digest/digest.hpp"
#include "fsio/fs.hpp"
#include "text/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json/reader.hpp"
#include "text/utf8.hpp"
#include "vault/keychain.hpp"

namespace tv4::vault {

namespace fs = std::filesystem;

namespace {

bool fits_keychain(std::string_view secret) {
  return secret.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

std::string sys_error(int code) { return std::strerror(code); }

// A JSON object of string members; of repeated members the last one wins.
// The messages are the reader's and never quote the file.
std::expected<VaultMap, std::string> parse_vault_text(std::string_view text) {
  auto root = json::parse(text, {.dialect = json::Dialect::Strict, .require_object = true});
  if (!root) return std::unexpected(root.error().message());
  VaultMap out;
  for (const json::Member& m : root->members()) {
    if (!m.value.is_string()) return std::unexpected("the value of a slot must be a string");
    out.insert_or_assign(m.name, m.value.as_string());
  }
  return out;
}

}  // namespace

std::expected<void, std::string> check_slot_name(std::string_view slot) {
  for (char c : slot) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::unexpected("invalid vault slot name: '" + std::string(slot) + "'");
  }
  return {};
}

bool file_only_mode() {
  const char* raw = std::getenv("TV4_VAULT_FILE_ONLY");
  if (raw == nullptr) return false;
  std::string_view value(raw);
  if (!text::is_valid_utf8(value)) return false;
  const std::string v = text::ascii_lower(text::trim(value));
  return v == "1" || v == "true" || v == "yes";
}

std::string keychain_account(const fs::path& vault_dir, std::string_view slot) {
  return digest::sha256_hex(text::decode_utf8_lossy(vault_dir.native())).substr(0, 24) + ":" +
         std::string(slot);
}

fs::path vault_file_path(const fs::path& vault_dir) { return vault_dir / "vault.json"; }

std::expected<VaultMap, std::string> read_vault_file(const fs::path& vault_dir) {
  const fs::path file = vault_file_path(vault_dir);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return VaultMap{};

  auto bytes = fsio::read_all(file);
  if (!bytes) return std::unexpected("failed to read vault.json: " + sys_error(bytes.error().code));
  const std::string text = std::move(*bytes);
  if (!text::is_valid_utf8(text))
    return std::unexpected("failed to read vault.json: stream did not contain valid UTF-8");
  if (text::trim(text).empty()) return VaultMap{};

  auto map = parse_vault_text(text);
  if (!map) return std::unexpected("invalid vault.json format: " + map.error());
  return std::move(*map);
}

std::expected<void, std::string> write_vault_file(const fs::path& vault_dir, const VaultMap& map) {
  const fs::path file = vault_file_path(vault_dir);
  if (map.empty()) {
    ::unlink(file.c_str());
    return {};
  }
  // An empty directory is the working directory (a state file given by its
  // bare name): nothing to create.
  if (!vault_dir.empty()) {
    std::error_code ec;
    fs::create_directories(vault_dir, ec);
    if (ec) return std::unexpected("failed to create vault directory: " + ec.message());
  }

  std::string text;
  try {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [slot, secret] : map) j[slot] = secret;
    text = j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("failed to serialize vault map: ") + e.what());
  }

  fs::path tmp = file;
  tmp.replace_extension("tmp");
  // Never follow a link planted at the temporary name, and make the file
  // private before the first byte of a secret reaches it (a reused temporary
  // file may have been left with other bits).
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("failed to open temp vault file: " + sys_error(errno));
  if (::fchmod(fd, 0600) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected("failed to set 0600 permissions on vault file: " + sys_error(code));
  }
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return std::unexpected("failed to write temp vault file: " + sys_error(code));
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsio::full_flush(fd) != 0) {
    int code = errno;
    ::close(fd);
    return std::unexpected("failed to sync temp vault file: " + sys_error(code));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    return std::unexpected("failed to rename vault file: " + sys_error(errno));
  ::chmod(file.c_str(), 0600);
  return {};
}

void update_vault_file(const fs::path& vault_dir, std::string_view slot) {
  struct stat st {};
  if (::stat(vault_file_path(vault_dir).c_str(), &st) != 0) return;
  auto map = read_vault_file(vault_dir);
  if (!map) return;
  auto it = map->find(std::string(slot));
  if (it == map->end()) return;
  map->erase(it);
  (void)write_vault_file(vault_dir, *map);
}

std::expected<void, std::string> store_secret(const fs::path& vault_dir, std::string_view slot,
                                              std::string_view secret) {
  if (auto r = check_slot_name(slot); !r) return r;
  const std::string_view value = text::trim(secret);
  if (value.empty()) return std::unexpected("secret value cannot be empty");

  std::unique_ptr<Keychain> keychain = file_only_mode() ? nullptr : open_keychain();
  const std::string account = keychain_account(vault_dir, slot);
  if (keychain && fits_keychain(value)) {
    if (keychain->store(account, value)) {
      update_vault_file(vault_dir, slot);
      return {};
    }
    // A keychain failure is never reported: the file takes the secret.
  }

  auto map = read_vault_file(vault_dir);
  if (!map) return std::unexpected(map.error());
  (*map)[std::string(slot)] = std::string(value);
  if (auto r = write_vault_file(vault_dir, *map); !r) return r;
  // Loads ask the keychain first: an older item there would shadow the new
  // secret in the file.
  if (keychain) keychain->remove(account);
  return {};
}

std::optional<std::string> load_secret(const fs::path& vault_dir, std::string_view slot) {
  if (!check_slot_name(slot)) return std::nullopt;
  if (!file_only_mode()) {
    if (auto keychain = open_keychain()) {
      if (auto out = keychain->find(keychain_account(vault_dir, slot))) {
        std::string text(text::trim(text::decode_utf8_lossy(*out)));
        if (!text.empty()) return text;
      }
    }
  }
  auto map = read_vault_file(vault_dir);
  if (!map) return std::nullopt;
  auto it = map->find(std::string(slot));
  if (it == map->end()) return std::nullopt;
  std::string_view value = text::trim(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

void delete_secret(const fs::path& vault_dir, std::string_view slot) {
  if (!check_slot_name(slot)) return;
  if (!file_only_mode()) {
    if (auto keychain = open_keychain()) keychain->remove(keychain_account(vault_dir, slot));
  }
  update_vault_file(vault_dir, slot);
}

std::vector<std::string> move_keychain_items(const fs::path& from, const fs::path& to) {
  std::vector<std::string> problems;
  if (file_only_mode()) return problems;
  std::unique_ptr<Keychain> keychain = open_keychain();
  if (!keychain) return problems;
  for (std::string_view slot : kSlots) {
    const std::string old_account = keychain_account(from, slot);
    auto found = keychain->find(old_account);
    if (!found) continue;
    const std::string secret(text::trim(text::decode_utf8_lossy(*found)));
    if (secret.empty()) continue;
    if (auto stored = store_secret(to, slot, secret); !stored) {
      problems.push_back(std::string(slot) + ": " + stored.error());
      continue;
    }
    if (load_secret(to, slot) != secret) {
      problems.push_back(std::string(slot) + ": the new item did not read back");
      continue;
    }
    keychain->remove(old_account);
  }
  return problems;
}

}  // namespace tv4::vault
