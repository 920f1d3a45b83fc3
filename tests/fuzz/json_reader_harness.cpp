#include "json_reader_harness.hpp"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace tv4::fuzz {

namespace {

using nlohmann::json;
using tv4::json::Dialect;
using tv4::json::Value;

// nlohmann's operator== calls 1 and 1.0 equal; this does not.
bool same(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !same(*ia, *ib)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
  }
}

// The same tree with the same positions.
bool same_tree(const Value& a, const Value& b) {
  if (a.kind() != b.kind() || a.begin() != b.begin() || a.end() != b.end()) return false;
  if (a.items().size() != b.items().size() || a.members().size() != b.members().size()) return false;
  for (std::size_t i = 0; i < a.items().size(); ++i) {
    if (!same_tree(a.items()[i], b.items()[i])) return false;
  }
  for (std::size_t i = 0; i < a.members().size(); ++i) {
    const auto& x = a.members()[i];
    const auto& y = b.members()[i];
    if (x.name != y.name || x.name_begin != y.name_begin || x.name_end != y.name_end) return false;
    if (!same_tree(x.value, y.value)) return false;
  }
  return same(tv4::json::to_nlohmann(a), tv4::json::to_nlohmann(b));
}

// Every top-level value slices out of the text as a text that reads back to
// the same value.
std::optional<std::string> check_slices(std::string_view text, const Value& root, Dialect dialect) {
  auto check = [&](const Value& v) -> std::optional<std::string> {
    if (v.begin() > v.end() || v.end() > text.size()) return "value position out of the text";
    auto again = tv4::json::parse(text.substr(v.begin(), v.end() - v.begin()), {.dialect = dialect});
    if (!again) return "a value's slice does not parse: " + again.error().message();
    if (!same(tv4::json::to_nlohmann(*again), tv4::json::to_nlohmann(v))) return "a value's slice differs";
    return std::nullopt;
  };
  for (const Value& item : root.items()) {
    if (auto e = check(item)) return e;
  }
  for (const auto& m : root.members()) {
    if (m.name_begin >= m.name_end || m.name_end > m.value.begin()) return "name position out of order";
    if (auto e = check(m.value)) return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_json_reader(std::string_view data) {
  auto strict = tv4::json::parse_strict(data);
  auto jsonc = tv4::json::parse_jsonc(data);

  if (strict) {
    if (!jsonc) return "JSONC refuses a strict text: " + jsonc.error().message();
    if (!same_tree(*strict, *jsonc)) return std::string("JSONC reads a strict text differently");
  }
  for (const auto* r : {&strict, &jsonc}) {
    if (!*r && (r->error().offset > data.size() || r->error().line == 0 || r->error().column == 0)) {
      return "error position out of the text";
    }
  }
  if (jsonc) {
    if (auto e = check_slices(data, *jsonc, Dialect::Jsonc)) return e;
  }

  // nlohmann skips a byte-order mark, stops at a NUL byte and has no depth
  // limit; everything else must agree.
  if (data.starts_with("\xEF\xBB\xBF")) {
    if (strict) return std::string("a byte-order mark was accepted");
    return std::nullopt;
  }
  if (data.find('\0') != std::string_view::npos) {
    if (strict) return std::string("a raw NUL byte was accepted");
    return std::nullopt;
  }
  if (!strict && strict.error().kind == tv4::json::ParseError::Kind::TooDeep) return std::nullopt;

  const json theirs = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (theirs.is_discarded() != !strict) {
    return strict ? std::string("accepted a text that nlohmann refuses")
                  : "refused a text that nlohmann accepts: " + strict.error().message();
  }
  if (strict && !same(tv4::json::to_nlohmann(*strict), theirs)) {
    return std::string("read a value different from nlohmann's");
  }
  return std::nullopt;
}

}  // namespace tv4::fuzz
