#pragma once

#include <expected>
#include <string_view>

#include "runtime/error.hpp"

namespace tv4::runtime {

// A shim name becomes a file name in the shims directory: no separators, no
// "..", no control characters.
std::expected<void, RuntimeError> validate_shim_name(std::string_view name);

}  // namespace tv4::runtime
