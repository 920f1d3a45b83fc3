#pragma once

#include <string_view>

namespace tv4::app {

std::string_view version();

}  // namespace tv4::app
