/*
 * Works out which configuration writes are still needed by comparing incoming entries with what
 * the target holds now. apply_patches parses the target into one JSON document whatever its
 * format, turns an entry's path into pointer segments to find the current value, then picks a
 * merge rule from the shapes, the key name and the mode. A result equal to the current value is
 * dropped; the rest is returned for writing. The key tests and host merging serve both whole
 * entries and keys inside nested objects, so a change to them acts on both levels.
 */
#include "patch_merge/patch_merge.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config_editor/config_text.hpp"
#include "config_editor/patch_path.hpp"
#include "config_editor/values.hpp"
#include "json/reader.hpp"
#include "text/text.hpp"

namespace tv4::patch_merge {

namespace {

using nlohmann::json;

using text::ascii_lower;
using text::trim;

bool is_blank(std::string_view s) { return trim(s).empty(); }

// Upper-cased with everything but A-Z and 0-9 removed.
std::string reduced(std::string_view key) {
  // Spelling variants collapse so that one suffix test covers them: "base-url", "Base_URL" and
  // "baseUrl" all give "BASEURL".
  std::string out;
  for (char c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// Reverses the decoding in pointer_segments: "a/b~c" becomes "a~1b~0c". Unescaped, a key holding a
// slash would be looked up as two segments.
std::string escape_pointer_segment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Expects a leading "/", hence the start at 1. "/a~1b/c" gives "a/b" and "c"; a trailing slash
// adds an empty last segment, and an empty pointer gives no segments.
std::vector<std::string> pointer_segments(std::string_view pointer) {
  std::vector<std::string> segs;
  std::size_t start = 1;
  while (start <= pointer.size()) {
    std::size_t slash = pointer.find('/', start);
    std::string_view raw =
        pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string seg;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in one pass so that "~01" becomes "~1"; replacing "~0" first and
      // "~1" afterwards would turn it into "/".
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        seg += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        seg += raw[i];
      }
    }
    segs.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segs;
}

// Follows the first count segments, which must not exceed segs.size(); count 0 yields doc itself.
// The result points into doc, so doc must outlive it unchanged.
const json* lookup(const json& doc, const std::vector<std::string>& segs, std::size_t count) {
  const json* cur = &doc;
  for (std::size_t k = 0; k < count; ++k) {
    if (cur->is_object()) {
      auto it = cur->find(segs[k]);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      const std::string& s = segs[k];
      // An array index is plain digits with no leading zero: "0" and "12" pass, "01", "-" and ""
      // do not.
      if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          (s.size() > 1 && s[0] == '0'))
        return nullptr;
      std::size_t idx = 0;
      for (char c : s) {
        // Giving up once idx exceeds the size keeps a long digit string from overflowing: with 3
        // elements, "99999" stops at its second digit.
        if (idx > cur->size()) return nullptr;
        idx = idx * 10 + static_cast<std::size_t>(c - '0');
      }
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

// The pointer form K of an entry's path for look-ups in the existing document.
std::string pointer_form(const std::string& path, FileFormat format) {
  // A Json path without a leading slash stays that way, and apply_patches then treats it as not
  // found without any look-up.
  if (format == FileFormat::Json || path.starts_with("/")) return path;
  // Quoted segments ("a.'b.c'") stay whole; a path the dotted reader refuses
  // falls back to a plain split at the dots.
  std::vector<std::string> segs;
  if (auto parsed = config_editor::parse_dotted_path(path)) {
    segs = std::move(*parsed);
  } else {
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t dot = path.find('.', start);
      std::string seg = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!seg.empty()) segs.push_back(std::move(seg));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  std::string k;
  for (const auto& s : segs) {
    k += '/';
    k += escape_pointer_segment(s);
  }
  return k;
}

// A target that can't be read or parsed becomes JSON null. lookup finds nothing beneath null, so
// the entries then count as new.
json read_existing(const std::filesystem::path& target, FileFormat format) {
  auto text = config_editor::read_config(target);
  if (!text || !*text) return nullptr;
  const std::string& t = **text;
  switch (format) {
    case FileFormat::Json: {
      auto v = tv4::json::parse_jsonc(t);
      if (!v) return nullptr;
      return tv4::json::to_nlohmann(*v);
    }
    case FileFormat::Yaml: return config_editor::parse_yaml_value(t).value_or(nullptr);
    case FileFormat::Toml: return config_editor::parse_toml_value(t).value_or(nullptr);
  }
  return nullptr;
}

bool is_named_list(const json& v) {
  // all_of is true for an empty array, so without the empty test an empty list would count as
  // named and could not replace anything.
  if (!v.is_array() || v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](const json& e) {
    return e.is_object() && e.contains("name") && e["name"].is_string();
  });
}

// Tests the entry's own path, not its pointer form, so a dotted "permissions.allow" follows the
// ordinary rules instead.
bool is_permission_list_path(std::string path) {
  if (!path.starts_with("/")) return false;
  while (path.ends_with("/")) path.pop_back();
  return path.ends_with("/permissions/allow") || path.ends_with("/permissions/deny") ||
         path.ends_with("/permissions/ask");
}

// In KeepExisting mode entries for these keys are withheld even when the file lacks them; the
// other modes treat them like ordinary keys.
constexpr std::string_view kKeepOnlyKeys[] = {"ENABLE_PROMPT_CACHING_1H", "disableLoginPrompt"};

bool is_keep_only_key(std::string_view key) {
  return std::any_of(std::begin(kKeepOnlyKeys), std::end(kKeepOnlyKeys),
                     [&](std::string_view k) { return text::ascii_iequals(trim(key), k); });
}

std::string note_for(const std::string& path) { return fmt::format("{}: not a list, left as it is", path); }

}  // namespace

// The order of the rules matters: named lists, permission lists and no_proxy are tested before the
// mode, so they are combined with the file's value in every mode. Entries are judged against the
// file as first read, not against the results of earlier entries.
ApplyResult apply_patches(const std::filesystem::path& target, const std::vector<PatchEntry>& entries,
                          ApplyMode mode, const std::string& host_list, FileFormat format) {
  using nlohmann::json;
  const json existing = read_existing(target, format);

  ApplyResult out;
  for (const auto& entry : entries) {
    // Removals have no value to merge, so they pass through unchecked and count as patches in
    // summary_line.
    if (entry.is_removal()) {
      out.entries.push_back(entry);
      continue;
    }
    json value = *entry.value;
    const std::string last = last_path_segment(entry.path);
    if (mode == ApplyMode::KeepExisting) {
      if (is_keep_only_key(last)) continue;
      // Items named after a keep-only key are filtered out too. An entry that loses all its items
      // is dropped, while a list that arrived empty goes on.
      if (value.is_array() && !value.empty()) {
        json kept = json::array();
        for (const auto& e : value) {
          bool drop = e.is_object() && e.contains("name") && e["name"].is_string() &&
                      is_keep_only_key(e["name"].get_ref<const std::string&>());
          if (!drop) kept.push_back(e);
        }
        if (kept.empty()) continue;
        value = std::move(kept);
      }
    }
    const std::string k = pointer_form(entry.path, format);
    std::vector<std::string> segs;
    const json* found = nullptr;
    if (k.starts_with("/")) {
      segs = pointer_segments(k);
      found = lookup(existing, segs, segs.size());
      // The file may spell the key differently: with NO_PROXY there and an entry for no_proxy, the
      // hosts come from NO_PROXY but the result goes out under the entry's own path. A leading "/"
      // guarantees at least one segment, so size() - 1 can't wrap.
      if (!found && text::ascii_iequals(last, "no_proxy")) {
        if (const json* parent = lookup(existing, segs, segs.size() - 1); parent && parent->is_object()) {
          for (const auto& [key, v] : parent->items()) {
            if (text::ascii_iequals(key, "no_proxy")) {
              found = &v;
              break;
            }
          }
        }
      }
    }

    json result;
    if (!found) {
      if (mode == ApplyMode::KeepExisting) {
        bool existing_server = false;
        // Keeps new keys out of a server the file already defines. For "/mcpServers/foo/command"
        // the first two segments are looked up, and the entry is skipped if foo exists.
        // "/mcpServers/foo" has too few segments for the loop, so a missing server can still be
        // added whole.
        for (std::size_t m = 0; m + 2 < segs.size(); ++m) {
          if (segs[m] == "mcpServers" || segs[m] == "mcp_servers" || segs[m] == "mcp") {
            existing_server = lookup(existing, segs, m + 2) != nullptr;
            break;
          }
        }
        if (existing_server) continue;
      }
      if (text::ascii_iequals(last, "no_proxy") && value.is_string() && !host_list.empty()) {
        result = merge_host_lists(host_list, value.get_ref<const std::string&>());
      } else {
        result = std::move(value);
      }
    } else if (is_named_list(value)) {
      if (!found->is_array()) {
        out.notes.push_back(note_for(entry.path));
        continue;
      }
      // Starting from the file's list keeps its order and the items the entry does not mention.
      result = *found;
      // Settled once for the whole list: if each item has "value", Overwrite changes just that
      // field of a match and keeps its other fields; otherwise it replaces the whole item.
      bool all_have_value =
          std::all_of(value.begin(), value.end(), [](const json& e) { return e.contains("value"); });
      for (const auto& item : value) {
        const std::string& name = item["name"].get_ref<const std::string&>();
        // Searched afresh for each item, because push_back can reallocate result and leave an
        // older pointer dangling. A repeated name thus also matches the item just appended.
        json* match = nullptr;
        for (auto& have : result) {
          if (have.is_object() && have.contains("name") && have["name"].is_string() &&
              text::ascii_iequals(have["name"].get_ref<const std::string&>(), name)) {
            match = &have;
            break;
          }
        }
        if (!match) {
          result.push_back(item);
        } else if (all_have_value) {
          // Host lists are joined in every mode, KeepExisting included. The name may be a dotted
          // setting such as "http.no_proxy", of which the last piece counts.
          if (text::ascii_iequals(last_path_segment(name), "no_proxy")) {
            auto hv = match->find("value");
            if (hv != match->end() && hv->is_string() && !is_blank(hv->get_ref<const std::string&>()) &&
                item["value"].is_string())
              *hv = merge_host_lists(hv->get_ref<const std::string&>(),
                                     item["value"].get_ref<const std::string&>());
          } else if (mode == ApplyMode::Overwrite) {
            (*match)["value"] = item["value"];
          }
        } else if (mode == ApplyMode::Overwrite) {
          *match = item;
        }
      }
    } else if (is_permission_list_path(entry.path)) {
      if (!found->is_array()) {
        out.notes.push_back(note_for(entry.path));
        continue;
      }
      if (!value.is_array()) continue;
      result = *found;
      for (const auto& item : value) {
        // Searching result rather than *found also drops repeats within the entry itself.
        bool have =
            std::any_of(result.begin(), result.end(), [&](const json& e) { return deep_equal(e, item); });
        if (!have) result.push_back(item);
      }
    } else if (text::ascii_iequals(last, "no_proxy")) {
      // host_list steps in only when the file's value is blank or not a string; hosts already in
      // the file are extended by the entry's hosts alone.
      std::string base;
      if (found->is_string() && !is_blank(found->get_ref<const std::string&>())) {
        base = found->get_ref<const std::string&>();
      } else {
        base = host_list;
      }
      if (value.is_string() && !base.empty()) {
        result = merge_host_lists(base, value.get_ref<const std::string&>());
      } else {
        result = std::move(value);
      }
    } else if (mode == ApplyMode::Merge) {
      // Two objects are merged even under a protected name. In other shapes a protected key keeps
      // the file's value.
      if (found->is_object() && value.is_object()) {
        result = merge_objects(*found, value);
      } else if (is_protected_key(last)) {
        continue;
      } else {
        result = std::move(value);
      }
    } else if (mode == ApplyMode::KeepExisting) {
      continue;
    } else {
      result = std::move(value);
    }

    if (k.starts_with("/")) {
      // Compares at the exact path rather than with *found, which may be a no_proxy in another
      // spelling. The strict number types of deep_equal mean that 1 is still written over 1.0.
      if (const json* now = lookup(existing, segs, segs.size()); now && deep_equal(*now, result)) continue;
    }
    out.entries.push_back({entry.path, std::move(result)});
  }
  return out;
}

std::string summary_line(std::string_view action_type, const std::string& target, const ApplyResult& result) {
  std::string line =
      result.entries.empty()
          ? fmt::format("{}: {} already has every entry", action_type, target)
          : fmt::format("{}: applied {} patch(es) to {}", action_type, result.entries.size(), target);
  if (!result.notes.empty()) line += fmt::format(" (kept as is: {})", fmt::join(result.notes, "; "));
  return line;
}

std::string merge_host_lists(std::string_view base, std::string_view addition) {
  std::vector<std::string> seen;
  // Hands on empty pieces as well ("a,,b" gives three), so both callers have to skip them.
  auto pieces = [](std::string_view s, auto&& fn) {
    std::size_t start = 0;
    while (true) {
      std::size_t comma = s.find(',', start);
      fn(trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  };
  pieces(base, [&](std::string_view p) {
    if (!p.empty()) seen.push_back(ascii_lower(p));
  });
  // "localhost, A.com" plus "a.com,b.com" gives "localhost, A.com,b.com": a.com is already known
  // and b.com is appended.
  std::string out(base);
  pieces(addition, [&](std::string_view p) {
    if (p.empty()) return;
    std::string l = ascii_lower(p);
    if (std::find(seen.begin(), seen.end(), l) != seen.end()) return;
    // Judging the trimmed text avoids a second comma after "a, " and a leading one after a blank
    // base.
    std::string_view so_far = trim(out);
    if (!so_far.empty() && so_far.back() != ',') out += ',';
    out += p;
    seen.push_back(std::move(l));
  });
  return out;
}

// Copies existing first, so keys that added lacks survive. Nested objects are merged before the
// protection test, which therefore guards their inner keys one by one.
nlohmann::json merge_objects(const nlohmann::json& existing, const nlohmann::json& added) {
  nlohmann::json out = existing;
  for (const auto& [key, v] : added.items()) {
    auto have = out.find(key);
    if (have == out.end()) {
      out[key] = v;
    } else if (have->is_string() && v.is_string() &&
               text::ascii_iequals(last_path_segment(key), "no_proxy") &&
               !is_blank(have->get_ref<const std::string&>())) {
      *have = merge_host_lists(have->get_ref<const std::string&>(), v.get_ref<const std::string&>());
    } else if (have->is_object() && v.is_object()) {
      *have = merge_objects(*have, v);
    } else if (!is_protected_key(key)) {
      *have = v;
    }
  }
  return out;
}

// The prefix test needs the underscore that reduced strips, so it uses the trimmed key. The
// endings use the reduced form: "openai_api_key" matches KEY, but "max_tokens" does not match
// TOKEN.
bool is_credential_key(std::string_view key) {
  std::string upper(trim(key));
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper.starts_with("ANTHROPIC_")) return true;
  std::string r = reduced(key);
  for (std::string_view end : {"BASEURL", "APIURL", "APIBASE", "ENDPOINT", "KEY", "TOKEN", "SECRET",
                               "PASSWORD", "MODEL", "MODELS", "PROVIDER"})
    if (r.ends_with(end)) return true;
  return false;
}

// Adds address-like endings to the credential keys, so "npm_config_registry" is also kept from
// being overwritten in merges.
bool is_protected_key(std::string_view key) {
  if (is_credential_key(key)) return true;
  std::string r = reduced(key);
  return r.ends_with("URL") || r.ends_with("URI") || r.ends_with("REGISTRY");
}

std::string last_path_segment(std::string_view path) {
  std::size_t end = path.size();
  // Walks back over trailing separators: for "/a/b/" the first round finds an empty piece and
  // moves end to 4, the second returns "b". Input of separators only gives an empty string.
  while (end > 0) {
    std::size_t sep = path.find_last_of("/.", end - 1);
    std::size_t start = sep == std::string_view::npos ? 0 : sep + 1;
    if (start < end) return std::string(path.substr(start, end - start));
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  return {};
}

bool deep_equal(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  // The library's own == treats 1 and 1.0 as equal, so the types are compared first.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::null: return true;
    case T::boolean: return a.get<bool>() == b.get<bool>();
    case T::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case T::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
    case T::number_float: return a.get<double>() == b.get<double>();
    case T::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case T::array:
      return a.size() == b.size() &&
             std::equal(a.begin(), a.end(), b.begin(),
                        [](const auto& x, const auto& y) { return deep_equal(x, y); });
    case T::object: {
      // Keys are unique, so equal sizes plus a look-up in one direction prove both key sets the
      // same.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !deep_equal(*it, *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

}  // namespace tv4::patch_merge
