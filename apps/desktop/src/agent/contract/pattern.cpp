/*
 * Rewrites code point escapes into RE2's notation and compiles the result, handing back a shared
 * expression or RE2's error text.
 */
#include "agent/contract/pattern.hpp"

namespace tv4::agent::contract {

namespace {
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::string translate_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '\\' || i + 1 >= p.size()) {
      out += p[i];
      continue;
    }
    if (p[i + 1] == 'u' && i + 6 <= p.size() && is_hex(p[i + 2]) && is_hex(p[i + 3]) && is_hex(p[i + 4]) &&
        is_hex(p[i + 5])) {
      out += "\\x{";
      out.append(p.substr(i + 2, 4));
      out += '}';
      i += 5;
      continue;
    }
    // Any other escape is copied whole, so "\\u0041" stays a backslash and "u0041".
    out += p[i];
    out += p[i + 1];
    ++i;
  }
  return out;
}

std::expected<std::shared_ptr<const RE2>, std::string> compile_pattern(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(translate_pattern(pattern), options);
  if (!re->ok()) return std::unexpected(re->error());
  return re;
}

}  // namespace tv4::agent::contract
