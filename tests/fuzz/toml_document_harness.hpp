#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv4::fuzz {

// Parses `data` as a format-preserving TOML document and checks: text that an
// independent reader (toml++) accepts is accepted too; an accepted text prints
// back byte for byte; and a few edits (a new root key, a new nested table, the
// removal of a table) still print as valid TOML holding the new values.
// Returns a description of the first failure, or nullopt.
std::optional<std::string> check_toml_document(std::string_view data);

}  // namespace tv4::fuzz
