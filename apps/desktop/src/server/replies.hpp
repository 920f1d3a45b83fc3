#pragma once

#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/sse.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

using http::Request;
using http::Response;

// Compact JSON, "application/json".
Response json_reply_body(const nlohmann::ordered_json& value);
std::string_view login_required_text(std::string_view lang);

// GET /healthz: status, app, version, port.
Response healthz(const app_state::AppState& state);

// The part of a JSON body a record reads. Only what it names is built; the
// rest of the body is checked but never held, so a body costs memory in
// proportion to what the handler uses. A value of another kind than expected
// is kept as it is when a scalar and as an empty container of its own kind
// otherwise, which is all a type error needs.
struct JsonShape {
  // Any: the whole value is built, whatever it holds (for free-form members).
  enum class Of { Scalar, Object, List, Any };
  Of of = Of::Scalar;
  // Object: the members read, each with the shape of its value.
  std::vector<std::pair<std::string_view, const JsonShape*>> members;
  // List: the shape of every item.
  const JsonShape* items = nullptr;

  // An object whose named members are all scalars (names must outlive it).
  static JsonShape flat(std::initializer_list<std::string_view> names);
};

// Extraction. Each refusal is the framework's answer and ends the request
// before the handler's own checks. A key given twice is refused where the
// shape reads it.
std::expected<nlohmann::json, Response> extract_json(const Request& req, const JsonShape& shape);
std::expected<http::Query, Response> extract_query(const Request& req);
Response query_refusal(const std::string& detail);
Response shape_refusal(const std::string& detail);

// Reads a JSON object field by field into a record, with the path of the
// first value that does not fit. Unknown keys are ignored; null counts as
// absent for optional keys.
class RecordReader {
 public:
  RecordReader(const nlohmann::json& value, std::string record, std::string path = {});

  std::optional<std::string> required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key);
  // Each element read by `element` (with its path); none on the first error.
  template <class T, class Fn>
  std::optional<std::vector<T>> optional_list(std::string_view key, Fn element);

  bool ok() const { return !error_; }
  const std::optional<std::string>& error() const { return error_; }
  void fail(std::string detail);
  std::string child_path(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key);
  const nlohmann::json& value_;
  std::string path_;
  std::optional<std::string> error_;
};

// What a value is, in the reader's words ("a string", "integer `5`").
std::string describe(const nlohmann::json& v);

struct ChatHistoryTurn {
  std::string role;
  std::string content;
};

struct AskTikoPayload {
  std::string prompt;
  std::optional<std::string> lang;
  std::optional<std::string> target_app;
  std::optional<std::vector<ChatHistoryTurn>> history;
  std::optional<std::string> thread_id;
};

std::expected<AskTikoPayload, Response> extract_ask_payload(const Request& req);

template <class T, class Fn>
std::optional<std::vector<T>> RecordReader::optional_list(std::string_view key, Fn element) {
  const nlohmann::json* v = find(key);
  if (!v || v->is_null() || error_) return std::nullopt;
  if (!v->is_array()) {
    fail(child_path(key) + "invalid type: " + describe(*v) + ", expected a sequence");
    return std::nullopt;
  }
  std::vector<T> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    std::string p = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    auto item = element((*v)[i], p + "[" + std::to_string(i) + "]");
    if (!item) {
      fail(item.error());
      return std::nullopt;
    }
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace tv4::server
