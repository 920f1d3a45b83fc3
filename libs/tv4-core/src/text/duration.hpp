#pragma once

#include <cstdint>
#include <string>

namespace tv4::text {

// Whole seconds as "45s" below a minute, else "2m 00s".
std::string format_duration(std::uint64_t seconds);

}  // namespace tv4::text
