#include "config_editor/patch_path.hpp"
#include "text/text.hpp"

namespace tv4::config_editor {

namespace {

std::unexpected<ConfigEditorError> invalid(std::string_view path) {
  return std::unexpected(ConfigEditorError::invalid_patch_path(std::string(path)));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

std::expected<std::vector<std::string>, ConfigEditorError> parse_dotted_path(std::string_view path) {
  const std::string_view p = text::trim(path);
  if (p.empty()) return invalid(path);
  std::vector<std::string> segments;
  std::string current;
  char quote = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (quote) {
      if (c == '\\' && i + 1 < p.size()) {
        current += p[++i];
      } else if (c == '\\') {
        return invalid(path);  // the escape runs off the end: the quote never closes
      } else if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '.') {
      if (current.empty()) return invalid(path);
      segments.push_back(std::move(current));
      current.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      current += c;
    }
  }
  if (quote || current.empty()) return invalid(path);
  segments.push_back(std::move(current));
  return segments;
}

std::expected<std::vector<std::string>, ConfigEditorError> parse_patch_path(std::string_view path) {
  const std::string_view p = text::trim(path);
  if (!p.starts_with('/')) return parse_dotted_path(path);
  std::vector<std::string> segments;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    std::string segment(
        p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (segment.empty()) return invalid(path);  // "/", "//", a trailing "/"
    replace_all(segment, "~1", "/");
    replace_all(segment, "~0", "~");
    segments.push_back(std::move(segment));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

}  // namespace tv4::config_editor
