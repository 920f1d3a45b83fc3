/*
 * Splits a dotted key path into segments in one pass, with quotes protecting dots: a."b.c".d gives
 * a, b.c and d. Only the ends of the whole path are trimmed, so spaces around inner dots stay in
 * the segments.
 */
#include "config_editor/patch_entry.hpp"

namespace tv4::config_editor {

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::expected<std::vector<std::string>, ConfigEditorError> parse_dotted_path(std::string_view path) {
  auto invalid = [&] { return std::unexpected(ConfigEditorError::invalid_patch_path(std::string(path))); };
  std::string_view p = trim(path);
  if (p.empty()) return invalid();
  std::vector<std::string> segments;
  std::string current;
  char quote = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (quote != 0) {
      // A backslash escapes the next character inside quotes only; elsewhere it is plain text.
      if (c == '\\' && i + 1 < p.size()) {
        current += p[++i];
      } else if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '.') {
      // An empty segment is refused even when quoted, so both a..b and a."".b fail.
      if (current.empty()) return invalid();
      segments.push_back(std::move(current));
      current.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      current += c;
    }
  }
  if (quote != 0 || current.empty()) return invalid();
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace tv4::config_editor
