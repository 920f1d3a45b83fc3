#include "server/replies.hpp"

#include "app/version.hpp"
#include "app_state/app_state.hpp"
#include "i18n/text.hpp"

namespace tv4::server {

namespace {

constexpr std::string_view kLoginEn =
    "Sign in to your free Tolvane account (Google or Email code) to unlock daily $5 free AI quota, 1-click "
    "installs, and HD report export.";
constexpr std::string_view kLoginRu =
    "Войдите в бесплатный аккаунт Tolvane (Google или код на email), чтобы открыть квоту 500 "
    "₽/день, "
    "установку в "
    "1 клик и экспорт отчётов.";
constexpr std::string_view kLoginZh =
    "请先登录免费 Tolvane 账号（邮箱验证码或 Google 一键登录），即可免费解锁每日 ¥35 AI "
    "对话额度、一键安装调优与高清战报导出。";

using json = nlohmann::json;

// Builds the part of the document the shape names and notes the first
// repeated key there, which the default reader would silently resolve to the
// last value. Everything else is only checked by the parser.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  explicit StrictSax(const JsonShape& shape) : shape_(shape) {}

  json root;
  std::optional<std::string> duplicate;
  std::string error;

  // Values are made only where they are kept: nothing is allocated for the
  // parts of the body that are only checked.
  bool null() override {
    return put([] { return json(nullptr); });
  }
  bool boolean(bool v) override {
    return put([v] { return json(v); });
  }
  bool number_integer(number_integer_t v) override {
    return put([v] { return json(v); });
  }
  bool number_unsigned(number_unsigned_t v) override {
    return put([v] { return json(v); });
  }
  bool number_float(number_float_t v, const string_t&) override {
    return put([v] { return json(v); });
  }
  bool string(string_t& v) override {
    return put([&v] { return json(std::move(v)); });
  }
  bool binary(binary_t& v) override {
    return put([&v] { return json::binary(std::move(v)); });
  }
  bool start_object(std::size_t) override { return open(JsonShape::Of::Object); }
  bool key(string_t& k) override {
    if (skipping_ > 0) return true;
    auto& f = stack_.back();
    f.wanted = false;
    if (f.shape->of == JsonShape::Of::Any) {
      f.wanted = true;
      f.child = f.shape;
    }
    for (const auto& [name, sub] : f.shape->members) {
      if (name != k) continue;
      f.wanted = true;
      f.child = sub;
      break;
    }
    if (!f.wanted) return true;
    if (f.value->contains(k) && !duplicate) duplicate = path_text() + "duplicate field `" + k + "`";
    f.key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonShape::Of::List); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    json* value;
    const JsonShape* shape;
    std::string key;
    bool wanted = false;
    const JsonShape* child = nullptr;
  };
  const JsonShape& shape_;
  std::vector<Frame> stack_;
  // Depth inside a container that is not built.
  std::size_t skipping_ = 0;

  std::string path_text() const {
    std::string p;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const auto& f = stack_[i];
      if (f.value->is_object()) {
        if (!p.empty()) p += '.';
        p += f.key;
      } else {
        p += "[" + std::to_string(f.value->size() - 1) + "]";
      }
    }
    return p.empty() ? p : p + ": ";
  }
  // Where the next value goes and the shape it should have; nullptr when it
  // is not kept.
  json* slot(const JsonShape*& shape) {
    shape = nullptr;
    if (stack_.empty()) {
      shape = &shape_;
      return &root;
    }
    auto& f = stack_.back();
    if (f.value->is_array()) {
      shape = f.shape->of == JsonShape::Of::Any ? f.shape : f.shape->items;
      f.value->push_back(nullptr);
      return &f.value->back();
    }
    // A repeated key keeps its first value; the request is refused anyway.
    if (!f.wanted || f.value->contains(f.key)) return nullptr;
    shape = f.child;
    return &(*f.value)[f.key];
  }
  template <class Make>
  bool put(Make make) {
    if (skipping_ > 0) return true;
    const JsonShape* shape;
    if (json* s = slot(shape)) *s = make();
    return true;
  }
  bool open(JsonShape::Of of) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    const JsonShape* shape;
    json* s = slot(shape);
    if (s) *s = of == JsonShape::Of::Object ? json::object() : json::array();
    if (!s || !shape || (shape->of != of && shape->of != JsonShape::Of::Any)) {
      skipping_ = 1;
      return true;
    }
    stack_.push_back({s, shape});
    return true;
  }
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    stack_.pop_back();
    return true;
  }
};

std::string strip_exception_id(std::string text) {
  // "[json.exception.parse_error.101] parse error at line 1, ..." -> "parse error at line 1, ..."
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

bool is_json_media_type(std::string_view value) {
  auto semi = value.find(';');
  auto mt = http::to_lower(value.substr(0, semi));
  while (!mt.empty() && (mt.back() == ' ' || mt.back() == '\t')) mt.pop_back();
  while (!mt.empty() && (mt.front() == ' ' || mt.front() == '\t')) mt.erase(0, 1);
  auto slash = mt.find('/');
  if (slash == std::string::npos) return false;
  auto type = std::string_view(mt).substr(0, slash);
  auto sub = std::string_view(mt).substr(slash + 1);
  return type == "application" && (sub == "json" || (sub.size() > 5 && sub.ends_with("+json")));
}

}  // namespace

