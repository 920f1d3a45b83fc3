#pragma once

#include <filesystem>
#include <string>

namespace tv4::main {

// The local gateway token of this run: the one kept in the vault slot
// "local_gateway_token" while it has the token form, else a new one, stored
// there for the next run. Tools configured in an earlier run keep working.
// A failing store prints a warning and the new token holds for this run.
std::string local_gateway_token(const std::filesystem::path& vault_dir);

}  // namespace tv4::main
