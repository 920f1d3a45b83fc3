/*
 * Turns a catalogue patch set into concrete entries and hands them to the merger. prepare_patches
 * works in a fixed order: both forms of the set become one list, then placeholders are expanded,
 * then "cmd /c" launchers are unwrapped, so that the launcher test sees the final text.
 */
#include "blueprint/patches.hpp"

#include "paths/paths.hpp"
#include "text/text.hpp"

namespace tv4::blueprint {

namespace {

using config_editor::PatchEntry;
using nlohmann::json;
using text::ascii_lower;
using text::trim;

// Rebuilds the value recursively; numbers, booleans and null pass unchanged. If two object keys
// expand to the same text, the later one wins.
json expand(const json& v, const std::map<std::string, std::string>& vars) {
  if (v.is_string()) return paths::expand_placeholders(v.get_ref<const std::string&>(), vars);
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(expand(e, vars));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) out[paths::expand_placeholders(k, vars)] = expand(e, vars);
    return out;
  }
  return v;
}

bool is_cmd(const json& v) {
  if (!v.is_string()) return false;
  std::string c = ascii_lower(trim(v.get_ref<const std::string&>()));
  return c == "cmd" || c == "cmd.exe";
}

// ["/c", "<program>", ...rest] (the first compared ignoring case).
bool is_cmd_c_args(const json& args) {
  return args.is_array() && args.size() >= 2 && args[0].is_string() &&
         text::ascii_iequals(args[0].get_ref<const std::string&>(), "/c") && args[1].is_string();
}

json rest_of_args(const json& args) {
  json rest = json::array();
  for (std::size_t k = 2; k < args.size(); ++k) rest.push_back(args[k]);
  return rest;
}

// {"command": "cmd", "args": ["/c", "npx", "-y", "x"]} becomes {"command": "npx", "args": ["-y",
// "x"]}. Objects and arrays are searched at every depth.
void unwrap_cmd(json& v) {
  if (v.is_object()) {
    auto cmd = v.find("command");
    auto args = v.find("args");
    if (cmd != v.end() && args != v.end() && is_cmd(*cmd) && is_cmd_c_args(*args)) {
      // Both parts are copied out first, because they live in the args that are about to be
      // overwritten.
      json program = (*args)[1];
      json rest = rest_of_args(*args);
      *cmd = std::move(program);
      *args = std::move(rest);
    }
    for (auto& [k, e] : v.items()) unwrap_cmd(e);
  } else if (v.is_array()) {
    for (auto& e : v) unwrap_cmd(e);
  }
}

// Does the same when command and args arrive as two entries, such as "servers.x.command" and
// "servers.x.args".
void unwrap_cmd_across_entries(std::vector<PatchEntry>& entries) {
  for (auto& command : entries) {
    if (command.is_removal() || !is_cmd(*command.value)) continue;
    const std::string& p = command.path;
    // 7 is the length of "command". The character before it must be a separator, so "my_command"
    // is left alone, and so is a bare "command", which has none.
    if (!p.ends_with("command") || p.size() == 7) continue;
    char sep = p[p.size() - 8];
    if (sep != '.' && sep != '/') continue;
    std::string args_path = p.substr(0, p.size() - 7) + "args";
    for (auto& args : entries) {
      if (args.path != args_path) continue;
      if (!args.is_removal() && is_cmd_c_args(*args.value)) {
        // The program must be read before the args are cut down, or index 1 would name a different
        // argument.
        command.value = (*args.value)[1];
        args.value = rest_of_args(*args.value);
      }
      break;
    }
  }
}

}  // namespace

std::vector<PatchEntry> prepare_patches(const PatchSet& patches, const ExecContext& ctx) {
  std::vector<PatchEntry> entries;
  if (const auto* obj = std::get_if<PatchSet::Object>(&patches.entries)) {
    for (const auto& [path, value] : *obj) entries.push_back({path, value});
  } else {
    for (const auto& item : std::get<PatchSet::List>(patches.entries)) {
      // In the list form a null value means removal, just like the remove mark.
      if (item.remove || item.value.is_null()) {
        entries.push_back({item.path, std::nullopt});
      } else {
        entries.push_back({item.path, item.value});
      }
    }
  }
  for (auto& e : entries) {
    e.path = paths::expand_placeholders(e.path, ctx.vars);
    if (e.value) e.value = expand(*e.value, ctx.vars);
  }
  if (!ctx.windows_target) {
    for (auto& e : entries)
      if (e.value) unwrap_cmd(*e.value);
    unwrap_cmd_across_entries(entries);
  }
  return entries;
}

patch_merge::ApplyResult apply_patches(const std::filesystem::path& target,
                                       const std::vector<PatchEntry>& entries, const ExecContext& ctx,
                                       patch_merge::FileFormat format, bool overwrite) {
  using patch_merge::ApplyMode;
  const ApplyMode mode =
      overwrite ? ApplyMode::Overwrite : (ctx.keep_existing ? ApplyMode::KeepExisting : ApplyMode::Merge);
  std::string host_list;
  // A blank list is treated like a missing one.
  if (auto it = ctx.vars.find("TV4_HOST_NO_PROXY"); it != ctx.vars.end() && !text::is_blank(it->second))
    host_list = it->second;
  return patch_merge::apply_patches(target, entries, mode, host_list, format);
}

}  // namespace tv4::blueprint
