#include "tool_optimizer/audit.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <future>
#include <mutex>

#include "endpoints/endpoint_settings.hpp"
#include "json/reader.hpp"
#include "tool_optimizer/audit_texts.hpp"
#include "tool_optimizer/detect.hpp"
#include "tool_optimizer/tuning.hpp"
#include "tool_optimizer/upgrade.hpp"

namespace tv4::tool_optimizer {

namespace fs = std::filesystem;
using namespace texts;

namespace {

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}

OpencodePackageProbe& probe_slot() {
  static OpencodePackageProbe probe;
  return probe;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long long frac = ns % 1'000'000'000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  return out + "+00:00";
}

json::Value parse_or_empty(std::string_view text, bool jsonc) {
  auto v = jsonc ? json::parse_jsonc(text) : json::parse_strict(text);
  if (!v || !v->is_object()) return json::parse_strict("{}").value();
  return std::move(*v);
}

const json::Value* object_member(const json::Value* v, std::string_view name) {
  if (v == nullptr || !v->is_object()) return nullptr;
  const json::Value* m = v->find(name);
  return m != nullptr && m->is_object() ? m : nullptr;
}

bool string_member_eq(const json::Value* obj, std::string_view name, std::string_view text) {
  if (obj == nullptr) return false;
  const json::Value* m = obj->find(name);
  return m != nullptr && m->is_string() && m->as_string() == text;
}

double as_double(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Unsigned: return static_cast<double>(v.as_unsigned());
    case json::Kind::Signed: return static_cast<double>(v.as_signed());
    default: return v.as_float();
  }
}

// What the checks of one tool give a row.
struct Checks {
  std::vector<OptimizationDiffItem> diffs;
  std::string headline;
  std::string detail;
  std::string needs_badge;
  std::string ok_badge;
};

std::string s(std::string_view v) { return std::string(v); }

