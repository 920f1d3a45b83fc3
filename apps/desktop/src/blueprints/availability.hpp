#pragma once

// Which catalogue entries this system can use, and which installer steps only
// Windows can run. The catalogue's supported_os is the one statement of
// where a tool exists; the pipelines, the routes and the Apps screen all ask here.

#include <optional>
#include <string>
#include <vector>

#include "blueprint/actions.hpp"
#include "blueprints/manifest.hpp"
#include "platform/locations.hpp"

namespace tv4::blueprints {

struct Unavailable {
  std::vector<std::string> supported_os;  // the entry's own list
  // For a preset: the app it configures that is missing on this system.
  std::optional<std::string> needs_app;
  std::string reason;  // one English sentence
};

// None when the entry runs here. A preset is unavailable when its own list
// lacks the system or when an app it depends on is.
std::optional<Unavailable> unavailable_on(const VerifiedManifest& catalogue, const Blueprint& entry,
                                          platform::Os os = platform::current_os());

// "Linux", "macOS", "Windows".
std::string os_display_name(std::string_view os);
// The entry's English title, else its id.
std::string english_title(const Blueprint& entry);

// What a step installs when only Windows can run it (a winget or Store
// package, a downloaded .exe installer): "winget package Vendor.Tool". None
// for every other action.
std::optional<std::string> windows_only_installer(const blueprint::BlueprintActionKind& action);

}  // namespace tv4::blueprints
