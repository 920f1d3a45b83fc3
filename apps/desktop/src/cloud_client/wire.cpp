#include "cloud_client/wire.hpp"

#include <fmt/format.h>

#include <limits>

#include "json/reader.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::cloud_client {

namespace {

using nlohmann::ordered_json;

// A reader's refusal on its way out of nested readers; never leaves this file.
struct Refusal {
  std::string message;
};

template <class T>
T take(std::expected<T, json::RecordError> value, std::string_view where = {}) {
  if (!value) throw Refusal{std::string(where) + value.error().message()};
  return std::move(*value);
}

void put_optional(ordered_json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

std::expected<std::string, std::string> dump(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

double number_of(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Unsigned: return static_cast<double>(v.as_unsigned());
    case json::Kind::Signed: return static_cast<double>(v.as_signed());
    default: return v.as_float();
  }
}

json::Record open_object(const json::Value& v, std::initializer_list<std::string_view> fields,
                         std::string_view where) {
  if (!v.is_object()) throw Refusal{std::string(where) + "expected a JSON object"};
  // Unknown keys are skipped, but not when repeated: the body is ambiguous then.
  if (auto repeated = v.repeated_keys(); !repeated.empty())
    throw Refusal{std::string(where) + "key '" + repeated.front() + "' given more than once"};
  return take(json::Record::open(v, fields), where);
}

std::vector<nlohmann::json> any_list(const json::Record& r, std::string_view field, std::string_view where) {
  std::vector<nlohmann::json> out;
  for (const auto& item : take(r.list(field), where).get()) out.push_back(json::to_nlohmann(item));
  return out;
}

CloudKbReferenceWire kb_reference_from(const json::Value& v, std::string_view where) {
  const auto r = open_object(
      v,
      {"doc_id", "title", "blueprint_id", "rrf_score", "source", "slug", "target_app", "okf_type",
       "l0_abstract", "l1_overview", "l2_detail_md", "trust_level", "freshness_status", "last_verified_at",
       "stale_after", "applicable_targets", "version_warning", "rerank_score", "artifacts"},
      where);
  CloudKbReferenceWire ref;
  ref.doc_id = take(r.text("doc_id"), where);
  ref.title = take(r.text("title"), where);
  ref.blueprint_id = take(r.optional_text("blueprint_id"), where);
  if (const json::Value* score = r.find("rrf_score")) {
    if (!score->is_number()) throw Refusal{std::string(where) + "key 'rrf_score' must be a number"};
    ref.rrf_score = number_of(*score);
  }
  ref.source = take(r.optional_text("source"), where);
  ref.slug = take(r.optional_text("slug"), where);
  ref.target_app = take(r.optional_text("target_app"), where);
  ref.okf_type = take(r.optional_text("okf_type"), where);
  ref.l0_abstract = take(r.optional_text("l0_abstract"), where);
  ref.l1_overview = take(r.optional_text("l1_overview"), where);
  ref.l2_detail_md = take(r.optional_text("l2_detail_md"), where);
  ref.trust_level = take(r.optional_text("trust_level"), where);
  ref.freshness_status = take(r.optional_text("freshness_status"), where);
  ref.last_verified_at = take(r.optional_text("last_verified_at"), where);
  ref.stale_after = take(r.optional_text("stale_after"), where);
  ref.applicable_targets = any_list(r, "applicable_targets", where);
  ref.version_warning = take(r.optional_text("version_warning"), where);
  if (const json::Value* rerank = r.find("rerank_score")) {
    if (rerank->is_null()) {
      ref.rerank_score.emplace(std::nullopt);
    } else if (rerank->is_number()) {
      ref.rerank_score.emplace(number_of(*rerank));
    } else {
      throw Refusal{std::string(where) + "key 'rerank_score' must be a number or null"};
    }
  }
  ref.artifacts = any_list(r, "artifacts", where);
  return ref;
}

SuggestedPcOp suggested_op_from(const json::Value& v, std::string_view where) {
  const auto r = open_object(v, {"op_id", "label", "summary", "params", "risk"}, where);
  SuggestedPcOp op;
  op.op_id = take(r.text("op_id"), where);
  op.label = take(r.text("label"), where);
  op.summary = take(r.text("summary"), where);
  if (const json::Value* params = r.find("params")) op.params = json::to_nlohmann(*params);
  op.risk = take(r.optional_text("risk"), where).value_or("safe");
  return op;
}

template <class Fn>
auto read_body(std::string_view body, Fn read) -> std::expected<decltype(read(json::Value{})), std::string> {
  auto doc = json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error().message());
  try {
    return read(*doc);
  } catch (const Refusal& r) {
    return std::unexpected(r.message);
  }
}

enum class Family { None, Any, Macos, Windows, Linux };

Family family_of(std::string_view raw) {
  const std::string name = text::ascii_lower(text::trim(raw));
  const std::string_view n = name;
  auto has = [&](std::string_view part) { return n.find(part) != std::string_view::npos; };
  if (n == "*" || n == "all" || n == "any" || n == "cross-platform" || n == "multi") return Family::Any;
  if (n == "mac" || n == "osx" || has("macos") || has("darwin") || n.starts_with("mac-") ||
      n.starts_with("osx"))
    return Family::Macos;
  if (n == "win" || n.starts_with("win32") || n.starts_with("win64") || n.starts_with("win10") ||
      n.starts_with("win11") || has("windows"))
    return Family::Windows;
  if (has("linux") || has("ubuntu") || has("debian") || has("fedora") || has("wsl")) return Family::Linux;
  return Family::None;
}

}  // namespace

