#pragma once

#include "http/router.hpp"
#include "main/app_state.hpp"

namespace tv4::server {

// The desktop server's whole route table behind the Host guard.
http::Router build_router(const main::AppState& state);

}  // namespace tv4::server
