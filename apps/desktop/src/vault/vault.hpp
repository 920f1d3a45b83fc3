#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::vault {

// Slot name to secret, as kept in vault.json.
using VaultMap = std::map<std::string, std::string>;

// Keeps the secret in the keychain when it can, else in vault.json. Fails
// only for a bad slot name, an empty secret or a file-vault failure.
std::expected<void, std::string> store_secret(const std::filesystem::path& vault_dir, std::string_view slot,
                                              std::string_view secret);
// The keychain's secret, else the file's; nothing on any error.
std::optional<std::string> load_secret(const std::filesystem::path& vault_dir, std::string_view slot);
// Removes the slot from both stores; failures are ignored.
void delete_secret(const std::filesystem::path& vault_dir, std::string_view slot);

std::expected<void, std::string> check_slot_name(std::string_view slot);
// TV4_VAULT_FILE_ONLY is "1", "true" or "yes" (trimmed, any case).
bool file_only_mode();
// The first 24 hex digits of the SHA-256 of the directory's path text, ":", the slot.
std::string keychain_account(const std::filesystem::path& vault_dir, std::string_view slot);
std::filesystem::path vault_file_path(const std::filesystem::path& vault_dir);

std::expected<VaultMap, std::string> read_vault_file(const std::filesystem::path& vault_dir);
std::expected<void, std::string> write_vault_file(const std::filesystem::path& vault_dir,
                                                  const VaultMap& map);
// Removes one slot from vault.json when it is there; silent.
void update_vault_file(const std::filesystem::path& vault_dir, std::string_view slot);

// Every slot the application keeps a secret in.
inline constexpr std::string_view kSlots[] = {"paid_api_key", "byok_api_key", "desktop_session_token"};

// After the vault directory moved from `from` to `to`: stores each keychain
// item of `from` again under the account of `to` (or in to/vault.json when
// the keychain refuses it) and deletes the old item only once the new place
// reads back the same secret. Returns one line per slot that could not be
// moved; its old item stays.
std::vector<std::string> move_keychain_items(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

}  // namespace tv4::vault
