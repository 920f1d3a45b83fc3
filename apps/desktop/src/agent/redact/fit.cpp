#include "agent/redact/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"

namespace tv4::agent::redact {

namespace {

using nlohmann::json;

// Byte length of the UTF-8 sequence that starts with `lead`.
std::size_t seq_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::size_t char_width(std::string_view ch) {
  const auto c = static_cast<unsigned char>(ch[0]);
  if (ch.size() != 1) return 1;
  if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
  if (c < 0x20) return 6;
  return 1;
}

// The characters of a text, as byte spans.
std::vector<std::string_view> chars_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

bool fits(const json& v) { return result_size(v) <= kResultBudget; }

json* member(json& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

void trim_array(json& v, std::string_view name) {
  json* m = member(v, name);
  if (!m || !m->is_array()) return;
  json items = std::move(*m);
  *m = json::array();
  v["truncated"] = true;
  const std::size_t base = result_size(v);
  std::size_t total = base;
  std::size_t keep = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t add = result_size(items[i]) + (i > 0 ? 1 : 0);
    if (add > kResultBudget || total + add > kResultBudget) break;
    total += add;
    keep = i + 1;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(keep), items.end());
  v[std::string(name)] = std::move(items);
}

void cut_head(json& v, std::string_view name) {
  json* m = member(v, name);
  if (!m || !m->is_string()) return;
  std::string text = m->get<std::string>();
  *m = "";
  v["truncated"] = true;
  const std::size_t s = result_size(v);
  const std::size_t budget = s > kResultBudget ? 0 : kResultBudget - s;
  std::size_t sum = 0;
  std::size_t kept_bytes = 0;
  bool cut = false;
  for (auto ch : chars_of(text)) {
    const std::size_t w = char_width(ch);
    if (sum + w > budget) {
      cut = true;
      break;
    }
    sum += w;
    kept_bytes += ch.size();
  }
  std::string kept = text.substr(0, kept_bytes);
  if (cut) {
    const auto nl = kept.rfind('\n');
    if (nl != std::string::npos) kept.resize(nl + 1);
  }
  v[std::string(name)] = std::move(kept);
}

void cut_tail(json& v, std::string_view name) {
  json* m = member(v, name);
  if (!m || !m->is_string()) return;
  std::string text = m->get<std::string>();
  *m = "";
  v["truncated"] = true;
  const std::size_t s = result_size(v);
  const std::size_t budget = s > kResultBudget ? 0 : kResultBudget - s;
  const auto chars = chars_of(text);
  std::size_t sum = 0;
  std::size_t kept_bytes = 0;
  bool cut = false;
  for (std::size_t i = chars.size(); i-- > 0;) {
    const std::size_t w = char_width(chars[i]);
    if (sum + w > budget) {
      cut = true;
      break;
    }
    sum += w;
    kept_bytes += chars[i].size();
  }
  std::string kept = text.substr(text.size() - kept_bytes);
  if (cut) {
    const std::string_view dropped = std::string_view(text).substr(0, text.size() - kept_bytes);
    const auto nl = kept.find('\n');
    if (!dropped.ends_with('\n') && nl != std::string::npos && nl + 1 < kept.size()) kept.erase(0, nl + 1);
  }
  v[std::string(name)] = std::move(kept);
}

std::size_t longest_text(const json& v) {
  if (v.is_string()) return agent::redact::char_count(v.get_ref<const std::string&>());
  std::size_t n = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) n = std::max(n, longest_text(e));
  }
  return n;
}

void apply_cap(json& v, std::size_t cap) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const std::size_t n = agent::redact::char_count(s);
    if (n <= cap) return;
    const auto chars = chars_of(s);
    std::string out;
    for (std::size_t i = 0; i < cap; ++i) out.append(chars[i]);
    out += fmt::format("\xE2\x80\xA6({})", n - cap);
    v = std::move(out);
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) apply_cap(e, cap);
  }
}

void cap_strings(json& v, std::string_view name, std::size_t c) {
  json* m = member(v, name);
  if (!m) return;
  const json original = *m;
  v["truncated"] = true;
  std::size_t hi = longest_text(original);
  if (c >= hi) return;
  auto store = [&](std::size_t cap) {
    json copy = original;
    apply_cap(copy, cap);
    v[std::string(name)] = std::move(copy);
  };
  store(c);
  if (!fits(v)) return;
  std::size_t lo = c;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    store(mid);
    if (fits(v)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  store(lo);
}

void env_pass(json& v) {
  v["truncated"] = true;
  std::size_t estimate = result_size(v);
  json* vars = member(v, "vars");
  if (vars && vars->is_object()) {
    std::vector<std::string> masked;
    for (auto it = vars->begin(); it != vars->end(); ++it) {
      if (!it->is_string()) continue;
      const std::string& s = it->get_ref<const std::string&>();
      if (s.starts_with("set (len ") && s.ends_with(")")) masked.push_back(it.key());
    }
    for (std::size_t i = masked.size(); i-- > 0 && estimate > kResultBudget;) {
      const std::size_t removed = result_size(json(masked[i])) + result_size((*vars)[masked[i]]) + 2;
      vars->erase(masked[i]);
      estimate = estimate > removed ? estimate - removed : 0;
      if (vars->empty()) ++estimate;
    }
  }
  if (estimate <= kResultBudget) return;
  cap_strings(v, "vars", 256);
  if (!fits(v)) trim_array(v, "path");
  if (!fits(v)) cap_strings(v, "vars", 0);
}

std::size_t line_count(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    ++n;
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return n;
}

}  // namespace

std::size_t result_size(const nlohmann::json& value) {
  try {
    return agent::redact::char_count(value.dump());
  } catch (const nlohmann::json::exception&) {
    return std::numeric_limits<std::size_t>::max();
  }
}

void fit_result(nlohmann::json& value) {
  if (result_size(value) <= kResultBudget) return;
  const json* kind = value.is_object() ? member(value, "kind") : nullptr;
  const std::string k = kind && kind->is_string() ? kind->get<std::string>() : std::string();
  if (k == "dir_listing") {
    trim_array(value, "entries");
  } else if (k == "file_matches") {
    trim_array(value, "matches");
  } else if (k == "installed_apps") {
    trim_array(value, "apps");
  } else if (k == "system_info") {
    trim_array(value, "drives");
  } else if (k == "file_text") {
    if (json* c = member(value, "content"); c && c->is_string()) {
      cut_head(value, "content");
      value["lines"] = line_count(value["content"].get_ref<const std::string&>());
    }
  } else if (k == "diagnostic") {
    cut_head(value, "output");
  } else if (k == "template_result") {
    cut_tail(value, "output");
  } else if (k == "op_result") {
    trim_array(value, "details");
  } else if (k == "env") {
    env_pass(value);
  } else if (k == "tool_config") {
    cap_strings(value, "config", 0);
  }
  if (result_size(value) > kResultBudget) {
    value = agent::contract::error_value("result_too_large", "the result is too large to send");
  }
}

}  // namespace tv4::agent::redact