Checks claude_checks(std::string_view text, std::string_view lang) {
  const json::Value doc = parse_or_empty(text, false);
  const json::Value* acw_v = doc.find("autoCompactWindow");
  const std::uint64_t window =
      acw_v != nullptr && acw_v->kind() == json::Kind::Unsigned ? acw_v->as_unsigned() : 0;
  const json::Value* env = object_member(&doc, "env");
  const bool disabled = claude_1m_disabled(doc);
  const bool acw = string_member_eq(env, "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "1000000");
  const bool effort = string_member_eq(env, "CLAUDE_CODE_EFFORT_LEVEL", "high");
  Checks c;
  if (window < 1'000'000 && !disabled) {
    c.diffs.push_back({"autoCompactWindow", window == 0 ? "400,000 (default cap)" : std::to_string(window),
                       "1,000,000 (1M full window)", s(kClaudeWindowReason.pick(lang))});
  }
  if (acw) {
    c.diffs.push_back({"env.CLAUDE_CODE_AUTO_COMPACT_WINDOW", "\"1000000\" (Tolvane)", "removed",
                       s((disabled ? kClaudeAcwReasonDisabled : kClaudeAcwReason).pick(lang))});
  }
  if (effort && !disabled) {
    c.diffs.push_back(
        {"env.CLAUDE_CODE_EFFORT_LEVEL", "\"high\" (Tolvane)", "removed", s(kClaudeEffortReason.pick(lang))});
  }
  if (disabled) {
    c.headline = kClaudeDisabledHeadline.pick(lang);
    c.detail = (c.diffs.empty() ? kClaudeDisabledDetail : kClaudeDisabledItemDetail).pick(lang);
    c.needs_badge = kOldOverride.pick(lang);
    c.ok_badge = k200kSet.pick(lang);
  } else {
    c.headline = kClaudeHeadline.pick(lang);
    c.detail = kClaudeDetail.pick(lang);
    c.needs_badge = (window >= 1'000'000 ? kEnvOverride : kThrottled400).pick(lang);
    c.ok_badge = kFullPower.pick(lang);
  }
  return c;
}

Checks codex_checks(std::string_view text, std::string_view lang, bool config_exists) {
  std::string root;
  for (const auto& line : toml_root_lines(text)) {
    if (!root.empty()) root += '\n';
    root += line;
  }
  const auto has = [&](std::string_view needle) { return root.find(needle) != std::string::npos; };
  Checks c;
  if (!(has("model_context_window") && (has("1000000") || has("1_000_000")))) {
    c.diffs.push_back({"model_context_window (root TOML)",
                       config_exists ? "unset / profile-scoped" : "unset (no config file)", "1000000",
                       s(kCodexWindowReason.pick(lang))});
  }
  if (!has("model_auto_compact_token_limit")) {
    c.diffs.push_back(
        {"model_auto_compact_token_limit", "default", "900000", s(kCodexCompactReason.pick(lang))});
  }
  if (!(has("model_reasoning_effort") && (has("\"high\"") || has("\"xhigh\"")))) {
    c.diffs.push_back(
        {"model_reasoning_effort", "medium / unset", "\"high\"", s(kCodexEffortReason.pick(lang))});
  }
  c.headline = kCodexHeadline.pick(lang);
  c.detail = (config_exists ? kCodexDetail : kCodexNoFileDetail).pick(lang);
  c.needs_badge = kCodexBadge.pick(lang);
  c.ok_badge = kFullPower.pick(lang);
  return c;
}

Checks gemini_checks(std::string_view text, std::string_view lang) {
  const json::Value doc = parse_or_empty(text, false);
  const json::Value* model = object_member(&doc, "model");
  const json::Value* t = model != nullptr ? model->find("compressionThreshold") : nullptr;
  const double threshold = t != nullptr && t->is_number() ? as_double(*t) : 0.5;
  const json::Value* ui = object_member(&doc, "ui");
  const json::Value* m = ui != nullptr ? ui->find("inlineThinkingMode") : nullptr;
  const std::string mode = m != nullptr && m->is_string() ? m->as_string() : "off";
  Checks c;
  if (threshold < 0.8) {
    c.diffs.push_back({"model.compressionThreshold", fmt::format("{:.2f} (50% early cut)", threshold),
                       "0.85 (850K usable)", s(kGeminiThresholdReason.pick(lang))});
  }
  if (mode != "full")
    c.diffs.push_back({"ui.inlineThinkingMode", mode, "full", s(kGeminiThinkingReason.pick(lang))});
  c.headline = kGeminiHeadline.pick(lang);
  c.detail = kGeminiDetail.pick(lang);
  c.needs_badge = kGeminiBadge.pick(lang);
  c.ok_badge = kGeminiOk.pick(lang);
  return c;
}

Checks opencode_checks(std::string_view text, std::string_view lang, bool config_exists) {
  const json::Value doc = parse_or_empty(text, true);
  const json::Value* compaction = object_member(&doc, "compaction");
  const json::Value* autov = compaction != nullptr ? compaction->find("auto") : nullptr;
  const bool auto_on = autov == nullptr || (autov->is_boolean() && autov->as_boolean());
  Checks c;
  if (compaction != nullptr) {
    const auto names = legacy_compaction_keys(*compaction);
    if (!names.empty()) {
      c.diffs.push_back({"compaction (Tolvane leftovers)", fmt::format("{}", fmt::join(names, ", ")),
                         "removed", s(kOpencodeReason.pick(lang))});
    }
  }
  if (config_exists) {
    c.headline = kOpencodeHeadline.pick(lang);
    c.detail = kOpencodeDetail.pick(lang);
    c.needs_badge = kOpencodeBadge.pick(lang);
    c.ok_badge = (auto_on ? kOpencodeAutoOn : kOpencodeAutoOff).pick(lang);
  } else {
    c.headline = kOpencodeNoFileHeadline.pick(lang);
    c.detail = kOpencodeNoFileDetail.pick(lang);
    c.needs_badge = kOpencodeBadge.pick(lang);
    c.ok_badge = kOpencodeNoFileBadge.pick(lang);
  }
  return c;
}

Checks openclaw_checks(std::string_view text, std::string_view lang, bool config_exists) {
  const json::Value doc = parse_or_empty(text, true);
  const json::Value* defaults = object_member(object_member(&doc, "agents"), "defaults");
  const json::Value* value = defaults != nullptr ? defaults->find("contextTokens") : nullptr;
  Checks c;
  if (value != nullptr) {
    c.diffs.push_back({"agents.defaults.contextTokens", json::to_nlohmann(*value).dump(), "removed",
                       s(kOpenclawReason.pick(lang))});
  }
  if (config_exists) {
    c.headline = kOpenclawHeadline.pick(lang);
    c.detail = kOpenclawDetail.pick(lang);
    c.needs_badge = kOpenclawBadge.pick(lang);
    c.ok_badge = kOpenclawOk.pick(lang);
  } else {
    c.headline = kOpenclawNoFileHeadline.pick(lang);
    c.detail = kOpenclawNoFileDetail.pick(lang);
    c.needs_badge = kOpenclawBadge.pick(lang);
    c.ok_badge = kOpenclawNoFileBadge.pick(lang);
  }
  return c;
}

Checks aider_checks(std::string_view text, std::string_view lang) {
  const bool cache = aider_cache_prompts_on(text);
  const auto pings_line = find_yaml_key_line(text, "cache-keepalive-pings");
  const bool pings = pings_line && pings_line->value == "6";
  Checks c;
  if (!cache)
    c.diffs.push_back({"cache-prompts", "false (default)", "true", s(kAiderCacheReason.pick(lang))});
  if (pings)
    c.diffs.push_back({"cache-keepalive-pings", "6 (Tolvane)", "removed", s(kAiderPingsReason.pick(lang))});
  c.headline = kAiderHeadline.pick(lang);
  c.detail = kAiderDetail.pick(lang);
  c.needs_badge = (cache && pings ? kAiderPingsBadge : kAiderCacheOff).pick(lang);
  c.ok_badge = kAiderOk.pick(lang);
  return c;
}

std::optional<std::string> fetch_version(const http_client::Client& client, const std::string& url,
                                         bool pypi) {
  http_client::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", std::string(kAuditUserAgent)});
  auto res = client.send(std::move(req));
  if (!res || res->status < 200 || res->status > 299) return std::nullopt;
  auto doc = json::parse_strict(res->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* v = doc->find("version");
  if (pypi) {
    const json::Value* info = object_member(&*doc, "info");
    v = info != nullptr ? info->find("version") : nullptr;
  }
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

void set_opencode_package_probe(OpencodePackageProbe probe) {
  std::lock_guard lock(probe_mutex());
  probe_slot() = std::move(probe);
}

std::string fill_name_cfg(std::string_view text, std::string_view name, std::string_view cfg) {
  return replace_all(replace_all(std::string(text), "{name}", name), "{cfg}", cfg);
}

bool update_available(const std::optional<std::string>& installed, const std::optional<std::string>& latest) {
  if (!installed || !latest) return false;
  const auto a = parse_version(*installed);
  const auto b = parse_version(*latest);
  if (a && b) return *a < *b;
  const auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  return trim(*installed) != trim(*latest);
}

ToolOptimizationAudit audit_row(const fs::path& home, std::string_view tool_id, std::string_view lang,
                                bool installed, const std::optional<std::string>& installed_version,
                                const std::optional<std::string>& latest_version) {
  const OptimizerTool* row = find_tool(tool_id);
  if (row == nullptr) row = &tool_catalogue().front();
  const ConfigLocation loc = tool_config_path(home, row->id);
  std::error_code ec;
  const bool config_exists = fs::is_regular_file(loc.full_path, ec);
  ToolOptimizationAudit a;
  a.tool_id = row->id;
  a.display_name = row->display_name;
  a.config_path = loc.display_path;
  a.latest_version = latest_version;
  a.upgrade_command = row->upgrade_command;
  if (!installed && !tool_footprint_exists(home, row->id)) {
    a.current_status_badge = kNotDetectedBadge.pick(lang);
    a.unlock_headline = fill_name_cfg(kNotDetectedHeadline.pick(lang), row->display_name, loc.display_path);
    a.unlock_detail = fill_name_cfg(kNotDetectedDetail.pick(lang), row->display_name, loc.display_path);
    return a;
  }
  // An unreadable file counts as empty here: the audit only proposes.
  const std::string text = read_config_text(loc.full_path).value_or("");
  Checks c;
  if (row->id == "claude-code") {
    c = claude_checks(text, lang);
  } else if (row->id == "codex-cli") {
    c = codex_checks(text, lang, config_exists);
  } else if (row->id == "gemini-cli") {
    c = gemini_checks(text, lang);
  } else if (row->id == "opencode") {
    c = opencode_checks(text, lang, config_exists);
  } else if (row->id == "openclaw") {
    c = openclaw_checks(text, lang, config_exists);
  } else {
    c = aider_checks(text, lang);
  }
  if (row->id == "opencode" && config_exists && !loc.display_path.ends_with("/opencode.json")) {
    constexpr std::string_view kFull = "~/.config/opencode/opencode.json";
    constexpr std::string_view kMark = "\x01";
    const std::string file = loc.display_path.substr(loc.display_path.rfind('/') + 1);
    std::string d = replace_all(c.detail, kFull, kMark);
    d = replace_all(std::move(d), "opencode.json", file);
    c.detail = replace_all(std::move(d), kMark, loc.display_path);
  }
  a.installed = true;
  a.installed_version = installed_version;
  a.update_available = update_available(installed_version, latest_version);
  a.config_exists = config_exists;
  a.is_throttled = !c.diffs.empty();
  a.is_optimized = c.diffs.empty();
  a.current_status_badge = c.diffs.empty() ? c.ok_badge : c.needs_badge;
  a.unlock_headline = std::move(c.headline);
  a.unlock_detail = std::move(c.detail);
  a.diffs = std::move(c.diffs);
  return a;
}

http_client::ClientOptions lookup_client_options() {
  http_client::ClientOptions o;
  o.connect_timeout = kLookupLimit;
  o.total_timeout = kLookupLimit;
  return o;
}

std::optional<std::string> latest_version(std::string_view tool_id, const http_client::Client& client,
                                          const std::optional<std::string>& npm_package) {
  const endpoints::EndpointSettings settings = endpoints::endpoint_settings();
  if (npm_package) {
    const std::string name = replace_all(*npm_package, "/", "%2f");
    for (const std::string* base : {&settings.public_npm_registry, &settings.cn_npm_registry}) {
      if (auto v = fetch_version(client, *base + "/" + name + "/latest", false)) return v;
    }
    return std::nullopt;
  }
  const OptimizerTool* row = find_tool(tool_id);
  if (row != nullptr && row->uv_package) {
    return fetch_version(client, settings.pypi_base + "/pypi/" + std::string(*row->uv_package) + "/json",
                         true);
  }
  return std::nullopt;
}

http::Task<ToolAuditReport> audit_tools(std::string lang, bool check_latest) {
  const fs::path home = home_dir();
  const auto catalogue = tool_catalogue();
  std::vector<ToolDetection> detections(catalogue.size());
  // The version commands block: they run on the pool, one after another.
  co_await http::run_blocking([&] {
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
      detections[i] = detect_tool(catalogue[i].binary_names, catalogue[i].version_args);
    }
  });
  std::size_t opencode_at = 0;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    if (catalogue[i].id == "opencode") opencode_at = i;
  }
  std::uint8_t opencode_code = kOpencodeNotProbed;
  OpencodePackageProbe probe;
  {
    std::lock_guard lock(probe_mutex());
    probe = probe_slot();
  }
  if (!probe) probe = opencode_npm_package;
  if (detections[opencode_at].program) {
    const std::optional<std::string> version = detections[opencode_at].version;
    co_await http::run_blocking([&] {
      try {
        opencode_code = probe(version);
      } catch (...) {
        opencode_code = kOpencodeUnknown;
      }
    });
  }
  std::vector<std::optional<std::string>> latest(catalogue.size());
  if (check_latest) {
    auto client = http_client::Client::build(lookup_client_options());
    if (client) {
      co_await http::run_blocking([&] {
        std::vector<std::future<std::optional<std::string>>> lookups;
        for (std::size_t i = 0; i < catalogue.size(); ++i) {
          const std::string id(catalogue[i].id);
          auto pkg = npm_package_for(id, id == "opencode" ? opencode_code : kOpencodeNotProbed, "en");
          const bool skip = !pkg;  // installed another way: nothing to look up
          const std::optional<std::string> package = pkg ? *pkg : std::nullopt;
          lookups.push_back(std::async(std::launch::async, [&client, id, package, skip] {
            return skip ? std::nullopt : latest_version(id, *client, package);
          }));
        }
        for (std::size_t i = 0; i < lookups.size(); ++i) {
          try {
            latest[i] = lookups[i].get();
          } catch (...) {
            latest[i] = std::nullopt;
          }
        }
      });
    }
  }
  ToolAuditReport report;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    auto row =
        audit_row(home, catalogue[i].id, lang, detections[i].installed, detections[i].version, latest[i]);
    if (catalogue[i].id == "opencode" && opencode_code != kOpencodeNotProbed) {
      auto cmd = opencode_upgrade_command(opencode_code, lang);
      row.upgrade_command = cmd ? *cmd : cmd.error();
    }
    report.tools.push_back(std::move(row));
  }
  report.scanned_at = rfc3339_now();
  report.total_tools = report.tools.size();
  for (const auto& t : report.tools) {
    if (!t.installed) continue;
    ++report.installed_count;
    if (t.update_available) ++report.updates_available_count;
    if (t.is_throttled) ++report.throttled_count;
    if (t.is_optimized) ++report.optimized_count;
  }
  co_return report;
}

