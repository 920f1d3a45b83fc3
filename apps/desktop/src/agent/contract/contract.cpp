/*
 * Turns the embedded JSON contract text into a ToolContract, or into one message that names the
 * path of the first fault met. parse_contract opens the root as a Rec and hands each section to
 * its own reader, which opens further records and passes down a growing path such as
 * `contract.tools[2]`. TRY carries a failure up through every level, so a partly filled contract
 * never gets out. tool_contract wraps this in a process-wide ContractOnce, which parses on first
 * use.
 */
#include "agent/contract/contract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "agent_tool_contract.hpp"
#include "json/reader.hpp"

namespace tv4::agent::contract {

namespace {

using json::Kind;
using json::Value;
using Fail = std::unexpected<std::string>;

// The error side is a plain message for every T, so one Fail value converts to whichever Result a
// reader returns.
template <typename T>
using Result = std::expected<T, std::string>;

std::string join_fields(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (auto f : fields) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", f);
  }
  return out;
}

// Repeated keys anywhere below a value (the schema objects included).
std::optional<std::string> first_repeat(const Value& v, const std::string& at) {
  // Rec::open checks only the record's own level, while a schema is free-form and can nest, so
  // this walks depth first. An object's own keys are checked before its children, and the path
  // grows on the way, as in `contract.tools[0].input_schema.properties`.
  if (v.is_object()) {
    auto reps = v.repeated_keys();
    if (!reps.empty()) return fmt::format("{}: duplicate field `{}`", at, reps.front());
    for (const auto& m : v.members()) {
      if (auto r = first_repeat(m.value, at + "." + m.name)) return r;
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      if (auto r = first_repeat(v.items()[i], fmt::format("{}[{}]", at, i))) return r;
    }
  }
  return std::nullopt;
}

// One strict record: only the listed fields, each at most once.
class Rec {
 public:
  // The constructor is private, so a Rec in hand has already passed the object, repeat and
  // unknown-field checks. A missing field is not noticed here but when req asks for it.
  static Result<Rec> open(const Value& v, std::string at, std::initializer_list<std::string_view> fields) {
    if (!v.is_object()) return Fail(fmt::format("{}: expected an object", at));
    auto reps = v.repeated_keys();
    if (!reps.empty()) return Fail(fmt::format("{}: duplicate field `{}`", at, reps.front()));
    for (const auto& m : v.members()) {
      if (std::find(fields.begin(), fields.end(), m.name) == fields.end()) {
        return Fail(
            fmt::format("{}: unknown field `{}`, expected one of {}", at, m.name, join_fields(fields)));
      }
    }
    return Rec(v, std::move(at));
  }

  std::string where(std::string_view field) const { return fmt::format("{}.{}", at_, field); }

  // Absent, or null where null means absent.
  const Value* opt(std::string_view field, bool null_is_absent = true) const {
    // With `null_is_absent` false a null is handed back like any other value, and the type check
    // that follows rejects it.
    const Value* f = v_->find(field);
    if (f && null_is_absent && f->is_null()) return nullptr;
    return f;
  }
  Result<const Value*> req(std::string_view field) const {
    // A null counts as present here, so it fails later as the wrong type and not as a missing
    // field.
    const Value* f = v_->find(field);
    if (!f) return Fail(fmt::format("{}: missing field `{}`", at_, field));
    return f;
  }

