#include "blueprints/availability.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "text/text.hpp"

namespace tv4::blueprints {

namespace {

bool lists(const std::vector<std::string>& systems, std::string_view os) {
  return std::ranges::find(systems, os) != systems.end();
}

std::string systems_text(const std::vector<std::string>& systems) {
  std::vector<std::string> names;
  for (const auto& s : systems) names.push_back(os_display_name(s));
  if (names.empty()) return "no system";
  if (names.size() == 1) return names.front();
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

const Blueprint* find_app(const VerifiedManifest& catalogue, const std::string& id) {
  const auto it = catalogue.apps.find(id);
  return it == catalogue.apps.end() ? nullptr : &it->second;
}

}  // namespace

std::string os_display_name(std::string_view os) {
  if (os == "linux") return "Linux";
  if (os == "macos") return "macOS";
  if (os == "windows") return "Windows";
  return std::string(os);
}

std::string english_title(const Blueprint& entry) {
  if (entry.title.is_object()) {
    const auto en = entry.title.find("en");
    if (en != entry.title.end() && en->is_string() && !text::is_blank(en->get<std::string>()))
      return en->get<std::string>();
  }
  if (entry.title.is_string() && !text::is_blank(entry.title.get<std::string>()))
    return entry.title.get<std::string>();
  return entry.id;
}

std::optional<Unavailable> unavailable_on(const VerifiedManifest& catalogue, const Blueprint& entry,
                                          platform::Os os) {
  const std::string_view name = platform::os_name(os);
  const std::string here = os_display_name(name);
  if (!lists(entry.supported_os, name)) {
    return Unavailable{entry.supported_os, std::nullopt,
                       fmt::format("{} is not available on {}: it is made for {} only", english_title(entry),
                                   here, systems_text(entry.supported_os))};
  }
  if (entry.kind != "preset") return std::nullopt;
  for (const auto& dep : entry.depends_on) {
    const Blueprint* app = find_app(catalogue, dep);
    if (app == nullptr || lists(app->supported_os, name)) continue;
    return Unavailable{
        entry.supported_os, dep,
        fmt::format("{} is not available on {}: it configures {}, which is made for {} only",
                    english_title(entry), here, english_title(*app), systems_text(app->supported_os))};
  }
  return std::nullopt;
}

std::optional<std::string> windows_only_installer(const blueprint::BlueprintActionKind& action) {
  const auto* d = std::get_if<blueprint::DownloadAsset>(&action.action);
  if (d == nullptr) return std::nullopt;
  auto given = [](const std::optional<std::string>& v) { return v && !text::is_blank(*v); };
  if (given(d->winget_id)) return fmt::format("winget package {}", text::trim(*d->winget_id));
  if (given(d->msstore_id)) return fmt::format("Microsoft Store package {}", text::trim(*d->msstore_id));
  if (given(d->vscode_extension_id)) return std::nullopt;
  const std::string dest = text::ascii_lower(d->dest);
  if (dest.ends_with(".exe") || dest.ends_with(".msi")) {
    const std::size_t slash = d->dest.find_last_of("/\\");
    return fmt::format("Windows installer {}",
                       slash == std::string::npos ? d->dest : d->dest.substr(slash + 1));
  }
  return std::nullopt;
}

}  // namespace tv4::blueprints
