#pragma once
// Which applications are installed: application bundles in the Applications
// folders and, on Linux, the desktop entries of the system and of the user.
// Everything is read as text with fixed caps; nothing is parsed in general,
// written, started or fetched.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepare/prepare.hpp"

namespace tv4::agent::tools::apps {

inline constexpr std::size_t kEntriesPerFolder = 2000;
inline constexpr std::size_t kInfoBytes = 262'144;
inline constexpr std::size_t kFieldChars = 200;
inline constexpr std::size_t kFilterChars = 64;
inline constexpr std::size_t kMaxApps = 300;

struct InstalledApp {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> install_location;
  std::optional<std::string> publisher;
  // Internal: the bundle folder, a candidate program folder of the turn.
  std::optional<std::filesystem::path> bundle_path;
  std::string source;
};

// Keys sorted; bundle_path is never written.
nlohmann::json to_json(const InstalledApp& app);

// Trimmed of Unicode white space and cut to 200 characters; blank gives none.
std::optional<std::string> clean_text(std::string_view text);

// The string value of `key` in an XML property list, character references
// resolved, untrimmed. None for a binary list, a missing key or a value that
// is not a string.
std::optional<std::string> read_bundle_info(std::string_view bytes, std::string_view key);

// The value of `key` in the [Desktop Entry] group, escapes resolved,
// untrimmed; the first occurrence counts. Localised keys (Name[de]) are other
// keys.
std::optional<std::string> read_desktop_entry(std::string_view bytes, std::string_view key);

// The program an Exec value starts, as written (quotes and escapes removed).
std::optional<std::string> exec_program(std::string_view exec);

std::vector<InstalledApp> scan_app_bundles(const std::filesystem::path& folder);
// Bare program names are looked up on `path_text` (a PATH value).
std::vector<InstalledApp> scan_desktop_entries(const std::filesystem::path& folder,
                                               std::string_view path_text);

// "/Applications" and <home>/Applications, then /usr/share/applications and
// <home>/.local/share/applications, in that order. Never fails.
std::vector<InstalledApp> list_installed_apps(std::string_view home, std::string_view path_text = {});

}  // namespace tv4::agent::tools::apps

namespace tv4::agent::tools {

// The tool after its scan: filter, detected tools, sorting, duplicates and the cap.
nlohmann::json installed_apps_result(std::vector<agent::tools::apps::InstalledApp> scanned,
                                     const nlohmann::json& input,
                                     const std::map<std::string, state::DetectedHostTool>* detected);
nlohmann::json list_installed_apps(const nlohmann::json& input, const prepare::ReadCallContext& context);

}  // namespace tv4::agent::tools
