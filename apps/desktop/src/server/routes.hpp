#pragma once

#include "app_state/app_state.hpp"
#include "http/router.hpp"

namespace tv4::server {

// The desktop server's whole route table behind the Host guard.
http::Router build_router(const app_state::AppState& state);

}  // namespace tv4::server
