#pragma once

#include <cstddef>
#include <string>

namespace tv4::random {

// Bytes from the operating system's secure source (OpenSSL RAND_bytes).
std::string bytes(std::size_t n);
// n lower-case hexadecimal digits from the secure source.
std::string hex(std::size_t digits);
// n characters from [A-Za-z0-9], for temporary names.
std::string alnum(std::size_t n);

}  // namespace tv4::random
