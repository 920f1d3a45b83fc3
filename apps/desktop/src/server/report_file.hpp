#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

inline constexpr std::size_t kMaxReportBytes = 12 * 1024 * 1024;

// The proposed name with every character but ASCII letters, digits, "-", "."
// and "_" dropped; none when that is empty, holds "..", or ends neither in
// ".png" nor in ".pdf".
std::optional<std::string> safe_report_name(std::string_view proposed);

// ~/Desktop, else ~/Downloads (existing directories only), else
// data_dir/reports.
std::filesystem::path report_folder(const std::filesystem::path& data_dir);

// Writes the report through a temporary file in its folder, so a failed write
// leaves nothing behind, and optionally shows it in the file manager. The
// full path, or the error text.
std::expected<std::filesystem::path, std::string> write_report_file(std::string_view bytes,
                                                                    std::string_view proposed_name,
                                                                    const std::filesystem::path& data_dir,
                                                                    bool reveal);

// Shows the file in the desktop's file manager (FileManager1 over D-Bus, else
// xdg-open on its folder), without waiting.
void reveal_in_file_manager(const std::filesystem::path& file);

// 401, plain text holding the JSON object {action, code, error, message}.
http::Response login_required_reply(std::string_view lang);

// POST /api/report/save-file.
http::Task<http::Response> save_report_file(app_state::AppState state, http::Request req);

}  // namespace tv4::server
