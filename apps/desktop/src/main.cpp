#include <fmt/format.h>

#include "app/version.hpp"

int main() {
  fmt::print("Tolvane {}\n", tv4::app::version());
  return 0;
}
