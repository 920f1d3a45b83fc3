#include "blueprint/download.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "digest/digest.hpp"
#include "http_client/client.hpp"
#include "local_gateway/loopback.hpp"

namespace tv4::blueprint {

std::string_view reason_phrase(unsigned code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace {

std::string status_text(unsigned code) {
  const auto phrase = reason_phrase(code);
  return phrase.empty() ? fmt::format("HTTP {}", code) : fmt::format("HTTP {} {}", code, phrase);
}

bool is_redirect(unsigned code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size() + 3) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != scheme[i]) return false;
  }
  return url.substr(scheme.size(), 3) == "://";
}

// The Location of a redirect made absolute against the URL that answered it.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto base_url = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base_url || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base_url, *ref, out)) return std::nullopt;
  out.remove_fragment();
  return std::string(out.buffer());
}

constexpr int kMaxRedirects = 10;

}  // namespace

std::expected<std::string, std::string> redirect_target(const std::string& current,
                                                        std::string_view location) {
  auto next = resolve_location(current, location);
  if (!next) return std::unexpected(fmt::format("invalid redirect location '{}'", location));
  if (starts_with_scheme(current, "https") && !starts_with_scheme(*next, "https")) {
    return std::unexpected(fmt::format("refused a redirect from https to '{}'", *next));
  }
  return std::move(*next);
}

std::expected<std::string, BlueprintError> fetch_url(const DownloadRequest& request) {
  const std::string& url = request.url;
  auto fail = [&](std::string reason) {
    return std::unexpected(BlueprintError::asset_download(url, std::move(reason)));
  };

  http_client::ClientOptions options;
  options.total_timeout = request.limit;
  options.proxy = request.no_proxy ? http_client::ProxyMode::None : http_client::ProxyMode::Environment;
  // Redirects are followed here, hop by hop, so that none leads from https to plain http.
  options.follow_redirects = false;
  auto client = http_client::Client::build(options);
  if (!client) return fail(client.error().message());
  // A redirect to this machine must not go through the proxy either.
  std::optional<http_client::Client> direct;

  const auto deadline = std::chrono::steady_clock::now() + request.limit;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (!starts_with_scheme(current, "http") && !starts_with_scheme(current, "https")) {
      return fail(fmt::format("unsupported URL scheme in '{}'", current));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(fmt::format("timed out after {} ms", request.limit.count()));
    http_client::Request req;
    req.url = current;
    req.timeout = left;
    const http_client::Client* via = &*client;
    if (!request.no_proxy && hop > 0 && local_gateway::is_loopback_url(current)) {
      if (!direct) {
        options.proxy = http_client::ProxyMode::None;
        auto built = http_client::Client::build(options);
        if (!built) return fail(built.error().message());
        direct.emplace(std::move(*built));
      }
      via = &*direct;
    }
    auto response = via->send(std::move(req));
    if (!response) return fail(response.error().message());

    const unsigned code = response->status;
    if (is_redirect(code)) {
      auto location = response->header("Location");
      if (!location) return fail(status_text(code));
      if (hop + 1 > kMaxRedirects) return fail(fmt::format("more than {} redirects", kMaxRedirects));
      auto next = redirect_target(current, *location);
      if (!next) return fail(next.error());
      current = std::move(*next);
      continue;
    }
    if (code < 200 || code > 299) return fail(status_text(code));
    return std::move(response->body);
  }
}

std::expected<std::string, BlueprintError> fetch_blocking(const DownloadRequest& request) {
  return fetch_url(request);
}

std::expected<std::string, BlueprintError> run_download_worker(std::string_view url,
                                                               std::chrono::milliseconds limit) {
  DownloadRequest request{std::string(url), limit, local_gateway::is_loopback_url(url)};
  std::optional<std::expected<std::string, BlueprintError>> result;
  try {
    std::thread worker([&] {
      try {
        result.emplace(fetch_blocking(request));
      } catch (...) {
        result.emplace(
            std::unexpected(BlueprintError::asset_download(request.url, "download worker thread panicked")));
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return std::unexpected(BlueprintError::asset_download(
        request.url, fmt::format("could not start the download worker: {}", e.what())));
  }
  return std::move(*result);
}

std::string sha256_hex(std::string_view bytes) { return digest::sha256_hex(bytes); }

}  // namespace tv4::blueprint
