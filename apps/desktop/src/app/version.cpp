#include "app/version.hpp"

namespace tv4::app {

std::string_view version() { return "0.14.2"; }

}  // namespace tv4::app
