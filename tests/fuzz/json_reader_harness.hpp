#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv4::fuzz {

// Reads `data` with both dialects of the JSON reader and checks them against
// nlohmann on the strict subset: the same texts accepted, the same values
// (number kinds included), JSONC accepting every strict text with the same
// tree, and value positions that slice back to the same value. Objects are
// also patched (a member added, removed and replaced). Returns a
// description of the first disagreement, or nullopt.
std::optional<std::string> check_json_reader(std::string_view data);

}  // namespace tv4::fuzz
