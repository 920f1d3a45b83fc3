#include "config_editor/to_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "config_editor/values.hpp"
#include "text/utf8.hpp"

namespace tv4::config_editor {

namespace {

using nlohmann::json;

// The parser has checked the grammar, so escapes here are well formed.
std::string decode_string(std::string_view repr) {
  const bool multi = repr.size() >= 6 && (repr.starts_with("\"\"\"") || repr.starts_with("'''"));
  const bool literal = repr.front() == '\'';
  std::string_view body = multi ? repr.substr(3, repr.size() - 6) : repr.substr(1, repr.size() - 2);
  if (multi) {
    if (body.starts_with("\r\n")) {
      body.remove_prefix(2);
    } else if (body.starts_with("\n")) {
      body.remove_prefix(1);
    }
  }
  if (literal) return std::string(body);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        std::from_chars(body.data() + i + 1, body.data() + i + 1 + n, cp, 16);
        text::append_utf8(out, cp);
        i += n;
        break;
      }
      default: {
        // A line-ending backslash: drop the white space and line ends after it.
        std::size_t j = i;
        while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '\r' || body[j] == '\n'))
          ++j;
        i = j - 1;
        break;
      }
    }
  }
  return out;
}

json decode_integer(std::string_view repr) {
  std::string digits;
  for (char c : repr)
    if (c != '_') digits += c;
  bool neg = false;
  std::string_view d = digits;
  if (d.front() == '+' || d.front() == '-') {
    neg = d.front() == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'o' || d[1] == 'b')) {
    base = d[1] == 'x' ? 16 : d[1] == 'o' ? 8 : 2;
    d.remove_prefix(2);
  }
  std::uint64_t u = 0;
  std::from_chars(d.data(), d.data() + d.size(), u, base);
  if (!neg)
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? json(static_cast<std::int64_t>(u))
               : json(u);
  return json(static_cast<std::int64_t>(0 - u));
}

json decode_float(std::string_view repr) {
  std::string text;
  for (char c : repr)
    if (c != '_') text += c;
  if (text.find("inf") != std::string::npos || text.find("nan") != std::string::npos) return nullptr;
  const char* start = text.c_str() + (text.front() == '+' ? 1 : 0);
  double d = std::strtod(start, nullptr);
  if (!std::isfinite(d)) return nullptr;
  return d;
}

json value_json(const toml::Value& v);

void put_dotted(json& table, const toml::DottedKey& key, json value) {
  json* at = &table;
  for (std::size_t i = 0; i + 1 < key.size(); ++i) {
    json& next = (*at)[key[i].name];
    if (!next.is_object()) next = json::object();
    at = &next;
  }
  (*at)[key.back().name] = std::move(value);
}

json value_json(const toml::Value& v) {
  using T = toml::Value::Type;
  switch (v.type) {
    case T::String: return decode_string(v.repr);
    case T::Integer: return decode_integer(v.repr);
    case T::Float: return decode_float(v.repr);
    case T::Boolean: return v.repr == "true";
    case T::DateTime: {
      std::string s = v.repr;
      if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
      return s;
    }
    case T::Array: {
      json out = json::array();
      for (const auto& item : v.items) out.push_back(value_json(item));
      return out;
    }
    case T::InlineTable: {
      json out = json::object();
      for (const auto& e : v.entries) put_dotted(out, e.key, value_json(e.value));
      return out;
    }
  }
  return nullptr;
}

// The table a header names: arrays of tables lead into their last element.
json& table_at(json& root, const toml::DottedKey& key, std::size_t count) {
  json* at = &root;
  for (std::size_t i = 0; i < count; ++i) {
    json& next = (*at)[key[i].name];
    if (next.is_array()) {
      if (next.empty()) next.push_back(json::object());
      at = &next.back();
    } else {
      if (!next.is_object()) next = json::object();
      at = &next;
    }
  }
  return *at;
}

}  // namespace

json toml_to_json(const toml::Document& doc) {
  json root = json::object();
  for (const auto& section : doc.sections()) {
    json* table = &root;
    if (section.has_header && !section.key.empty()) {
      if (section.is_array) {
        json& parent = table_at(root, section.key, section.key.size() - 1);
        json& list = parent[section.key.back().name];
        if (!list.is_array()) list = json::array();
        list.push_back(json::object());
        table = &list.back();
      } else {
        table = &table_at(root, section.key, section.key.size());
      }
    }
    for (const auto& line : section.body)
      if (!line.is_trivia) put_dotted(*table, line.key, value_json(line.value));
  }
  return root;
}

std::expected<json, std::string> yaml_to_json(std::string_view text) {
  auto value = parse_yaml_value(text);
  if (!value) return std::unexpected(std::string("text is not a single YAML document"));
  return std::move(*value);
}

}  // namespace tv4::config_editor
