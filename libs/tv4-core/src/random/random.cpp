/*
 * Draws random bytes from OpenSSL and spells them as hexadecimal or alphanumeric text; both
 * spellings go through bytes(), so a failing source reaches their callers as its exception.
 */
#include "random/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace tv4::random {

std::string bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a working random source no token or name can be trusted.
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string hex(std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits per byte, rounded up: 5 digits take 3 bytes, and the size check below drops the
  // last low half.
  const std::string raw = bytes((digits + 1) / 2);
  std::string out;
  out.reserve(digits);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    if (out.size() < digits) out += kHex[c & 0xf];
  }
  out.resize(digits);
  return out;
}

std::string alnum(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  // Rejected bytes leave a round short, so further rounds follow until n characters are there.
  while (out.size() < n) {
    for (unsigned char c : bytes(n)) {
      if (c >= 248) continue;  // 248 = 62 * 4: keeps the draw uniform
      out += kChars[c % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace tv4::random
