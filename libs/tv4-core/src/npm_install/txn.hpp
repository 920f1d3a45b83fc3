#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::npm_install {

// The transaction directory of an npm prefix: <prefix>/.tv4-npm-txn. A
// transaction is open exactly while its txn.json exists.
std::filesystem::path txn_dir(const std::filesystem::path& prefix);
bool txn_pending(const std::filesystem::path& prefix);

// One segment, or "@segment/segment"; a segment is non-empty, does not begin
// with "." and holds only ASCII letters, digits and "-._~".
bool is_valid_package_name(std::string_view name);

// The entries of node_modules except ".bin" and ".package-lock.json", scoped
// packages as "@scope/name" followed by "@scope", in directory order.
std::vector<std::string> list_installed(const std::filesystem::path& node_modules);

// npm's leftover folders: "." + base + "-" + 1 to 8 ASCII letters or digits.
// Gives the base.
std::optional<std::string> retired_base(std::string_view leaf);

struct BinEntry {
  std::string name;
  std::optional<std::string> link;  // the link's target; absent for a copied regular file

  bool operator==(const BinEntry&) const = default;
};

// What the prefix looked like before npm ran.
struct TxnManifest {
  std::vector<std::string> before;
  std::vector<std::string> moved;  // moved to moved/<index>
  std::array<bool, 3> files{};     // package.json, package-lock.json, node_modules/.package-lock.json
  std::optional<std::vector<BinEntry>> bin;

  bool operator==(const TxnManifest&) const = default;
};

// The three files copied to files/<index>, in their fixed order.
std::array<std::filesystem::path, 3> txn_files(const std::filesystem::path& prefix);

// Pretty-printed with two spaces, fields in declaration order. Fails on names
// that are not valid UTF-8.
std::expected<std::string, std::string> manifest_to_json(const TxnManifest& manifest);
// Strict: a missing, repeated or mistyped field rejects the text.
std::optional<TxnManifest> manifest_from_json(std::string_view text);

// Sets aside what an install of `package` may replace and writes txn.json.
// On an error the prefix is as it was (moves already made are undone); the
// error text names the cause.
std::expected<void, std::string> prepare_txn(const std::filesystem::path& prefix, std::string_view package);

// Puts the prefix back as the open transaction recorded it; never fails and
// returns one summary line. Items that cannot be restored keep the
// transaction open for the next install.
std::string restore_from_txn(const std::filesystem::path& prefix);

// Removes a path: nothing when missing, a directory (not followed through a
// link) recursively, anything else as a file.
std::error_code remove_path(const std::filesystem::path& path);

}  // namespace tv4::npm_install
