// Reading YAML and TOML documents into JSON values for patch merging.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "config_editor/toml_item.hpp"
#include "config_editor/values.hpp"

namespace tv4::config_editor {

namespace {

using nlohmann::json;

// Non-negative integers are unsigned, as the JSON readers give them.
json integer_value(std::int64_t v) {
  // The C++ type passed in decides how nlohmann stores the number: uint64_t gives an unsigned
  // value, while the plain int64_t below gives a signed one.
  if (v >= 0) return json(static_cast<std::uint64_t>(v));
  return json(v);
}

// Gives nullopt unless the whole text is an integer, so that resolve_plain can go on to the float
// rules. A sign is taken only before decimal digits: "-0x10" enters the decimal branch and is
// turned down at the 'x'. Leading zeros do not mean octal, so "010" is 10.
std::optional<json> core_schema_integer(std::string_view s) {
  bool neg = false;
  std::string_view digits = s;
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
  }
  // A lone sign or a bare "0x" has no digits left here and is not an integer.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return std::nullopt;
  }
  std::uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // The digits were checked above, so what remains to fail is the 64-bit range.
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    // Too large for 64 bits: the value as a float.
    double d = 0;
    std::string text(s);
    try {
      d = std::stod(text);
    } catch (...) {
      // stod throws when the value is past the range of a double; for a decimal, core_schema_float
      // then turns the same text into an infinity.
      return std::nullopt;
    }
    return json(d);
  }
  if (!neg) return json(u);
  // A negative number may have a magnitude of up to 2^63, one more than the largest int64_t;
  // beyond that it becomes a double.
  if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
    return json(-static_cast<double>(u));
  // Negating while still unsigned avoids signed overflow: for "-9223372036854775808" u is 2^63,
  // and the wrapped result converts to the smallest int64_t.
  return json(static_cast<std::int64_t>(0 - u));
}

// The shape is checked by hand before converting, because from_chars would also take words such as
// "inf" and "nan", which are plain strings here.
std::optional<json> core_schema_float(std::string_view s) {
  std::string_view u = s;
  bool neg = false;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
    neg = u[0] == '-';
    u.remove_prefix(1);
  }
  if (u == ".inf" || u == ".Inf" || u == ".INF")
    return json(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  // Compared with the unstripped text, so "+.nan" does not match and ends up as a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json(std::numeric_limits<double>::quiet_NaN());
  std::size_t i = 0, mant = 0;
  while (i < u.size() && std::isdigit(static_cast<unsigned char>(u[i]))) ++i, ++mant;
  if (i < u.size() && u[i] == '.') {
    ++i;
    while (i < u.size() && std::isdigit(static_cast<unsigned char>(u[i]))) ++i, ++mant;
  }
  // mant counts digits on both sides of the point: ".5" and "5." pass, "." does not.
  if (mant == 0) return std::nullopt;
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '+' || u[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < u.size() && std::isdigit(static_cast<unsigned char>(u[i]))) ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != u.size()) return std::nullopt;
  double d = 0;
  std::string text(s);
  // from_chars accepts a leading minus but not a plus, so the plus is skipped. text[0] exists
  // because at least one digit was counted.
  auto ec = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + text.size(), d).ec;
  if (ec == std::errc::result_out_of_range)
    d = std::strtod(text.c_str(), nullptr);  // gives inf or 0
  else if (ec != std::errc())
    return std::nullopt;
  return json(d);
}

// A plain scalar under the YAML 1.2 core schema.
json resolve_plain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers must be tried before floats, since the float rules also match "12" and would make it
  // 12.0.
  if (auto i = core_schema_integer(s)) return *i;
  if (auto f = core_schema_float(s)) return *f;
  return s;
}

json yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return nullptr;
    case YAML::NodeType::Scalar:
      // "!" marks a quoted or block scalar, which is always a string.
      if (node.Tag() == "?") return resolve_plain(node.Scalar());
      return node.Scalar();
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        // JSON keys must be strings: a scalar key keeps its text unresolved (1 becomes "1"), and a
        // sequence or map used as a key becomes its YAML text. If two keys give the same text, the
        // later entry wins.
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
        out[key] = yaml_to_json(kv.second);
      }
      return out;
    }
  }
  return nullptr;
}

std::string date_text(const ::toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string time_text(const ::toml::time& t) {
  std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond) {
    // Padding to nine digits keeps the leading zeros of the fraction: 1000000 ns is "001000000",
    // trimmed to ".001". The loop stops because a nonzero value has a nonzero digit.
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

}  // namespace

json toml_item_to_json(const ::toml::node& node) {
  if (const auto* t = node.as_table()) {
    json out = json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = toml_item_to_json(v);
    return out;
  }
  if (const auto* a = node.as_array()) {
    json out = json::array();
    for (const auto& v : *a) out.push_back(toml_item_to_json(v));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return integer_value(i->get());
  if (const auto* f = node.as_floating_point()) {
    double d = f->get();
    if (!std::isfinite(d)) return nullptr;
    return d;
  }
  if (const auto* b = node.as_boolean()) return b->get();
  if (const auto* d = node.as_date()) return date_text(d->get());
  if (const auto* t = node.as_time()) return time_text(t->get());
  if (const auto* dt = node.as_date_time()) {
    const auto& v = dt->get();
    std::string s = date_text(v.date) + "T" + time_text(v.time);
    // A local date-time has no offset and ends after the time.
    if (v.offset) {
      int m = v.offset->minutes;
      if (m == 0) {
        s += "Z";
      } else {
        // The sign is written separately because dividing would lose it for offsets under an hour:
        // -30 gives "-00:30", and -450 gives "-07:30".
        s += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
      }
    }
    return s;
  }
  return nullptr;
}

std::optional<json> parse_yaml_value(std::string_view text) {
  try {
    auto docs = YAML::LoadAll(std::string(text));
    // Exactly one document is required, so a stream of several, or a text holding none, gives
    // nullopt rather than a JSON null.
    if (docs.size() != 1) return std::nullopt;
    return yaml_to_json(docs.front());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<json> parse_toml_value(std::string_view text) {
  try {
    ::toml::table table = ::toml::parse(text);
    // The root is a table, so success yields a JSON object, which is empty for empty text.
    return toml_item_to_json(table);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tv4::config_editor
