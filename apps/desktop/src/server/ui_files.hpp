#pragma once

#include <string>
#include <string_view>

#include "embed/bundle.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// The built web UI compiled into the program.
const embed::Bundle& web_ui_bundle();

// Looks a relative path up component by component: repeated slashes, a
// trailing slash and "." segments do not matter, letter case does. A
// directory is not a file.
const embed::File* find_embedded_file(const embed::Bundle& bundle, std::string_view path);
const embed::File* find_embedded_file(std::string_view path);

// By the extension of a path (ASCII case ignored); "application/octet-stream"
// when unknown.
std::string_view content_type_for(std::string_view path);

// 200, "text/html; charset=utf-8".
http::Response html_response(std::string text);

// What the page shows about this run beside the token and the version.
struct PageFacts {
  bool sandbox = false;  // changes go to the sandbox, not the user's real setup
  std::string data_dir;
};

// GET /: the page with the session token, the version, sandbox mode and the
// data folder in its meta tags, never cached.
http::Response serve_index(const app_state::AppState& state);
http::Response serve_index(const embed::Bundle& bundle, std::string_view session_token,
                           const PageFacts& facts = {});
// GET /{*path}: an embedded file, else 404 for a name with a dot (or ".."),
// else the page, so that in-page routes survive a reload.
http::Response serve_static(const app_state::AppState& state, std::string_view path);
http::Response serve_static(const embed::Bundle& bundle, std::string_view session_token,
                            std::string_view path, const PageFacts& facts = {});

}  // namespace tv4::server
