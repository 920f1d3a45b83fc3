#include "server/usage_report_routes.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "app_state/app_state.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "usage_report/report.hpp"

namespace tv4::server {

namespace {

// The `days` query as an unsigned 32-bit number, 30 when absent.
std::expected<std::uint32_t, http::Response> days_of(const http::Request& req) {
  auto query = extract_query(req);
  if (!query) return std::unexpected(std::move(query.error()));
  auto days = query->u64("days");
  if (!days) return std::unexpected(query_refusal(days.error()));
  if (*days && **days > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(query_refusal("days: number too large to fit in target type"));
  return static_cast<std::uint32_t>(days->value_or(30));
}

bool cross_site(const http::Headers& headers) {
  auto site = headers.get("Sec-Fetch-Site");
  if (site && *site == "cross-site") return true;
  return check_loopback_origin(headers) != 0;
}

// On the blocking pool; should that job fail, once more on this task.
http::Task<http::Response> report_reply(std::uint32_t days) {
  days = std::clamp<std::uint32_t>(days, 7, 90);
  usage_report::UsageReport report;
  bool built = false;
  try {
    co_await http::run_blocking([&] {
      report = usage_report::build_report(days);
      built = true;
    });
  } catch (...) {
    built = false;
  }
  if (!built) report = usage_report::build_report(days);
  co_return json_reply_body(usage_report::to_json(report));
}

}  // namespace

http::Task<http::Response> get_usage_report(app_state::AppState state, http::Request req) {
  (void)state;
  auto days = days_of(req);
  if (!days) co_return std::move(days.error());
  if (cross_site(req.headers)) co_return http::Response::empty(403);
  co_return co_await report_reply(*days);
}

http::Task<http::Response> usage_report_scan(app_state::AppState state, http::Request req) {
  auto days = days_of(req);
  if (!days) co_return std::move(days.error());
  if (auto status = check_local_request(req.headers, state.session_token))
    co_return http::Response::empty(status);
  co_return co_await report_reply(*days);
}

}  // namespace tv4::server
