#include "config_editor/json_patch.hpp"
#include "text/text.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "config_editor/atomic_write.hpp"
#include "config_editor/patch_path.hpp"
#include "config_editor/read_text.hpp"
#include "json/tape.hpp"

namespace tv4::config_editor {

namespace {

using tv4::json::Tape;
using tv4::json::TapeNode;

constexpr tv4::json::ParseOptions kJsoncObject{.dialect = tv4::json::Dialect::Jsonc, .require_object = true};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_white(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::size_t line_start(std::string_view text, std::size_t pos) {
  const std::size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// The spaces and tabs that begin the line holding `pos`.
std::string_view indentation(std::string_view text, std::size_t pos) {
  const std::size_t start = line_start(text, pos);
  std::size_t end = start;
  while (end < text.size() && is_blank(text[end])) ++end;
  return text.substr(start, end - start);
}

// Only spaces and tabs between the start of pos's line and pos.
bool first_on_line(std::string_view text, std::size_t pos) {
  for (std::size_t i = line_start(text, pos); i < pos; ++i) {
    if (!is_blank(text[i])) return false;
  }
  return true;
}

// Past the spaces, tabs and line break at `pos`, when only spaces and tabs
// stand before that line break; else `pos`.
std::size_t past_line_end(std::string_view text, std::size_t pos) {
  std::size_t j = pos;
  while (j < text.size() && is_blank(text[j])) ++j;
  if (j < text.size() && text[j] == '\n') return j + 1;
  if (j + 1 < text.size() && text[j] == '\r' && text[j + 1] == '\n') return j + 2;
  return pos;
}

// Throws nlohmann::json::type_error for a string that is not UTF-8.
std::string dump(const nlohmann::json& v, int indent) { return v.dump(indent); }

// The value as two-space JSON, every line after the first prefixed by `indent`.
std::string render(const nlohmann::json& value, std::string_view indent) {
  const std::string s = dump(value, 2);
  if (indent.empty() || s.find('\n') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16 * indent.size());
  for (char c : s) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

std::string property(const std::string& name, const nlohmann::json& value, std::string_view indent) {
  std::string out(indent);
  out += dump(nlohmann::json(name), -1);
  out += ": ";
  out += render(value, indent);
  return out;
}

// The value wrapped in one single-key object per segment, innermost last.
nlohmann::json wrap(const nlohmann::json& value, std::span<const std::string> segments) {
  nlohmann::json out = value;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    nlohmann::json outer = nlohmann::json::object();
    outer[*it] = std::move(out);
    out = std::move(outer);
  }
  return out;
}

std::string splice(std::string_view text, std::size_t from, std::size_t to, std::string_view with) {
  std::string out;
  out.reserve(text.size() - (to - from) + with.size());
  out.append(text.substr(0, from));
  out.append(with);
  out.append(text.substr(to));
  return out;
}

std::vector<std::size_t> children(const Tape& tape, std::size_t object) {
  std::vector<std::size_t> out;
  out.reserve(tape[object].count);
  for (std::size_t c = tape.first_child(object); c < tape[object].next; c = tape.next_sibling(c))
    out.push_back(c);
  return out;
}

std::string insert_property(const Tape& tape, std::size_t object, const std::string& name,
                            const nlohmann::json& value) {
  const std::string_view text = tape.text();
  const TapeNode& obj = tape[object];
  const std::size_t close = obj.end - 1;
  const std::string_view object_indent = indentation(text, obj.begin);

  if (obj.count == 0) {
    const std::string child_indent = std::string(object_indent) + "  ";
    const std::string prop = property(name, value, child_indent);
    if (is_white(text.substr(obj.begin + 1, close - obj.begin - 1))) {
      return splice(text, obj.begin, obj.end, "{\n" + prop + "\n" + std::string(object_indent) + "}");
    }
    // Comments inside the braces stay.
    std::string out(text.substr(0, close));
    if (!out.ends_with('\n')) out += '\n';
    out += prop;
    out += '\n';
    out += object_indent;
    out.append(text.substr(close));
    return out;
  }

  std::size_t last = tape.first_child(object);
  while (tape.next_sibling(last) < obj.next) last = tape.next_sibling(last);
  const TapeNode& prev = tape[last];
  std::string child_indent(indentation(text, prev.name_begin));
  if (child_indent.empty() &&
      text.substr(obj.begin, prev.name_begin - obj.begin).find('\n') == std::string::npos) {
    child_indent = std::string(object_indent) + "  ";
  }
  const bool has_comma = tv4::json::find_comma(text, prev.end, close).has_value();
  const bool at_line_start = first_on_line(text, close);
  const std::size_t point = at_line_start ? line_start(text, close) : close;
  const std::string prop = property(name, value, child_indent);

  std::string out;
  out.reserve(text.size() + prop.size() + child_indent.size() + 8);
  if (has_comma) {
    out.append(text.substr(0, point));
  } else {
    out.append(text.substr(0, prev.end));
    out += ',';
    out.append(text.substr(prev.end, point - prev.end));
  }
  if (at_line_start) {
    out += prop;
    out += '\n';
    out.append(text.substr(point));
  } else {
    if (!out.ends_with('\n')) out += '\n';
    out += prop;
    out += '\n';
    out += object_indent;
    out.append(text.substr(point));
  }
  return out;
}

std::string remove_property(const Tape& tape, std::size_t object, std::size_t member) {
  const std::string_view text = tape.text();
  const std::vector<std::size_t> kids = children(tape, object);
  std::size_t k = 0;
  while (kids[k] != member) ++k;
  const TapeNode& m = tape[member];
  const std::size_t start = first_on_line(text, m.name_begin) ? line_start(text, m.name_begin) : m.name_begin;
  const std::size_t next_start = k + 1 < kids.size() ? tape[kids[k + 1]].name_begin : tape[object].end - 1;

  if (auto comma = tv4::json::find_comma(text, m.end, next_start)) {
    return splice(text, start, past_line_end(text, *comma + 1), "");
  }
  if (k > 0) {
    const TapeNode& prev = tape[kids[k - 1]];
    const auto prev_comma = tv4::json::find_comma(text, prev.end, m.name_begin);
    const std::size_t end = past_line_end(text, m.end);
    std::string out;
    out.reserve(text.size());
    if (prev_comma) {
      out.append(text.substr(0, *prev_comma));
      out.append(text.substr(*prev_comma + 1, start - *prev_comma - 1));
    } else {
      out.append(text.substr(0, start));
    }
    out.append(text.substr(end));
    return out;
  }
  std::size_t end = m.end;
  if (text.substr(end, 2) == "\r\n") {
    end += 2;
  } else if (text.substr(end, 1) == "\n") {
    end += 1;
  }
  return splice(text, start, end, "");
}

// One entry against the current text; nullopt when it changes nothing.
std::expected<std::optional<std::string>, ConfigEditorError> apply_entry(std::string_view text,
                                                                         const PatchEntry& entry) {
  auto segments = parse_patch_path(entry.path);
  if (!segments) return std::unexpected(segments.error());
  auto tape = tv4::json::parse_tape(text, kJsoncObject);
  if (!tape) return std::unexpected(ConfigEditorError::jsonc_parse(tape.error().message()));
  const auto& segs = *segments;

  std::size_t object = Tape::root();
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const TapeNode& obj = (*tape)[object];
    std::size_t found = obj.next;
    for (std::size_t c = tape->first_child(object); c < obj.next; c = tape->next_sibling(c)) {
      if (tape->name_equals(c, segs[i])) {
        found = c;
        break;
      }
    }
    const bool last = i + 1 == segs.size();
    if (found == obj.next) {
      if (entry.is_removal()) return std::nullopt;
      const auto rest = std::span(segs).subspan(i + 1);
      return insert_property(*tape, object, segs[i], last ? *entry.value : wrap(*entry.value, rest));
    }
    const TapeNode& member = (*tape)[found];
    if (!last && member.kind == tv4::json::Kind::Object) {
      object = found;
      continue;
    }
    if (last && entry.is_removal()) return remove_property(*tape, object, found);
    if (entry.is_removal()) return std::nullopt;  // the path runs through a non-object
    const nlohmann::json value = last ? *entry.value : wrap(*entry.value, std::span(segs).subspan(i + 1));
    return splice(text, member.begin, member.end, render(value, indentation(text, member.name_begin)));
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, ConfigEditorError> patch_json_text(std::string_view text,
                                                              std::span<const PatchEntry> entries) {
  std::string working = text::is_blank(text) ? std::string("{}\n") : std::string(text);
  for (const PatchEntry& entry : entries) {
    std::expected<std::optional<std::string>, ConfigEditorError> next;
    try {
      next = apply_entry(working, entry);
    } catch (const nlohmann::json::type_error&) {
      // Written as is it would corrupt the file; replaced, it would change
      // the value behind the caller's back.
      return std::unexpected(
          ConfigEditorError::json("patch for '" + entry.path + "' holds text that is not UTF-8"));
    }
    if (!next) return std::unexpected(next.error());
    if (*next) working = std::move(**next);
  }
  if (auto check = tv4::json::parse_tape(working, kJsoncObject); !check) {
    return std::unexpected(ConfigEditorError::jsonc_parse(check.error().message()));
  }
  return working;
}

std::expected<void, ConfigEditorError> patch_json(const std::filesystem::path& path,
                                                  std::span<const PatchEntry> entries) {
  auto old = read_utf8_file(path);
  if (!old) return std::unexpected(old.error());
  std::string_view text = *old ? std::string_view(**old) : std::string_view();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto patched = patch_json_text(text, entries);
  if (!patched) return std::unexpected(patched.error());
  return save_text(path, *patched);
}

}  // namespace tv4::config_editor