std::string first_chars(std::string_view s, std::size_t max_chars) { return text::cut_chars(s, max_chars); }

std::expected<std::string, std::string> write_turn_request(const CloudQuillTurnRequest& request) {
  ordered_json out;
  out["session_token"] = request.session_token;
  out["ui_lang"] = request.ui_lang;
  out["intent_type"] = request.intent_type;
  put_optional(out, "target_app", request.target_app);
  out["user_input"] = request.user_input;
  // A key-sorted map on the wire.
  out["os_summary"] = ordered_json{{"app_version", request.os_summary.app_version},
                                   {"detected_tools", request.os_summary.detected_tools},
                                   {"os", request.os_summary.os}};
  if (!request.history.empty()) {
    ordered_json history = ordered_json::array();
    for (const auto& turn : request.history)
      history.push_back(ordered_json{{"role", turn.role}, {"content", turn.content}});
    out["history"] = std::move(history);
  }
  if (request.provider_context) {
    const ProviderContext& p = *request.provider_context;
    ordered_json ctx;
    ctx["mode"] = p.mode;
    ctx["relay_host"] = p.relay_host;
    put_optional(ctx, "anthropic_base", p.anthropic_base);
    put_optional(ctx, "openai_base", p.openai_base);
    put_optional(ctx, "profile_id", p.profile_id);
    put_optional(ctx, "profile_name", p.profile_name);
    put_optional(ctx, "docs_url", p.docs_url);
    put_optional(ctx, "support_url", p.support_url);
    out["provider_context"] = std::move(ctx);
  } else if (request.relay_context) {
    out["relay_context"] = true;
  }
  if (request.capabilities) {
    out["capabilities"] = ordered_json{{"agent_tools", request.capabilities->agent_tools},
                                       {"tools", request.capabilities->tools}};
  }
  return dump(out);
}

std::expected<std::string, std::string> write_session_init_request(const SessionInitRequest& request) {
  ordered_json out;
  out["device_id_hash"] = request.device_id_hash;
  out["app_version"] = request.app_version;
  out["os_version"] = request.os_version;
  put_optional(out, "desktop_session_token", request.desktop_session_token);
  return dump(out);
}

