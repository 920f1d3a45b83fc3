#pragma once

#include "state/desktop_state.hpp"

namespace tv4::server {

// Fills the detected host tools and runtimes of the record. Detection comes
// with the app catalogue; until then the record is left as loaded.
void detect_host_tools(state::DesktopState& state);

}  // namespace tv4::server
