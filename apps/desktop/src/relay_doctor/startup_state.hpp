#pragma once

#include <filesystem>

#include "state/desktop_state.hpp"
#include "state/persistence.hpp"

namespace tv4::relay_doctor {

// The initial record used when no state file can be loaded: default
// endpoints and switches and fresh doctor rows. It claims no install and
// no restore point.
state::DesktopState seed_desktop_state();

// Start-up's load: the file's record as state::read_desktop_state gives it
// (the seed when missing or rejected), BYOK fields brought up to date, first
// run inferred for older files, doctor rows rebuilt.
state::LoadedState load_desktop_state(const std::filesystem::path& path);

}  // namespace tv4::relay_doctor
