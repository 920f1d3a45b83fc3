#include "local_gateway/headers.hpp"

#include "http/message.hpp"
#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

bool is_valid_header_name(std::string_view name) { return http::is_token(name); }

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace tv4::local_gateway
