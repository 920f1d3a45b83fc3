#include "config_editor/patch_toml.hpp"
#include "text/text.hpp"

#include <cstdint>
#include <limits>

#include "config_editor/atomic_write.hpp"
#include "config_editor/config_text.hpp"
#include "config_editor/patch_path.hpp"

namespace tv4::config_editor {

toml::Value json_to_toml_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return toml::make_string("");
    case T::boolean: return toml::make_boolean(value.get<bool>());
    case T::number_integer: return toml::make_integer(value.get<std::int64_t>());
    case T::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return toml::make_integer(static_cast<long long>(u));
      return toml::make_float(static_cast<double>(u));
    }
    case T::number_float: return toml::make_float(value.get<double>());
    case T::string: return toml::make_string(value.get_ref<const std::string&>());
    case T::array: {
      std::vector<toml::Value> items;
      items.reserve(value.size());
      for (const auto& e : value) items.push_back(json_to_toml_value(e));
      return toml::make_array(std::move(items));
    }
    case T::object: {
      std::vector<std::pair<std::string, toml::Value>> members;
      for (const auto& [k, v] : value.items()) members.emplace_back(k, json_to_toml_value(v));
      return toml::make_inline_table(std::move(members));
    }
    default: return toml::make_string("");
  }
}

namespace {

void apply_entry(toml::Document& doc, const std::vector<std::string>& segs, const PatchEntry& entry) {
  toml::TableRef t = doc.root();
  const std::string& last = segs.back();
  if (entry.is_removal()) {
    for (std::size_t k = 0; k + 1 < segs.size(); ++k)
      if (!doc.descend(t, segs[k])) return;
    doc.remove(t, last);
    return;
  }
  for (std::size_t k = 0; k + 1 < segs.size(); ++k) doc.descend_or_create(t, segs[k]);
  const nlohmann::json& value = *entry.value;
  if (!value.is_object()) {
    doc.set_value(t, last, json_to_toml_value(value));
    return;
  }
  auto kind = doc.kind(t, last);
  if (kind == toml::ItemKind::Table || kind == toml::ItemKind::InlineTable) {
    // An existing table takes the members one by one and keeps the rest.
    toml::TableRef sub = t;
    doc.descend(sub, last);
    for (const auto& [k, v] : value.items()) doc.set_value(sub, k, json_to_toml_value(v));
    return;
  }
  std::vector<std::pair<std::string, toml::Value>> members;
  for (const auto& [k, v] : value.items()) members.emplace_back(k, json_to_toml_value(v));
  doc.set_new_table(t, last, std::move(members));
}

}  // namespace

std::expected<std::string, ConfigEditorError> patch_toml_text(std::string_view text,
                                                              const std::vector<PatchEntry>& entries) {
  toml::Document doc;
  if (!text::is_blank(text)) {
    auto parsed = toml::Document::parse(text);
    if (!parsed) return std::unexpected(ConfigEditorError::toml_parse(parsed.error().message()));
    doc = std::move(*parsed);
  }
  for (const auto& entry : entries) {
    auto segs = parse_dotted_path(entry.path);
    if (!segs) return std::unexpected(segs.error());
    apply_entry(doc, *segs, entry);
  }
  std::string out = doc.print();
  // The edits only ever produce valid TOML; checking costs one parse and
  // keeps a broken file from ever being written.
  if (auto check = toml::Document::parse(out); !check)
    return std::unexpected(ConfigEditorError::toml_parse(check.error().message()));
  return out;
}

std::expected<void, ConfigEditorError> patch_toml(const std::filesystem::path& path,
                                                  const std::vector<PatchEntry>& entries) {
  auto text = read_config(path);
  if (!text) return std::unexpected(text.error());
  auto out = patch_toml_text(text->value_or(std::string()), entries);
  if (!out) return std::unexpected(out.error());
  return save_text(path, *out);
}

}  // namespace tv4::config_editor
