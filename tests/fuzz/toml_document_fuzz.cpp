// libFuzzer entry for the TOML document (built only with -DTV4_BUILD_FUZZ=ON).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "toml_document_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto problem = tv4::fuzz::check_toml_document({reinterpret_cast<const char*>(data), size})) {
    std::fprintf(stderr, "toml document failure: %s\n", problem->c_str());
    std::abort();
  }
  return 0;
}
