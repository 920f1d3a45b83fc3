/*
 * Looks up header fields by name and checks names and values, with one search serving both field
 * types through field_name() and field_value().
 */
#include "local_gateway/headers.hpp"

#include "http/message.hpp"
#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

namespace {

// The result points into the caller's list, so it must not be used after that list is changed or
// destroyed.
template <class Fields>
const std::string* find_in(const Fields& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (iequals(field_name(f), name)) return &field_value(f);
  }
  return nullptr;
}

}  // namespace

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  return find_in(headers, name);
}
const std::string* find_header(EngineFieldView headers, std::string_view name) {
  return find_in(headers, name);
}

bool is_valid_header_name(std::string_view name) { return http::is_token(name); }

bool is_valid_header_value(std::string_view value) { return text::lacks_controls(value); }

}  // namespace tv4::local_gateway
