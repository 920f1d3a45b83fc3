#include "json_reader_harness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "config_editor/json_patch.hpp"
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

std::string pointer_to(std::string name) {
  for (std::size_t at = 0; (at = name.find('~', at)) != std::string::npos; at += 2) name.replace(at, 1, "~0");
  for (std::size_t at = 0; (at = name.find('/', at)) != std::string::npos; at += 2) name.replace(at, 1, "~1");
  return "/" + name;
}

std::vector<std::string> names_of(const Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.members()) out.push_back(m.name);
  return out;
}

// Any object the reader accepts can take a new member, lose its first or last
// member and have a member replaced, and the result reads back as expected.
std::optional<std::string> check_patches(std::string_view text, const Value& root) {
  using tv4::config_editor::PatchEntry;
  auto run = [&](const PatchEntry& e) -> std::expected<Value, std::string> {
    auto out = tv4::config_editor::patch_json_text(text, std::vector{e});
    if (!out) return std::unexpected("patching failed: " + out.error().message());
    auto again = tv4::json::parse_jsonc(*out);
    if (!again) return std::unexpected("patched text does not parse: " + again.error().message());
    return std::move(*again);
  };

  auto added = run(PatchEntry::set("/tv4 added", {{"k", {1, "two"}}}));
  if (!added) return added.error();
  const Value* v = added->find("tv4 added");
  if (!v || !v->is_object() || !v->find("k")) return std::string("the set member is missing");

  const auto& members = root.members();
  if (members.empty()) return std::nullopt;
  for (const auto* m : {&members.front(), &members.back()}) {
    // Paths are trimmed, so names with white space at either end (or none at
    // all) cannot be addressed.
    if (m->name.empty() || std::isspace(static_cast<unsigned char>(m->name.front())) ||
        std::isspace(static_cast<unsigned char>(m->name.back()))) {
      continue;
    }
    auto removed = run(PatchEntry::remove(pointer_to(m->name)));
    if (!removed) return removed.error();
    std::vector<std::string> want = names_of(root);
    want.erase(std::find(want.begin(), want.end(), m->name));
    if (names_of(*removed) != want) return std::string("removal changed other members");

    auto replaced = run(PatchEntry::set(pointer_to(m->name), json::array({nullptr, 2.5})));
    if (!replaced) return replaced.error();
    if (names_of(*replaced) != names_of(root)) return std::string("a replacement changed the members");
    const Value* r = replaced->find(m->name);
    if (!r || r->items().size() != 2) return std::string("the replaced value is wrong");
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
    if (jsonc->is_object()) {
      if (auto e = check_patches(data, *jsonc)) return e;
    }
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