nlohmann::ordered_json to_json(const ToolAuditReport& report) {
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  for (const auto& t : report.tools) {
    nlohmann::ordered_json row;
    row["tool_id"] = t.tool_id;
    row["display_name"] = t.display_name;
    row["installed"] = t.installed;
    if (t.installed_version) row["installed_version"] = *t.installed_version;
    if (t.latest_version) row["latest_version"] = *t.latest_version;
    row["update_available"] = t.update_available;
    row["config_path"] = t.config_path;
    row["config_exists"] = t.config_exists;
    row["is_throttled"] = t.is_throttled;
    row["is_optimized"] = t.is_optimized;
    row["current_status_badge"] = t.current_status_badge;
    row["unlock_headline"] = t.unlock_headline;
    row["unlock_detail"] = t.unlock_detail;
    row["upgrade_command"] = t.upgrade_command;
    nlohmann::ordered_json diffs = nlohmann::ordered_json::array();
    for (const auto& d : t.diffs) {
      nlohmann::ordered_json item;
      item["key"] = d.key;
      item["current_value"] = d.current_value;
      item["target_value"] = d.target_value;
      item["reason"] = d.reason;
      diffs.push_back(std::move(item));
    }
    row["diffs"] = std::move(diffs);
    tools.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["scanned_at"] = report.scanned_at;
  out["total_tools"] = report.total_tools;
  out["installed_count"] = report.installed_count;
  out["updates_available_count"] = report.updates_available_count;
  out["throttled_count"] = report.throttled_count;
  out["optimized_count"] = report.optimized_count;
  out["tools"] = std::move(tools);
  return out;
}

}  // namespace tv4::tool_optimizer
