#pragma once

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::server {

// POST /api/legacy/migrate: the CC Switch / Magpie scan and heal under the
// core lock, recorded in the state; answers the refreshed state.
http::Task<http::Response> legacy_migrate(app_state::AppState state, http::Request req);

}  // namespace tv4::server
