#pragma once

#include <filesystem>
#include <vector>

#include "blueprint/actions.hpp"
#include "config_editor/patch_entry.hpp"
#include "patch_merge/patch_merge.hpp"

namespace tv4::blueprint {

// The catalogue's patch list as concrete entries in application order:
// placeholders expanded in paths, strings and object keys, and (unless the
// run targets Windows) MCP servers launched through "cmd /c" unwrapped.
std::vector<config_editor::PatchEntry> prepare_patches(const PatchSet& patches, const ExecContext& ctx);

// patch_merge::apply_patches in the run's mode (overwrite, else keep or merge as
// the context says) with the host's no_proxy list from its variables.
patch_merge::ApplyResult apply_patches(const std::filesystem::path& target,
                                       const std::vector<config_editor::PatchEntry>& entries,
                                       const ExecContext& ctx, patch_merge::FileFormat format,
                                       bool overwrite);

}  // namespace tv4::blueprint
