#include "blueprint/download.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "local_gateway/loopback_url.hpp"

namespace tv4::blueprint {

namespace {

std::string_view reason_phrase(long code) {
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

std::string status_text(long code) {
  const auto phrase = reason_phrase(code);
  return phrase.empty() ? fmt::format("HTTP {}", code) : fmt::format("HTTP {} {}", code, phrase);
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// curl skips upper-case HTTP_PROXY for http URLs and reads the variables at
// transfer time; resolving them here keeps the choice explicit.
std::optional<std::string> proxy_for(std::string_view url) {
  const bool https = url.size() >= 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
  const char* const order_https[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  const char* const order_http[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : https ? order_https : order_http) {
    if (auto v = env_value(name)) return v;
  }
  return std::nullopt;
}

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  long refused_status = 0;  // a non-2xx status seen when the body started
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long code = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    t->refused_status = code;
    return 0;  // do not read the body of a failed answer
  }
  t->body.append(data, size * count);
  return size * count;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

std::expected<std::string, BlueprintError> fetch_url(const DownloadRequest& request) {
  const std::string& url = request.url;
  auto fail = [&](std::string reason) {
    return std::unexpected(BlueprintError::asset_download(url, std::move(reason)));
  };

  global_init_once();
  CurlPtr curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail("could not create an HTTP client");

  Transfer t;
  t.handle = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  const bool https =
      url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "HTTPS://") == 0);
  const long limit_ms = static_cast<long>(request.limit.count());

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A download that started on https never continues over plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms > 0 ? limit_ms : 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  std::optional<std::string> proxy = request.no_proxy ? std::nullopt : proxy_for(url);
  std::optional<std::string> no_proxy_list = env_value("no_proxy");
  if (!no_proxy_list) no_proxy_list = env_value("NO_PROXY");
  if (proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    if (no_proxy_list) curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_list->c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }

  const CURLcode rc = curl_easy_perform(h);
  if (t.refused_status != 0) return fail(status_text(t.refused_status));
  if (rc != CURLE_OK)
    return fail(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return fail(status_text(code));
  return std::move(t.body);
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

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace tv4::blueprint
