#include "server/host_tools.hpp"

namespace tv4::server {

void detect_host_tools(state::DesktopState&) {}

}  // namespace tv4::server
