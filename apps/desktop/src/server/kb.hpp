#pragma once

#include <string_view>

#include "http/async.hpp"
#include "http/message.hpp"

#include "app_state/app_state.hpp"

namespace tv4::server {

// GET /api/kb/search?q=&lang=&category=&limit=, shaped for partner mode or
// relay context.
http::Task<http::Response> kb_search(app_state::AppState state, http::Request req);
// GET /api/kb/doc/{doc_id}?lang=: by document id or slug; 404 with an empty
// body when unknown or withheld in partner mode or relay context.
http::Task<http::Response> kb_doc(app_state::AppState state, http::Request req);

}  // namespace tv4::server