std::expected<CloudQuillTurnResponse, std::string> read_turn_response(std::string_view body) {
  return read_body(body, [](const json::Value& v) {
    const auto r = open_object(v, {"reply", "action", "kb_references", "suggested_ops"}, "");
    CloudQuillTurnResponse out;
    out.reply = take(r.text("reply"));
    out.action = take(r.optional_text("action")).value_or("reply_only");
    const auto& refs = take(r.list("kb_references")).get();
    for (std::size_t i = 0; i < refs.size(); ++i)
      out.kb_references.push_back(kb_reference_from(refs[i], fmt::format("kb_references[{}]: ", i)));
    const auto& ops = take(r.list("suggested_ops")).get();
    for (std::size_t i = 0; i < ops.size(); ++i)
      out.suggested_ops.push_back(suggested_op_from(ops[i], fmt::format("suggested_ops[{}]: ", i)));
    return out;
  });
}

std::expected<SessionInitResponse, std::string> read_session_init_response(std::string_view body) {
  return read_body(body, [](const json::Value& v) {
    const auto r = open_object(v, {"session_token", "expires_in"}, "");
    SessionInitResponse out;
    out.session_token = take(r.text("session_token"));
    if (const json::Value* expires = r.find("expires_in"); expires && !expires->is_null()) {
      if (expires->kind() != json::Kind::Unsigned)
        throw Refusal{"key 'expires_in' must be a non-negative integer"};
      out.expires_in = expires->as_unsigned();
    }
    return out;
  });
}

std::optional<std::string> host_match(const std::optional<std::string>& version_warning,
                                      const std::vector<nlohmann::json>& applicable_targets) {
  if (version_warning && !text::trim(*version_warning).empty()) return "version_mismatch";
  if (applicable_targets.empty()) return std::nullopt;
  bool mismatch = false;
  for (const auto& target : applicable_targets) {
    if (!target.is_object()) continue;
    auto os = target.find("os");
    if (os == target.end()) continue;
    std::vector<std::string> names;
    if (os->is_string()) {
      names.push_back(os->get<std::string>());
    } else if (os->is_array()) {
      for (const auto& n : *os)
        if (n.is_string()) names.push_back(n.get<std::string>());
    }
    for (const auto& name : names) {
      switch (family_of(name)) {
        case Family::Any:
        case Family::Macos: return "compatible";
        case Family::Windows:
        case Family::Linux: mismatch = true; break;
        case Family::None: break;
      }
    }
  }
  return mismatch ? "os_mismatch" : "compatible";
}

std::vector<kb_store::KbSearchHit> kb_hits_from_references(std::vector<CloudKbReferenceWire> references) {
  std::vector<kb_store::KbSearchHit> hits;
  hits.reserve(references.size());
  for (auto& ref : references) {
    kb_store::KbSearchHit hit;
    hit.host_match = host_match(ref.version_warning, ref.applicable_targets);
    hit.slug = ref.slug ? *ref.slug : ref.doc_id;
    hit.doc_id = std::move(ref.doc_id);
    hit.category = ref.okf_type.value_or("knowledge");
    hit.target_app = ref.target_app.value_or("general");
    hit.blueprint_id = std::move(ref.blueprint_id);
    hit.title = std::move(ref.title);
    hit.description = ref.l1_overview ? *ref.l1_overview : ref.l0_abstract.value_or("");
    hit.quick_answer = ref.l0_abstract   ? *ref.l0_abstract
                       : ref.l1_overview ? first_chars(*ref.l1_overview, 240)
                                         : std::string();
    hit.score = ref.rrf_score;
    hit.source = ref.source ? std::move(ref.source) : std::optional<std::string>("cloud_okf_v03");
    static_cast<kb_store::KbLayers&>(hit) = std::move(static_cast<kb_store::KbLayers&>(ref));
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace tv4::cloud_client
