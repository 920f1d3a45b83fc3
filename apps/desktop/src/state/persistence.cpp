#include "state/persistence.hpp"
#include "fsio/fs.hpp"
#include "text/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "app/log.hpp"
#include "config_editor/atomic_write.hpp"
#include "json/reader.hpp"
#include "state/data_dir.hpp"
#include "state/seed.hpp"
#include "text/utf8.hpp"
#include "vault/vault.hpp"

namespace tv4::state {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTranslocationMarker = "/AppTranslocation/";
constexpr const char* kRelayKeySlot = "paid_api_key";

// State files rejected at load, to be copied aside once before the first
// save replaces them.
std::mutex g_rejected_mutex;
std::set<fs::path> g_rejected;

std::optional<std::string> read_bytes(const fs::path& path) {
  auto bytes = fsio::read_all(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<void, fsio::IoError> keep_rejected_copy(const fs::path& path) {
  std::lock_guard lock(g_rejected_mutex);
  auto it = g_rejected.find(path);
  if (it == g_rejected.end()) return {};
  if (auto old = read_bytes(path)) {
    fs::path copy = path;
    copy += ".rejected";
    auto r = config_editor::replace_file_atomic(copy, *old);
    if (!r) {
      if (const auto& io = r.error().io_error()) return std::unexpected(*io);
      return std::unexpected(fsio::IoError::custom(fsio::IoError::Kind::Other, r.error().message()));
    }
  }
  g_rejected.erase(it);
  return {};
}

std::expected<void, fsio::IoError> write_atomically(const fs::path& path, std::string_view text) {
  return fsio::replace_via_temp(path, text, state_file_dir(path));
}

}  // namespace

std::string temp_file_prefix(const fs::path& path) {
  const std::string name =
      path.has_filename() ? text::decode_utf8_lossy(path.filename().native()) : "desktop_state.json";
  return "." + name + ".";
}

fs::path state_file_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::size_t count_translocation_paths(nlohmann::json& value) {
  std::size_t count = 0;
  if (value.is_string()) {
    if (config_editor::is_app_translocation_path(value.get_ref<const std::string&>())) {
      value = "";
      ++count;
    }
  } else if (value.is_object() || value.is_array()) {
    for (auto& child : value) count += count_translocation_paths(child);
  }
  return count;
}

std::expected<void, fsio::IoError> save_desktop_state(const DesktopState& state, const fs::path& path) {
  if (fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
      return std::unexpected(fsio::IoError::from_errno(ec.value(), "failed to create " + parent.string()));
  }
  const fs::path vault_dir = vault_dir_for(path);

  DesktopState file_form = state.clone();
  const std::string key(text::trim(state.full_api_key.value_or("")));
  if (!key.empty()) {
    if (auto r = vault::store_secret(vault_dir, kRelayKeySlot, key)) {
      file_form.full_api_key.reset();
    } else {
      app::log_warning("warning: failed to persist paid_api_key in credential vault (" + r.error() +
                       "); preserving key in desktop_state.json");
    }
  } else {
    vault::delete_secret(vault_dir, kRelayKeySlot);
    file_form.full_api_key.reset();
  }

  std::string text;
  try {
    text = file_form.serialize_pretty();
    if (text.find(kTranslocationMarker) != std::string::npos) {
      nlohmann::json value = file_form.to_value();
      const std::size_t dropped = count_translocation_paths(value);
      app::log_warning("dropped " + std::to_string(dropped) +
                       " App Translocation path(s) from the saved state");
      text = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fsio::IoError::custom(fsio::IoError::Kind::InvalidData, e.what()));
  }

  if (text.find(kTranslocationMarker) != std::string::npos) {
    auto old = read_bytes(path);
    if (!old || old->find(kTranslocationMarker) == std::string::npos) {
      return std::unexpected(fsio::IoError::custom(
          fsio::IoError::Kind::InvalidData, "refusing to save a temporary macOS App Translocation path"));
    }
  }

  if (auto r = keep_rejected_copy(path); !r) return r;
  return write_atomically(path, text);
}

void save_desktop_state_logged(const DesktopState& state, const fs::path& path) {
  if (auto r = save_desktop_state(state, path); !r) {
    app::log_warning("warning: failed to save " + path.string() + ": " + r.error().message());
  }
}

void remove_stale_temp_files(const fs::path& path) {
  const fs::path dir = state_file_dir(path);
  const std::string prefix = temp_file_prefix(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(d)) {
    const std::string name = text::decode_utf8_lossy(e->d_name);
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const fs::path entry = dir / e->d_name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) continue;
    if (now - mtime >= std::chrono::seconds(60)) ::unlink(entry.c_str());
  }
  ::closedir(d);
}

ReadState read_desktop_state(const fs::path& path) {
  ReadState out;
  struct stat st {};
  out.existed = ::stat(path.c_str(), &st) == 0;
  remove_stale_temp_files(path);
  const fs::path vault_dir = vault_dir_for(path);

  if (auto text = read_bytes(path); text && text::is_valid_utf8(*text)) {
    out.state = DesktopState::deserialize(*text);
    if (out.state) {
      auto root = json::parse_strict(*text);
      out.has_first_run_key = root && root->is_object() && root->find("first_run_done") != nullptr;
    }
  }
  if (!out.state) {
    if (out.existed) {
      std::lock_guard lock(g_rejected_mutex);
      g_rejected.insert(path);
    }
    return out;
  }
  DesktopState& s = *out.state;
  if (drop_seed_samples(s)) save_desktop_state_logged(s, path);

  // The relay key: out of the file into the vault, or back from the vault.
  const std::string key(text::trim(s.full_api_key.value_or("")));
  if (!key.empty()) {
    auto stored = vault::store_secret(vault_dir, kRelayKeySlot, key);
    s.full_api_key = key;
    if (stored) {
      save_desktop_state_logged(s, path);
    } else {
      app::log_warning("warning: failed to migrate full_api_key into credential vault (" + stored.error() +
                       "); keeping desktop_state.json un-scrubbed");
    }
  } else {
    s.full_api_key = vault::load_secret(vault_dir, kRelayKeySlot);
  }
  return out;
}

}  // namespace tv4::state