 private:
  Rec(const Value& v, std::string at) : v_(&v), at_(std::move(at)) {}
  // Borrowed: the parsed document must outlive the Rec and the Value pointers it hands out.
  const Value* v_;
  std::string at_;
};

Result<std::string> as_text(const Value& v, const std::string& at) {
  if (!v.is_string()) return Fail(fmt::format("{}: expected a string", at));
  return v.as_string();
}
Result<bool> as_flag(const Value& v, const std::string& at) {
  if (!v.is_boolean()) return Fail(fmt::format("{}: expected a boolean", at));
  return v.as_boolean();
}
Result<std::vector<std::string>> as_texts(const Value& v, const std::string& at) {
  if (!v.is_array()) return Fail(fmt::format("{}: expected a list of strings", at));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.items().size(); ++i) {
    auto t = as_text(v.items()[i], fmt::format("{}[{}]", at, i));
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}
// Takes both integer kinds. The range test comes before the cast: 9223372036854775807 passes, and
// 9223372036854775808 fails instead of turning negative.
Result<std::int64_t> as_i64(const Value& v, const std::string& at) {
  if (v.kind() == Kind::Signed) return v.as_signed();
  if (v.kind() == Kind::Unsigned && v.as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  return Fail(fmt::format("{}: expected a signed 64-bit integer", at));
}

// Unwraps a Result into `var`, or returns its error from the enclosing function. It expands to
// three statements that declare `var` and `var_r` in the current scope, so it cannot be the body
// of an if without braces, and a name can be used once per scope.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return Fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

Result<std::string> req_text(const Rec& r, std::string_view f) {
  TRY(v, r.req(f));
  return as_text(*v, r.where(f));
}
Result<bool> req_flag(const Rec& r, std::string_view f) {
  TRY(v, r.req(f));
  return as_flag(*v, r.where(f));
}
Result<std::vector<std::string>> req_texts(const Rec& r, std::string_view f) {
  TRY(v, r.req(f));
  return as_texts(*v, r.where(f));
}
// Two layers: the Result tells whether the read failed, the optional inside whether the field was
// there. An absent or null field is a success with an empty optional, unlike an empty list, which
// comes back as a list with no items.
Result<std::optional<std::vector<std::string>>> opt_texts(const Rec& r, std::string_view f) {
  const Value* v = r.opt(f);
  if (!v) return std::optional<std::vector<std::string>>{};
  TRY(t, as_texts(*v, r.where(f)));
  return std::optional<std::vector<std::string>>(std::move(t));
}
Result<std::optional<std::string>> opt_text(const Rec& r, std::string_view f) {
  const Value* v = r.opt(f);
  if (!v) return std::optional<std::string>{};
  TRY(t, as_text(*v, r.where(f)));
  return std::optional<std::string>(std::move(t));
}

// An ordered map read strictly: a repeated key fails.
template <typename T, typename F>
Result<std::map<std::string, T>> as_map(const Value& v, const std::string& at, F&& item) {
  // `item` gets each value with its own path and the first failure ends the read. The repeat check
  // has to come first, because emplace would silently keep just one of two equal keys. The map is
  // ordered by key, not as in the document.
  if (!v.is_object()) return Fail(fmt::format("{}: expected an object", at));
  auto reps = v.repeated_keys();
  if (!reps.empty()) return Fail(fmt::format("{}: duplicate field `{}`", at, reps.front()));
  std::map<std::string, T> out;
  for (const auto& m : v.members()) {
    TRY(x, item(m.value, at + "." + m.name));
    out.emplace(m.name, std::move(x));
  }
  return out;
}

// `risk` is taken as free text here; no value of it is refused.
Result<ToolDef> tool_def(const Value& v, const std::string& at) {
  TRY(r, Rec::open(v, at, {"name", "description", "risk", "log_summary", "advanced", "input_schema"}));
  ToolDef d;
  TRY(name, req_text(r, "name"));
  TRY(desc, req_text(r, "description"));
  TRY(risk, req_text(r, "risk"));
  TRY(log_summary, req_flag(r, "log_summary"));
  TRY(advanced, req_flag(r, "advanced"));
  TRY(schema, r.req("input_schema"));
  // The schema is searched for repeats while it is still a Value, since the nlohmann object it
  // becomes holds each key once and could no longer show them. Nothing else about the schema is
  // judged.
  if (auto rep = first_repeat(*schema, r.where("input_schema"))) return Fail(*rep);
  d.name = std::move(name);
  d.description = std::move(desc);
  d.risk = std::move(risk);
  d.log_summary = log_summary;
  d.advanced = advanced;
  d.input_schema = json::to_nlohmann(*schema);
  return d;
}

// Every field is optional, so an empty object is accepted and gives a rule with no pattern, enum
// or integer range and both flags false.
Result<KeyRule> key_rule(const Value& v, const std::string& at) {
  TRY(r, Rec::open(v, at, {"pattern", "enum", "integer", "boolean", "as_string"}));
  KeyRule k;
  TRY(pattern, opt_text(r, "pattern"));
  TRY(en, opt_texts(r, "enum"));
  k.pattern = std::move(pattern);
  k.enum_values = std::move(en);
  if (const Value* i = r.opt("integer")) {
    // The list must hold exactly two items: [1, 65535] becomes the pair {1, 65535}, while [1]
    // fails with the path of `integer`.
    if (!i->is_array() || i->items().size() != 2) {
      return Fail(fmt::format("{}: expected a pair of integers", r.where("integer")));
    }
    TRY(lo, as_i64(i->items()[0], r.where("integer") + "[0]"));
    TRY(hi, as_i64(i->items()[1], r.where("integer") + "[1]"));
    k.integer = std::pair{lo, hi};
  }
  // The two flags may be absent, never null.
  for (auto [field, out] : {std::pair{"boolean", &k.boolean}, std::pair{"as_string", &k.as_string}}) {
    if (const Value* f = r.opt(field, false)) {
      TRY(b, as_flag(*f, r.where(field)));
      *out = b;
    }
  }
  return k;
}

Result<EditFileRule> edit_file(const Value& v, const std::string& at) {
  TRY(r, Rec::open(v, at, {"id", "app_id", "path", "format", "keys"}));
  EditFileRule f;
  TRY(id, req_text(r, "id"));
  TRY(app_id, req_text(r, "app_id"));
  TRY(path, req_text(r, "path"));
  TRY(format, req_text(r, "format"));
  TRY(keys_v, r.req("keys"));
  // Each entry goes through key_rule with the key added to the path, so a fault deep in a rule
  // still names its file index and key.
  TRY(keys, as_map<KeyRule>(*keys_v, r.where("keys"), key_rule));
  f.id = std::move(id);
  f.app_id = std::move(app_id);
  f.path = std::move(path);
  f.format = std::move(format);
  f.keys = std::move(keys);
  return f;
}

// The first bad file entry fails the whole table. The three lists of exclusions must be present,
// though each may be empty, so leaving one out by mistake cannot pass for "nothing excluded".
Result<EditConfigTable> edit_config(const Value& v, const std::string& at) {
  TRY(r, Rec::open(v, at, {"files", "never_keys", "never_key_substrings", "never_files"}));
  EditConfigTable t;
  TRY(files, r.req("files"));
  if (!files->is_array()) return Fail(fmt::format("{}: expected a list", r.where("files")));
  for (std::size_t i = 0; i < files->items().size(); ++i) {
    TRY(f, edit_file(files->items()[i], fmt::format("{}[{}]", r.where("files"), i)));
    t.files.push_back(std::move(f));
  }
  TRY(nk, req_texts(r, "never_keys"));
  TRY(ns, req_texts(r, "never_key_substrings"));
  TRY(nf, req_texts(r, "never_files"));
  t.never_keys = std::move(nk);
  t.never_key_substrings = std::move(ns);
  t.never_files = std::move(nf);
  return t;
}

Result<ParamRule> param_rule(const Value& v, const std::string& at) {
  TRY(r, Rec::open(v, at, {"list", "enum", "pattern", "by_key"}));
  ParamRule p;
  TRY(list, opt_text(r, "list"));
  TRY(en, opt_texts(r, "enum"));
  TRY(pattern, opt_text(r, "pattern"));
  p.list = std::move(list);
  p.enum_values = std::move(en);
  p.pattern = std::move(pattern);
  if (const Value* b = r.opt("by_key")) {
    // Recursive: each `by_key` entry is a full ParamRule and may carry a `by_key` of its own, so
    // the depth is set by the document.
    TRY(m, as_map<ParamRule>(*b, r.where("by_key"), param_rule));
    p.by_key = std::move(m);
  }
  return p;
}

// `read_old`, `timeout_s` and `watch` may be absent or null; the other fields must be given,
// `reversible` included, so its default in the struct is never relied on after a parse.
Result<TemplateDef> template_def(const Value& v, const std::string& at) {
  TRY(r,
      Rec::open(v, at, {"os", "program", "args", "params", "read_old", "reversible", "timeout_s", "watch"}));
  TemplateDef t;
  TRY(os, req_texts(r, "os"));
  TRY(program, req_text(r, "program"));
  TRY(args, req_texts(r, "args"));
  TRY(params_v, r.req("params"));
  TRY(params, as_map<ParamRule>(*params_v, r.where("params"), param_rule));
  TRY(read_old, opt_texts(r, "read_old"));
  TRY(reversible, req_flag(r, "reversible"));
  TRY(watch, opt_text(r, "watch"));
  if (const Value* s = r.opt("timeout_s")) {
    // A negative or fractional number fails. An absent field leaves the optional empty, which
    // stays distinct from an explicit 0.
    if (s->kind() != Kind::Unsigned) {
      return Fail(fmt::format("{}: expected an unsigned integer", r.where("timeout_s")));
    }
    t.timeout_s = s->as_unsigned();
  }
  t.os = std::move(os);
  t.program = std::move(program);
  t.args = std::move(args);
  t.params = std::move(params);
  t.read_old = std::move(read_old);
  t.reversible = reversible;
  t.watch = std::move(watch);
  return t;
}

// `which_target_pattern` is stored as text and not compiled here, so a malformed expression does
// not fail the parse. The same holds for the patterns in key and parameter rules.
Result<DiagnosticsTable> diagnostics(const Value& v, const std::string& at) {
  TRY(r,
      Rec::open(v, at,
                {"checks", "which_target_pattern", "version_tools", "npm_config_keys", "git_config_keys"}));
  DiagnosticsTable d;
  TRY(checks, req_texts(r, "checks"));
  TRY(which, req_text(r, "which_target_pattern"));
  TRY(vt, req_texts(r, "version_tools"));
  TRY(nk, req_texts(r, "npm_config_keys"));
  TRY(gk, req_texts(r, "git_config_keys"));
  d.checks = std::move(checks);
  d.which_target_pattern = std::move(which);
  d.version_tools = std::move(vt);
  d.npm_config_keys = std::move(nk);
  d.git_config_keys = std::move(gk);
  return d;
}

// All three lists are required, but an empty one is accepted.
Result<GetEnvTable> get_env(const Value& v, const std::string& at) {
  TRY(r, Rec::open(v, at, {"allow", "deny", "redact_values"}));
  GetEnvTable g;
  TRY(allow, req_texts(r, "allow"));
  TRY(deny, req_texts(r, "deny"));
  TRY(rv, req_texts(r, "redact_values"));
  g.allow = std::move(allow);
  g.deny = std::move(deny);
  g.redact_values = std::move(rv);
  return g;
}

}  // namespace

// Parsing does not demand unique tool names, so the first match wins. The pointer leads into
// `tools` and lasts only as long as that vector is left unchanged.
const ToolDef* ToolContract::find_tool(std::string_view name) const {
  for (const auto& t : tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// A missing embedded file gives an empty view and no error here; as empty text is not valid JSON,
// the failure shows up in the parse.
std::string_view contract_text() {
  const auto* file = embedded::agent_tool_contract().find("contracts/agent_tools.json");
  return file ? file->data : std::string_view{};
}

std::expected<ToolContract, std::string> parse_contract(std::string_view text) {
  // `doc` has to live to the end of the function because every Rec and Value pointer below leads
  // into it. The returned contract holds its own copies.
  auto doc = json::parse_strict(text);
  if (!doc) return Fail(doc.error().message());
  const std::string at = "contract";
  TRY(r, Rec::open(*doc, at,
                   {"version", "tools", "edit_config", "diagnostics", "templates", "lists",
                    "net_check_allow_hosts", "get_env"}));
  ToolContract c;
  TRY(version, r.req("version"));
  // Checked before the cast, which would wrap: 4294967295 passes, while 4294967296 would become 0.
  if (version->kind() != Kind::Unsigned ||
      version->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(fmt::format("{}: expected an unsigned 32-bit integer", r.where("version")));
  }
  c.version = static_cast<std::uint32_t>(version->as_unsigned());
  TRY(tools, r.req("tools"));
  if (!tools->is_array()) return Fail(fmt::format("{}: expected a list", r.where("tools")));
  for (std::size_t i = 0; i < tools->items().size(); ++i) {
    TRY(t, tool_def(tools->items()[i], fmt::format("{}[{}]", r.where("tools"), i)));
    c.tools.push_back(std::move(t));
  }
  // The sections are read in this fixed order, which decides the fault reported when there are
  // several.
  TRY(ec_v, r.req("edit_config"));
  TRY(ec, edit_config(*ec_v, r.where("edit_config")));
  TRY(dg_v, r.req("diagnostics"));
  TRY(dg, diagnostics(*dg_v, r.where("diagnostics")));
  TRY(tp_v, r.req("templates"));
  TRY(tp, as_map<TemplateDef>(*tp_v, r.where("templates"), template_def));
  TRY(ls_v, r.req("lists"));
  TRY(ls, as_map<std::vector<std::string>>(*ls_v, r.where("lists"), as_texts));
  TRY(hosts, req_texts(r, "net_check_allow_hosts"));
  TRY(ge_v, r.req("get_env"));
  TRY(ge, get_env(*ge_v, r.where("get_env")));
  c.edit_config = std::move(ec);
  c.diagnostics = std::move(dg);
  c.templates = std::move(tp);
  c.lists = std::move(ls);
  c.net_check_allow_hosts = std::move(hosts);
  c.get_env = std::move(ge);
  return c;
}

#undef TRY

const ToolContract& ContractOnce::get() {
  // A failed parse comes back as a value, so the lambda ends normally and the flag is spent.
  // Throwing inside it would leave the flag unset and make the next caller parse again, which is
  // why the throw sits after the call.
  std::call_once(once_, [this] {
    ++parses_;
    parsed_ = parse_contract(text_);
  });
  // `*parsed_` is the expected and `**parsed_` the contract inside it. The optional is always
  // filled once call_once has returned.
  if (!*parsed_) {
    throw std::runtime_error(fmt::format("{}; the agent tool contract must parse", parsed_->error()));
  }
  return **parsed_;
}

const ToolContract& tool_contract() {
  // The static is set up once even when several threads arrive together, and the reference handed
  // out stays valid until the process shuts down.
  static ContractOnce once(contract_text());
  return once.get();
}

}  // namespace tv4::agent::contract
