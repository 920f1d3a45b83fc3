#pragma once

// The "init" frame of every streamed operation: its category, title, the
// places it reads or changes, and the steps later frames refer to.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state/app_state.hpp"
#include "blueprints/manifest.hpp"

namespace tv4::pc_ops {

// The health URL of the vendor's cloud API at its built-in address.
std::string cloud_probe_url();

// What the install announcement shows: the first six target paths of the
// app's file-writing actions, and the catalogue's load error when it failed.
struct InstallTargets {
  std::vector<std::string> files;
  std::optional<std::string> load_error;
};
// The caller holds the core lock.
InstallTargets install_target_files(const app_state::CoreContext& core,
                                    const blueprints::ManifestRef& catalogue, const std::string& app_id);

// The log line after the install announcement, and its level: the signature
// line only when the catalogue did load (and so verify), else its load error.
std::pair<std::string, std::string> manifest_check_line(const std::string& app_id,
                                                        const InstallTargets& targets);

struct AnnouncementInput {
  std::string app_id;                     // install_ai_app
  std::vector<std::string> target_files;  // install_ai_app
  bool relay_text_mode = false;           // heal_network_proxy
};

// The "init" payload; null for an id outside the catalogue.
nlohmann::json announcement(std::string_view op_id, std::string_view lang, const AnnouncementInput& in = {});

}  // namespace tv4::pc_ops
