#include "server/update_check.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "http_client/client.hpp"
#include "server/replies.hpp"
#include "text/text.hpp"

namespace tv4::server {

namespace {

std::string_view without_leading_v(std::string_view s) {
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return s;
}

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

std::string default_download_url() {
  return std::string(kVendorWebOrigin) + "/download/" + std::string(kUpdateChannel);
}
std::string install_command() {
  return "curl -fsSL " + std::string(kVendorWebOrigin) + "/" + std::string(kUpdateChannel) + " | sh";
}
std::string latest_release_page() { return std::string(kVendorRepository) + "/releases/latest"; }
std::string release_page(std::string_view version) {
  return std::string(kVendorRepository) + "/releases/tag/v" + std::string(version);
}

bool trusted_download(std::string_view url, std::string_view download_root) {
  const std::string_view t = text::trim(url);
  for (const std::string& prefix :
       {std::string(download_root) + "/", std::string(kVendorWebOrigin) + "/", std::string(kVendorCodeOrg)}) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

http::Response reply(bool ok, std::string latest, bool available, std::string download,
                     std::optional<std::string> sha256, std::string notes, std::optional<std::string> error) {
  nlohmann::ordered_json body;
  body["ok"] = ok;
  body["current_version"] = std::string(app::version());
  body["latest_version"] = std::move(latest);
  body["update_available"] = available;
  body["platform"] = std::string(kUpdatePlatform);
  body["download_url"] = std::move(download);
  body["install_cmd"] = install_command();
  body["sha256"] = sha256 ? nlohmann::ordered_json(*sha256) : nlohmann::ordered_json(nullptr);
  body["release_notes_url"] = std::move(notes);
  body["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return json_reply_body(body);
}

http::Response failure(std::string error) {
  const std::string own(app::version());
  return reply(false, own, false, default_download_url(), std::nullopt, latest_release_page(),
               std::move(error));
}

http::Response from_manifest(const nlohmann::json& manifest, std::string_view download_root) {
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!manifest.is_object()) return nullptr;
    auto it = manifest.find(key);
    return it == manifest.end() ? nullptr : &*it;
  };
  std::string latest(app::version());
  if (const auto* v = member("version"); v && v->is_string())
    latest = std::string(without_leading_v(text::trim(v->get_ref<const std::string&>())));

  const auto own = parse_version_triple(app::version());
  const auto theirs = parse_version_triple(latest);
  const bool available = own && theirs && *theirs > *own;

  std::string download = default_download_url();
  if (const auto* d = member("download_url")) {
    if (d->is_string()) download = d->get<std::string>();
  } else if (const auto* u = member("url"); u && u->is_string()) {
    download = u->get<std::string>();
  }
  if (!trusted_download(download, download_root)) download = default_download_url();

  std::optional<std::string> sha256;
  if (const auto* s = member("sha256"); s && s->is_string()) {
    const std::string_view t = text::trim(s->get_ref<const std::string&>());
    if (!t.empty()) sha256 = std::string(t);
  }
  std::string notes = release_page(latest);
  return reply(true, std::move(latest), available, std::move(download), std::move(sha256), std::move(notes),
               std::nullopt);
}

}  // namespace

std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text) {
  std::string_view s = without_leading_v(text::trim(text));
  if (const auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
  std::array<std::uint64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    auto n = parse_part(s.substr(0, dot));
    if (!n) return std::nullopt;
    out[i] = *n;
    if (dot == std::string_view::npos) break;  // missing parts count as 0
    s.remove_prefix(dot + 1);
  }
  return out;
}

http::Task<http::Response> check_update() {
  const std::string download_root = endpoints::endpoint_settings().vendor_download_root;
  http_client::ClientOptions options;
  options.total_timeout = std::chrono::seconds(8);
  auto client = http_client::Client::build(options);
  if (!client) co_return failure("http client error: " + client.error().message());

  http_client::Request request;
  request.url = download_root + "/download/" + std::string(kUpdateChannel) + "/manifest.json";
  request.headers.push_back({"User-Agent", "Tolvane-Desktop/" + std::string(app::version())});
  std::optional<std::expected<http_client::Response, http_client::ClientError>> sent;
  // The client's send waits for the answer: it runs on the blocking pool, never on an I/O thread.
  co_await http::run_blocking([&] { sent = client->send(std::move(request)); });
  if (!*sent) co_return failure("network error: " + sent->error().message());
  const http_client::Response& res = **sent;
  if (res.status < 200 || res.status > 299) co_return failure("manifest HTTP " + std::to_string(res.status));
  const nlohmann::json manifest = nlohmann::json::parse(res.body, nullptr, false);
  if (manifest.is_discarded()) co_return failure("invalid manifest json");
  co_return from_manifest(manifest, download_root);
}

}  // namespace tv4::server
