#include "server/report_file.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_state/app_state.hpp"
#include "fsio/fs.hpp"
#include "platform/locations.hpp"
#include "runtime/process.hpp"
#include "seal/codec.hpp"
#include "server/auth_gate.hpp"
#include "server/guard.hpp"
#include "server/open_in_browser.hpp"
#include "server/replies.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::server {

namespace fs = std::filesystem;

namespace {

bool kept_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string file_uri(const fs::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    if (kept_in_name(static_cast<char>(c)) || c == '/' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The system's own words for an error, without the path it came with.
std::string system_text(const fsio::IoError& e) {
  return e.code != 0 ? fsio::IoError::from_errno(e.code).message() : e.message();
}

}  // namespace

std::optional<std::string> safe_report_name(std::string_view proposed) {
  std::string name;
  for (char c : proposed)
    if (kept_in_name(c)) name += c;
  if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
  if (!name.ends_with(".png") && !name.ends_with(".pdf")) return std::nullopt;
  return name;
}

fs::path report_folder(const fs::path& data_dir) {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    platform::Env env = platform::process_env();
    env.home = home;
    std::error_code ec;
    // The user's own Desktop and Download folders (named in their language
    // by xdg-user-dirs), else the English names xdg-user-dirs starts from.
    const std::pair<platform::UserDir, const char*> folders[] = {{platform::UserDir::desktop, "Desktop"},
                                                                 {platform::UserDir::download, "Downloads"}};
    for (const auto& [which, fallback] : folders) {
      const fs::path dir = platform::user_dir(which, env).value_or(env.home / fallback);
      if (fs::is_directory(dir, ec)) return dir;
    }
  }
  return data_dir / "reports";
}

void reveal_in_file_manager(const fs::path& file) {
  std::thread([file] {
    runtime::CommandSpec cmd("dbus-send");
    cmd.arg("--session")
        .arg("--print-reply")
        .arg("--dest=org.freedesktop.FileManager1")
        .arg("--type=method_call")
        .arg("/org/freedesktop/FileManager1")
        .arg("org.freedesktop.FileManager1.ShowItems")
        .arg("array:string:" + file_uri(file))
        .arg("string:");
    auto shown = runtime::run_with_timeout(cmd, std::chrono::seconds(3));
    if (shown && shown->exit_code == 0) return;
    (void)start_and_forget("xdg-open", {file.parent_path().string()});
  }).detach();
}

std::expected<fs::path, std::string> write_report_file(std::string_view bytes, std::string_view proposed_name,
                                                       const fs::path& data_dir, bool reveal) {
  if (bytes.empty() || bytes.size() > kMaxReportBytes) return std::unexpected("invalid export payload size");
  const auto name = safe_report_name(proposed_name);
  if (!name) return std::unexpected("only .png and .pdf filenames are allowed");
  const fs::path folder = report_folder(data_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("failed to prepare export dir: " + ec.message());
  const fs::path target = folder / *name;
  if (auto w = fsio::replace_via_temp(target, bytes, folder, 0644); !w)
    return std::unexpected("failed to write report file: " + system_text(w.error()));
  if (reveal) reveal_in_file_manager(target);
  return target;
}

http::Response login_required_reply(std::string_view lang) {
  // A plain json object keeps its keys sorted, which is the order this reply has.
  nlohmann::json body;
  body["action"] = "require_login";
  body["code"] = "LOGIN_REQUIRED";
  body["error"] = "login_required";
  body["message"] = std::string(login_required_text(lang));
  return http::Response::text(401, body.dump());
}

http::Task<http::Response> save_report_file(app_state::AppState state, http::Request req) {
  static const JsonShape kShape = JsonShape::flat({"filename", "content_base64", "reveal"});
  auto body = extract_json(req, kShape);
  if (!body) co_return std::move(body.error());
  RecordReader r(*body, "struct SaveReportFilePayload");
  const auto filename = r.required_string("filename");
  const auto content = r.required_string("content_base64");
  const bool reveal = r.optional_bool("reveal").value_or(true);
  if (!r.ok()) co_return shape_refusal(*r.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);
  // Saving needs a signed-in account; the message is the Chinese one on purpose.
  if (!auth_gate(state, "report_export", "zh")) co_return login_required_reply("zh");

  auto bytes = seal::base64_decode(text::trim(*content));
  if (!bytes) co_return http::Response::text(400, "invalid base64 payload: " + bytes.error().message());

  std::optional<std::expected<fs::path, std::string>> written;
  std::optional<std::string> job_error;
  const fs::path data_dir = state.data_dir;
  try {
    co_await http::run_blocking([&] { written = write_report_file(*bytes, *filename, data_dir, reveal); });
  } catch (const std::exception& e) {
    job_error = e.what();
  }
  if (job_error) co_return http::Response::text(500, *job_error);
  if (!*written) co_return http::Response::text(400, written->error());
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["saved_path"] = text::decode_utf8_lossy((*written)->native());
  out["bytes"] = bytes->size();
  co_return json_reply_body(out);
}

}  // namespace tv4::server
