/*
 * Decides what happens to a tool call before it runs: it is ready at once, rejected with an error
 * value, or held for the user's consent. Control enters at prepare_call, which looks the name up
 * through find_tool and passes the input to the helper for that tool. A helper checks the
 * arguments first, and when consent is needed it fills a PreparedChange with what the card shows,
 * the warnings and a digest_input. card_digest hashes that digest_input, so whatever tells one
 * action from another has to be put there. Nothing here carries out an operation or writes a file.
 */
#include "agent/prepare/prepare.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <limits>

#include "agent/confirm/decisions.hpp"
#include "agent/contract/contract.hpp"
#include "agent/contract/error_value.hpp"
#include "agent/driver/outcome.hpp"
#include "agent/tools/edit_config.hpp"
#include "agent/tools/net_hosts.hpp"
#include "agent/tools/templates.hpp"
#include "digest/digest.hpp"

namespace tv4::agent::prepare {

using nlohmann::json;

namespace {

// Gives null for a non-object as well as for a missing key, so lookups can be chained without type
// checks. A key holding JSON null still gives a non-null pointer. The pointer refers into obj and
// is valid only while obj lives unchanged.
const json* find_member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// Absent becomes JSON null, which keeps it distinct from an empty string and keeps the later slots
// of a digest array in place.
json opt_to_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Blank means empty or made up of these six ASCII whitespace characters; other Unicode spaces
// count as text.
bool is_non_blank_string(const json* v) {
  if (!v || !v->is_string()) return false;
  const std::string& s = v->get_ref<const std::string&>();
  return s.find_first_not_of(" \t\n\r\v\f") != std::string::npos;
}

// Non-negative values may be stored as signed when the JSON was built in code, hence the second
// test. Once this returns true, reading the value as uint64 neither throws nor wraps. A float such
// as 5.0 is refused.
bool is_whole_number(const json* v) {
  if (!v) return false;
  if (v->is_number_unsigned()) return true;
  return v->is_number_integer() && v->get<std::int64_t>() >= 0;
}

// A path ending in a slash gives an empty name, which is_sensitive_file_name treats as not
// sensitive.
std::string file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Case mapping goes through ICU because the names may hold non-ASCII letters. The result can
// differ in length from the input, so offsets found in it must not be applied to the original
// text.
std::string lower_unicode(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

// Matched as substrings of the lower-cased name, so entries must be lower case, and "discard.txt"
// counts as sensitive through "card". Keep the array size equal to the number of entries: a spare
// slot would be an empty view, which is found in every name. The word "key" is handled separately
// because it needs word boundaries.
constexpr std::array<std::string_view, 23> kSensitiveWords = {
    "密码",   "password", "passwd", "助记词",  "mnemonic", "seed",     "私钥", "private",
    "wallet", "钱包",     "身份证", "idcard",  "护照",     "passport", "银行", "bank",
    "card",   "信用卡",   "账号",   "account", "token",    "secret",   ".kdbx"};

struct OpRule {
  std::string_view op_id;
  std::vector<std::string_view> allowed;
};

// Lists the parameter names an operation accepts; an empty list means it takes none. An operation
// must appear both here and in the contract's op_id enum, otherwise prepare_run_op answers
// unsupported_op.
const std::vector<OpRule>& op_catalogue() {
  static const std::vector<OpRule> rules = {
      {"install_ai_app", {"app_id"}},
      {"clean_pc_cache", {}},
      {"inspect_pc_health", {}},
      {"manage_mcp_servers", {"action", "server"}},
      {"heal_network_proxy", {}},
      {"upgrade_optimize_tool", {"tool_id", "mode"}},
      {"scan_ai_usage_report", {"days"}},
      {"configure_ai_app", {"preset_id"}},
      {"switch_provider_profile", {"action"}},
  };
  return rules;
}

constexpr std::string_view kM1 = R"(params.app_id: the app to install, for example "claude-code")";
constexpr std::string_view kM2 = R"(params.action: "list" or "install")";
constexpr std::string_view kM3 = R"(params.server: the MCP server to install, for example "context7")";
constexpr std::string_view kM4 = R"(params.server: only with "action": "install"; listing takes no server)";
constexpr std::string_view kM5 = R"(params.tool_id: the tool, for example "claude-code", or "all")";
constexpr std::string_view kM6 = R"(params.mode: "upgrade_and_optimize", "optimize_only" or "upgrade_only")";
constexpr std::string_view kM7 = "params.days: a whole number of days from 7 to 90";
constexpr std::string_view kM8 = "params.preset_id: a preset id, or leave it out to only sync";
constexpr std::string_view kM9 = R"(params.action: "sync_all" or "import_legacy")";

// The type test comes first so that -7 is refused instead of wrapping to a huge unsigned number.
// Both 7 and 90 pass; the string "30" does not.
bool days_ok(const json* d) {
  if (!is_whole_number(d)) return false;
  const auto n = d->get<std::uint64_t>();
  return n >= 7 && n <= 90;
}

std::vector<std::string> op_warnings(std::string_view op_id, const json& params) {
  // The upgrade case is phrased as "not optimize_only", so a mode added later carries the download
  // warning until it is excluded here.
  const bool downloads =
      op_id == "install_ai_app" ||
      (op_id == "manage_mcp_servers" && op_param_choice(params, "action", {"install"})) ||
      (op_id == "upgrade_optimize_tool" && !op_param_choice(params, "mode", {"optimize_only"}));
  return downloads ? std::vector<std::string>{"downloads"} : std::vector<std::string>{};
}

// Argument checks and the approval decision come from check_file_tool_args; what remains here is
// building the card for a read that needs consent.
PreparedCall prepare_read_text_file(const json& input, const ReadCallContext& context) {
  auto r = check_file_tool_args(input, context);
  if (auto* err = std::get_if<json>(&r)) return Rejected{std::move(*err)};
  auto& read = std::get<PreparedRead>(r);
  if (!read.needs_approval) return Ready{};
  const std::string& canon = read.resolved.canonical;
  // The parent of "/etc/hosts" is "/etc". For "/notes.txt" the slash is at 0, and cutting there
  // would give an empty string, so the root is named explicitly.
  const auto slash = canon.find_last_of('/');
  std::optional<std::string> parent;
  if (slash != std::string::npos) parent = slash == 0 ? std::string("/") : canon.substr(0, slash);
  PreparedChange c;
  c.tool = "read_text_file";
  c.target = canon;
  // A sensitive file offers no folder to grant, in line with check_file_tool_args, where a grant
  // does not lift the approval for such a file.
  c.details = json{{"kind", "files"},
                   {"paths", json::array({canon})},
                   {"grant_folder", read.sensitive ? json(nullptr) : opt_to_json(parent)}};
  c.reversible = true;
  // Size and modification time join the identity, so a card prepared before
  // the file was rewritten in place no longer matches it.
  std::optional<std::string> identity = read.resolved.identity;
  struct stat st {};
  // Without an identity, or when stat fails, the value is left as it was. Nanoseconds are not
  // zero-padded: 1700 s and 5 ns gives "1700.5", which serves for comparing text and is not a
  // decimal time.
  if (identity && ::stat(canon.c_str(), &st) == 0) {
    *identity += fmt::format(":{}:{}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  c.digest_input = {"read_text_file", canon, identity, std::nullopt, std::nullopt};
  return NeedsConsent{std::move(c)};
}

PreparedCall prepare_net_check(const json& input, const ReadCallContext& context) {
  auto args = agent::tools::net::check_host_args(input);
  if (!args) return Rejected{std::move(args.error())};
  const auto& [host, port] = *args;
  // The allowed list is asked about the host alone, so a listed host is ready on whatever port
  // passed the argument check.
  if (agent::tools::net::is_allowed_host(agent::tools::net::allowed_hosts(context), host)) return Ready{};
  PreparedChange c;
  c.tool = "net_check";
  c.target = host;
  c.details = json{{"kind", "net_host"}, {"host", host}, {"port", port}};
  c.reversible = true;
  // The port is part of the digest, so consent for port 443 of a host does not match a card for
  // port 22 of the same host.
  c.digest_input = {"net_check", std::nullopt, std::nullopt, std::nullopt, fmt::format("{}:{}", host, port)};
  return NeedsConsent{std::move(c)};
}

// Checks run from the outside in: operation id, params being an object, parameter values, then
// unknown names. A missing or non-string op_id becomes an empty string and has to pass the same
// enum test.
PreparedCall prepare_run_op(const json& input) {
  const std::string op_id = str_member(input, "op_id").value_or("");
  const auto* tool = agent::contract::tool_contract().find_tool("run_op");
  // If the tool, its properties or the enum cannot be found in the contract, ops stays null and
  // the operation is refused.
  const json* ops = nullptr;
  if (tool) {
    if (const json* props = find_member(tool->input_schema, "properties")) {
      if (const json* op = find_member(*props, "op_id")) ops = find_member(*op, "enum");
    }
  }
  if (!ops || !enum_contains(*ops, op_id)) {
    return Rejected{contract::error_value("unsupported_op", "op_id: not one of Tolvane's operations")};
  }
  const json* params = find_member(input, "params");
  if (!params || !params->is_object()) {
    return Rejected{contract::bad_args("params: an object of the operation's parameters, {} for none")};
  }
  // The string alternative is an error message; the bool says whether the operation is reversible,
  // so false is not a failure.
  auto checked = check_op_params(op_id, *params);
  if (auto* msg = std::get_if<std::string>(&checked)) return Rejected{contract::bad_args(*msg)};
  const bool reversible = std::get<bool>(checked);
  const auto& catalogue = op_catalogue();
  const auto rule =
      std::find_if(catalogue.begin(), catalogue.end(), [&](const OpRule& r) { return r.op_id == op_id; });
  // Reached by an id that the contract lists but the catalogue lacks; check_op_params does not
  // catch it, since it answers false for ids it does not know.
  if (rule == catalogue.end()) {
    return Rejected{contract::error_value("unsupported_op", "op_id: not one of Tolvane's operations")};
  }
  if (auto unknown = first_unknown_key(*params, rule->allowed)) {
    std::string names;
    for (auto n : rule->allowed) names += (names.empty() ? "" : ", ") + std::string(n);
    return Rejected{contract::bad_args(fmt::format("params.{}: not a parameter of {}, which takes: {}",
                                                   *unknown, op_id, names.empty() ? "none" : names))};
  }
  // "server" is a known name for this operation, so the unknown-key check lets it through; its use
  // with "list" has to be refused separately.
  if (op_id == "manage_mcp_servers" && op_param_choice(*params, "action", {"list"}) &&
      params->contains("server")) {
    return Rejected{contract::bad_args(kM4)};
  }
  if (op_id == "scan_ai_usage_report" && params->contains("days") && !days_ok(find_member(*params, "days"))) {
    return Rejected{contract::bad_args(kM7)};
  }
  PreparedChange c;
  c.tool = "run_op";
  c.target = op_id;
  c.details = json{{"kind", "op"}, {"op_id", op_id}, {"params", *params}};
  c.warnings = op_warnings(op_id, *params);
  c.reversible = reversible;
  // This json type keeps object keys sorted, so the same parameters sent in another order give the
  // same text and the same digest.
  c.digest_input = {"run_op", std::nullopt, std::nullopt, std::nullopt, json::array({op_id, *params}).dump()};
  c.executable = PcOperation{op_id, *params};
  return NeedsConsent{std::move(c)};
}

PreparedCall prepare_edit_config_call(const json& input, const ReadCallContext& context) {
  auto edit = agent::tools::edit::prepare_edit_config(input, context.policy, context.tool_env);
  if (!edit) return Rejected{std::move(edit.error())};
  PreparedChange c;
  c.tool = "edit_config";
  c.target = edit->display_path;
  c.details = json{{"kind", "diff"}, {"path", edit->display_path}, {"diff", edit->diff}};
  c.warnings = edit->risk_flags;
  c.reversible = edit->reversible;
  // The digest takes the real path and the hashes before and after the edit, so it changes if
  // either the starting content or the result does.
  c.digest_input = {"edit_config", edit->path, edit->file_id, edit->pre_sha256, edit->post_sha256};
  // The move must stay last, because the lines above still read from edit.
  c.executable = std::move(*edit);
  return NeedsConsent{std::move(c)};
}

}  // namespace

// The array order is part of the digest, so reordering slots changes the hashes. JSON quoting
// keeps neighbouring fields apart: "a","bc" and "ab","c" hash differently. Details, warnings and
// the reversible flag do not enter it.
std::string card_digest(const PreparedChange& change) {
  const auto& d = change.digest_input;
  const json input = json::array({d.tool, opt_to_json(d.path), opt_to_json(d.file_id),
                                  opt_to_json(d.pre_sha256), opt_to_json(d.post_sha256_or_command)});
  return digest::sha256_hex(input.dump());
}

// An unknown name and a switched-off tool give different errors, so the caller can tell them
// apart. On success the spec is returned as a copy.
std::variant<contract::ToolSpec, json> find_tool(std::string_view name, contract::ToolSwitches switches) {
  const contract::ToolSpec* entry = contract::find_tool_spec(name);
  if (!entry) return contract::error_value("unknown_tool", "there is no tool with this name");
  const auto allowed = contract::allowed_tool_names(switches);
  if (std::find(allowed.begin(), allowed.end(), entry->name) == allowed.end()) {
    return contract::error_value("tool_disabled", "the user has switched this tool off");
  }
  return *entry;
}

// Presence and type are all that is tested here; an empty or relative text passes and is left to
// resolve_path.
std::variant<std::string, json> path_arg(const json& input) {
  if (const json* p = find_member(input, "path"); p && p->is_string()) return p->get<std::string>();
  return contract::bad_args("path: an absolute path is required");
}

// A missing or null member gives the fallback, which is not range-checked itself. Values out of
// range are refused, not clamped: with a max of 200, both 0 and 201 are errors.
std::variant<std::uint64_t, json> int_arg(const json& input, std::string_view name, std::uint64_t max,
                                          std::uint64_t fallback) {
  const json* v = find_member(input, name);
  if (!v || v->is_null()) return fallback;
  if (is_whole_number(v)) {
    const auto n = v->get<std::uint64_t>();
    if (n >= 1 && n <= max) return n;
  }
  return contract::bad_args(fmt::format("{}: an integer from {} to {}", name, 1, max));
}

bool is_sensitive_file_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string lower = lower_unicode(name);
  for (auto w : kSensitiveWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // "key" counts when no ASCII letter or digit touches it: "api_key.txt" matches, "monkey.txt"
  // does not. The search goes on after a failed hit, so "monkey-key" matches on the second. Bytes
  // of non-ASCII characters count as boundaries.
  for (std::size_t at = lower.find("key"); at != std::string::npos; at = lower.find("key", at + 1)) {
    const bool before_ok = at == 0 || !alnum(lower[at - 1]);
    const bool after_ok = at + 3 >= lower.size() || !alnum(lower[at + 3]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

std::variant<PreparedRead, json> check_file_tool_args(const json& input, const ReadCallContext& context) {
  auto path = path_arg(input);
  if (auto* e = std::get_if<json>(&path)) return std::move(*e);
  PreparedRead read;
  read.path_text = std::get<std::string>(path);
  // No upper limit applies, so a start beyond the end of the file passes here.
  auto start = int_arg(input, "start_line", std::numeric_limits<std::uint64_t>::max(), 1);
  if (auto* e = std::get_if<json>(&start)) return std::move(*e);
  read.start_line = std::get<std::uint64_t>(start);
  auto max_lines = int_arg(input, "max_lines", 200, 200);
  if (auto* e = std::get_if<json>(&max_lines)) return std::move(*e);
  read.max_lines = std::get<std::uint64_t>(max_lines);
  auto resolved = agent::prepare::resolve_path(read.path_text, context.policy);
  if (!resolved) return std::move(resolved.error());
  read.resolved = std::move(*resolved);
  // Tested before the file type, so a protected location gives the same error whether it is a
  // folder or a file.
  if (read.resolved.access.level == 0) return agent::prepare::protected_path_error();
  // Folders, pipes, sockets and devices are refused before any card is shown.
  if (read.resolved.is_folder || !read.resolved.is_regular_file) return agent::prepare::not_a_file_error();
  // Both names count, because a link called "notes.txt" may lead to "passwords.txt", and a telling
  // link name may lead to a plain one.
  read.sensitive = is_sensitive_file_name(file_name_of(read.path_text)) ||
                   is_sensitive_file_name(file_name_of(read.resolved.canonical));
  const std::string& canon = read.resolved.canonical;
  const auto slash = canon.find_last_of('/');
  bool granted = false;
  if (slash != std::string::npos) {
    const std::string parent = slash == 0 ? std::string("/") : canon.substr(0, slash);
    // The direct parent is looked up and no ancestor is tried: for "/home/u/docs/a/b.txt" the
    // folder asked about is "/home/u/docs/a".
    granted = context.granted_folders.contains(parent);
  }
  // A sensitive name asks for approval even at the open level or in a granted folder. Otherwise
  // level 1 passes freely, and levels 2 and 3 need the grant.
  read.needs_approval = read.sensitive || (read.resolved.access.level != 1 && !granted);
  return read;
}

// The text is returned untrimmed; blank, missing and non-string values all give nullopt.
std::optional<std::string> op_param_text(const json& params, std::string_view name) {
  const json* v = find_member(params, name);
  if (!is_non_blank_string(v)) return std::nullopt;
  return v->get<std::string>();
}

// The comparison is exact and case-sensitive. A missing value and an unlisted one both give
// nullopt, so callers report them with one message.
std::optional<std::string> op_param_choice(const json& params, std::string_view name,
                                           std::initializer_list<std::string_view> choices) {
  const json* v = find_member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  for (auto c : choices) {
    if (s == c) return s;
  }
  return std::nullopt;
}

// Returns an error text, or whether the operation can be reversed. Unknown parameter names are not
// looked at here; prepare_run_op does that afterwards.
std::variant<bool, std::string> check_op_params(std::string_view op_id, const json& params) {
  if (op_id == "install_ai_app") {
    if (!op_param_text(params, "app_id")) return std::string(kM1);
    return false;
  }
  if (op_id == "manage_mcp_servers") {
    auto action = op_param_choice(params, "action", {"list", "install"});
    if (!action) return std::string(kM2);
    if (*action == "install") {
      if (!op_param_text(params, "server")) return std::string(kM3);
      return true;
    }
    return false;
  }
  if (op_id == "heal_network_proxy") return true;
  if (op_id == "upgrade_optimize_tool") {
    if (!op_param_text(params, "tool_id")) return std::string(kM5);
    auto mode = op_param_choice(params, "mode", {"upgrade_and_optimize", "optimize_only", "upgrade_only"});
    if (!mode) return std::string(kM6);
    return *mode == "optimize_only";
  }
  if (op_id == "scan_ai_usage_report") {
    if (params.contains("days") && !days_ok(find_member(params, "days"))) return std::string(kM7);
    return false;
  }
  if (op_id == "configure_ai_app") {
    // Leaving preset_id out is valid and not reversible, but a preset_id that is present and blank
    // or null is an error.
    if (!params.contains("preset_id")) return false;
    if (!op_param_text(params, "preset_id")) return std::string(kM8);
    return true;
  }
  if (op_id == "switch_provider_profile") {
    auto action = op_param_choice(params, "action", {"sync_all", "import_legacy"});
    if (!action) return std::string(kM9);
    return *action == "import_legacy";
  }
  // Operations without parameter rules end here, and so does an unknown id, so the caller must
  // check the id itself.
  return false;
}

bool enum_contains(const json& values, std::string_view text) {
  if (!values.is_array()) return false;
  return std::any_of(values.begin(), values.end(),
                     [&](const json& v) { return v.is_string() && v.get_ref<const std::string&>() == text; });
}

// Keys are visited in sorted order, so {"b":1,"a":2} against an empty list reports "a". One name
// is returned even if several are unknown.
std::optional<std::string> first_unknown_key(const json& object, const std::vector<std::string_view>& names) {
  if (!object.is_object()) return std::nullopt;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(names.begin(), names.end(), it.key()) == names.end()) return it.key();
  }
  return std::nullopt;
}

// Unlike op_param_text, this keeps empty and blank strings.
std::optional<std::string> str_member(const json& object, std::string_view name) {
  const json* v = find_member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A PATH that is set but empty gives an empty string, distinct from nullopt for one that is not
// set.
std::optional<std::string> env_path_value(const own_endpoint::ToolEnv& env) {
  auto it = env.vars.find("PATH");
  if (it == env.vars.end()) return std::nullopt;
  return it->second;
}

// The tool switches are applied before the dispatch, so a switched-off tool is rejected even if it
// would need no consent.
PreparedCall prepare_call(const ToolCall& call, const ReadCallContext& context) {
  auto found = find_tool(call.name, context.switches);
  if (auto* e = std::get_if<json>(&found)) return Rejected{std::move(*e)};
  const std::string_view name = std::get<contract::ToolSpec>(found).name;
  // These tools are ready without consent, and their input is not examined at this stage.
  if (name == "list_dir" || name == "find_files" || name == "system_info" || name == "list_installed_apps" ||
      name == "get_env" || name == "read_tool_config" || name == "reveal_folder" ||
      name == "run_diagnostic") {
    return Ready{};
  }
  if (name == "read_text_file") return prepare_read_text_file(call.input, context);
  if (name == "net_check") return prepare_net_check(call.input, context);
  if (name == "run_op") return prepare_run_op(call.input);
  if (name == "run_template") {
    auto prepared = agent::tools::templates::prepare_run_template(call.input, context.tool_env);
    if (!prepared) return Rejected{std::move(prepared.error())};
    return NeedsConsent{agent::tools::templates::template_change(std::move(*prepared))};
  }
  // A tool that the contract allows but no branch names falls through to the rejection below, so a
  // new tool needs its own branch here.
  if (name == "edit_config") return prepare_edit_config_call(call.input, context);
  // run_command never runs: nothing is offered.
  return Rejected{agent::driver::not_implemented_error()};
}

}  // namespace tv4::agent::prepare