Response json_reply_body(const nlohmann::ordered_json& value) { return http::status_json_reply(200, value); }

std::string_view login_required_text(std::string_view lang) {
  // Japanese and Korean readers get the Chinese prompt.
  return i18n::Text{kLoginZh, kLoginZh, kLoginEn, kLoginZh, kLoginZh, kLoginRu}.pick(lang);
}

Response healthz(const app_state::AppState& state) {
  // Every tool's health check asks this: written out directly rather than
  // built as a JSON value and dumped each time. The version is escaped once.
  static const std::string version = nlohmann::json(std::string(app::version())).dump();
  std::string body = R"({"status":"ok","app":"Tolvane","version":)";
  body += version;
  body += R"(,"port":)";
  body += std::to_string(state.ui_port);
  body += '}';
  return Response::with_type(200, "application/json", std::move(body));
}

JsonShape JsonShape::flat(std::initializer_list<std::string_view> names) {
  static const JsonShape kScalar;
  JsonShape shape{Of::Object, {}, nullptr};
  for (std::string_view name : names) shape.members.emplace_back(name, &kScalar);
  return shape;
}

std::expected<nlohmann::json, Response> extract_json(const Request& req, const JsonShape& shape) {
  auto ct = req.headers.get("Content-Type");
  if (!ct || !http::is_visible_ascii(*ct) || !is_json_media_type(*ct))
    return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  StrictSax sax(shape);
  bool ok = json::sax_parse(req.body, &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok)
    return std::unexpected(
        Response::text(400, "Failed to parse the request body as JSON: " + strip_exception_id(sax.error)));
  if (sax.duplicate) return std::unexpected(shape_refusal(*sax.duplicate));
  return std::move(sax.root);
}

std::expected<http::Query, Response> extract_query(const Request& req) {
  auto q = http::Query::parse(req.query);
  if (!q) return std::unexpected(query_refusal(q.error()));
  return std::move(*q);
}

Response query_refusal(const std::string& detail) {
  return Response::text(400, "Failed to deserialize query string: " + detail);
}

Response shape_refusal(const std::string& detail) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + detail);
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

RecordReader::RecordReader(const nlohmann::json& value, std::string record, std::string path)
    : value_(value), path_(std::move(path)) {
  if (!value_.is_object())
    fail(child_path("") + "invalid type: " + describe(value_) + ", expected " + record);
}

std::string RecordReader::child_path(std::string_view key) const {
  std::string p = path_;
  if (!key.empty()) p = p.empty() ? std::string(key) : p + "." + std::string(key);
  return p.empty() ? p : p + ": ";
}

void RecordReader::fail(std::string detail) {
  if (!error_) error_ = std::move(detail);
}

const nlohmann::json* RecordReader::find(std::string_view key) {
  if (error_ || !value_.is_object()) return nullptr;
  auto it = value_.find(std::string(key));
  return it == value_.end() ? nullptr : &*it;
}

std::optional<std::string> RecordReader::required_string(std::string_view key) {
  if (error_) return std::nullopt;
  const auto* v = find(key);
  if (!v) {
    // A missing key is reported where the record is, not at the key.
    fail((path_.empty() ? std::string() : path_ + ": ") + "missing field `" + std::string(key) + "`");
    return std::nullopt;
  }
  if (!v->is_string()) {
    fail(child_path(key) + "invalid type: " + describe(*v) + ", expected a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::optional_string(std::string_view key) {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    fail(child_path(key) + "invalid type: " + describe(*v) + ", expected a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<bool> RecordReader::optional_bool(std::string_view key) {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    fail(child_path(key) + "invalid type: " + describe(*v) + ", expected a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::expected<AskTikoPayload, Response> extract_ask_payload(const Request& req) {
  using Of = JsonShape::Of;
  static const JsonShape kText;
  static const JsonShape kTurn{Of::Object, {{"role", &kText}, {"content", &kText}}};
  static const JsonShape kHistory{Of::List, {}, &kTurn};
  static const JsonShape kPayload{Of::Object,
                                  {{"prompt", &kText},
                                   {"lang", &kText},
                                   {"target_app", &kText},
                                   {"history", &kHistory},
                                   {"thread_id", &kText}}};
  auto body = extract_json(req, kPayload);
  if (!body) return std::unexpected(std::move(body.error()));
  RecordReader r(*body, "struct AskTikoPayload");
  AskTikoPayload p;
  if (auto prompt = r.required_string("prompt")) p.prompt = std::move(*prompt);
  p.lang = r.optional_string("lang");
  p.target_app = r.optional_string("target_app");
  p.history = r.optional_list<ChatHistoryTurn>(
      "history",
      [](const nlohmann::json& v, const std::string& path) -> std::expected<ChatHistoryTurn, std::string> {
        RecordReader t(v, "struct ChatHistoryTurn", path);
        ChatHistoryTurn turn;
        if (auto role = t.required_string("role")) turn.role = std::move(*role);
        if (auto content = t.required_string("content")) turn.content = std::move(*content);
        if (!t.ok()) return std::unexpected(*t.error());
        return turn;
      });
  p.thread_id = r.optional_string("thread_id");
  if (!r.ok()) return std::unexpected(shape_refusal(*r.error()));
  return p;
}

}  // namespace tv4::server
