#include "app/log.hpp"

#include <syslog.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace tv4::app {

void log_warning(std::string_view message) {
  const std::string line = fmt::format("[Tolvane] {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  const std::string entry = fmt::format("Tolvane: {}", message);
  // syslog takes a C string: an embedded NUL would cut the entry short.
  if (entry.find('\0') == std::string::npos) ::syslog(LOG_NOTICE, "%s", entry.c_str());
}

}  // namespace tv4::app
