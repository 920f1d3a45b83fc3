#pragma once

#include <string_view>

namespace tv4::local_gateway {

// True for a URL whose host is localhost, 127.0.0.1, ::1, 0.0.0.0 or any 127.*
// address. A text without "://" is read as an http URL; an unparsable text is
// not loopback.
bool is_loopback_url(std::string_view url);

}  // namespace tv4::local_gateway
