/*
 * Derives the folders of the sandbox tree from a root passed in by the caller, and separately
 * fills placeholders in text with a single left-to-right scan. The specific runtime folders and
 * runtime_dir all build on runtimes_dir, so moving that one moves them together.
 */
#include "paths/paths.hpp"

namespace tv4::paths {

namespace fs = std::filesystem;

fs::path runtimes_dir(const fs::path& root) { return root / "runtimes"; }
fs::path node_runtime_dir(const fs::path& root) { return runtimes_dir(root) / "node"; }
fs::path uv_runtime_dir(const fs::path& root) { return runtimes_dir(root) / "uv"; }
fs::path mingit_runtime_dir(const fs::path& root) { return runtimes_dir(root) / "mingit"; }
fs::path runtime_dir(const fs::path& root, runtime::RuntimeKind kind) {
  return runtimes_dir(root) / std::string(runtime::runtime_kind_name(kind));
}
fs::path shims_dir(const fs::path& root) { return root / "shims"; }
fs::path config_dir(const fs::path& root) { return root / "config"; }
fs::path cache_dir(const fs::path& root) { return root / "cache"; }

// The markers are ASCII and never occur inside a UTF-8 multi-byte sequence, so
// walking bytes gives the same result as walking characters.
std::string expand_placeholders(std::string_view text, const std::map<std::string, std::string>& vars) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos) {
        // On a match i jumps past the closing mark, so the inserted value is not scanned.
        auto it = vars.find(std::string(text.substr(i + 2, close - i - 2)));
        if (it != vars.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    } else if (text[i] == '%') {
      std::size_t close = text.find('%', i + 1);
      // Needs at least one character between the signs, so "%%" is not a placeholder.
      if (close != std::string_view::npos && close > i + 1) {
        auto it = vars.find(std::string(text.substr(i + 1, close - i - 1)));
        if (it != vars.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    // After a failed match just one byte is copied, so a closing "%" can still open the next name:
    // with only B known, "%A%B%" becomes "%A" followed by B's value.
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace tv4::paths
