#include "server/ui_files.hpp"

#include <array>
#include <utility>

#include "agent/tools/command.hpp"
#include "app/version.hpp"
#include "app_state/app_state.hpp"
#include "text/utf8.hpp"
#include "web_ui.hpp"

namespace tv4::server {

namespace {

constexpr std::string_view kTokenTag = R"(<meta name="tolvane-token" content="" />)";
constexpr std::string_view kVersionTag = R"(<meta name="tolvane-version" content="" />)";
constexpr std::string_view kSandboxTag = R"(<meta name="tolvane-sandbox" content="" />)";
constexpr std::string_view kDataDirTag = R"(<meta name="tolvane-data-dir" content="" />)";

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kContentTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"txt", "text/plain; charset=utf-8"},
}};

// The path's components joined by single slashes, without "." and empty ones.
std::string normalize(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A path may hold any character: escaped for a quoted attribute.
std::string attribute_text(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

PageFacts page_facts(const app_state::AppState& state) {
  return PageFacts{!agent::tools::sandbox_env_allows_changes(state.changes_allowed_default),
                   text::decode_utf8_lossy(state.data_dir.native())};
}

}  // namespace

const embed::Bundle& web_ui_bundle() { return embedded::web_ui(); }

const embed::File* find_embedded_file(const embed::Bundle& bundle, std::string_view path) {
  const std::string key = normalize(path);
  if (key.empty()) return nullptr;
  return bundle.find(key);
}

const embed::File* find_embedded_file(std::string_view path) {
  return find_embedded_file(web_ui_bundle(), path);
}

std::string_view content_type_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string ext = http::to_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (const auto& [name, type] : kContentTypes)
    if (ext == name) return type;
  return "application/octet-stream";
}

http::Response html_response(std::string text) {
  return http::Response::with_type(200, "text/html; charset=utf-8", std::move(text));
}

http::Response serve_index(const embed::Bundle& bundle, std::string_view session_token,
                           const PageFacts& facts) {
  const embed::File* page = bundle.find("index.html");
  if (!page || !http::is_valid_utf8(page->data))
    return http::Response::text(500, "embedded UI bundle missing");
  std::string text(page->data);
  // The token is visible ASCII without quotes (start-up makes it), so it
  // goes in as it is.
  replace_all(text, kTokenTag,
              std::string(R"(<meta name="tolvane-token" content=")") + std::string(session_token) + "\" />");
  replace_all(
      text, kVersionTag,
      std::string(R"(<meta name="tolvane-version" content=")") + std::string(app::version()) + "\" />");
  replace_all(
      text, kSandboxTag,
      std::string(R"(<meta name="tolvane-sandbox" content=")") + (facts.sandbox ? "1" : "0") + "\" />");
  replace_all(
      text, kDataDirTag,
      std::string(R"(<meta name="tolvane-data-dir" content=")") + attribute_text(facts.data_dir) + "\" />");
  auto res = html_response(std::move(text));
  res.headers.set("Cache-Control", "no-store");
  return res;
}

http::Response serve_index(const app_state::AppState& state) {
  return serve_index(web_ui_bundle(), state.session_token, page_facts(state));
}

http::Response serve_static(const embed::Bundle& bundle, std::string_view session_token,
                            std::string_view path, const PageFacts& facts) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const embed::File* file = nullptr;
  if (!path.empty() && path.find("..") == std::string_view::npos) file = find_embedded_file(bundle, path);
  if (!file) {
    if (path.find('.') != std::string_view::npos) return http::Response::text(404, "not found");
    return serve_index(bundle, session_token, facts);
  }
  auto res = http::Response::with_type(200, std::string(content_type_for(path)), std::string(file->data));
  res.headers.set("Cache-Control", "public, max-age=3600");
  return res;
}

http::Response serve_static(const app_state::AppState& state, std::string_view path) {
  return serve_static(web_ui_bundle(), state.session_token, path, page_facts(state));
}

}  // namespace tv4::server
