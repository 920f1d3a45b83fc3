/*
 * Splits seconds into minutes and two-digit seconds, with no hours: 3725 gives "62m 05s".
 */
#include "text/duration.hpp"

#include <fmt/format.h>

namespace tv4::text {

std::string format_duration(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
}

}  // namespace tv4::text
