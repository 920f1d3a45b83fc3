#pragma once

#include <string_view>

namespace tv4::app {

// "[Tolvane] {message}" on standard error, and "Tolvane: {message}" to the
// system log at notice level.
void log_warning(std::string_view message);

}  // namespace tv4::app
