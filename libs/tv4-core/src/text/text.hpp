#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tv4::text {

// Without leading and trailing white space: the characters of Unicode's
// White_Space property (ASCII white space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8. Invalid
// bytes count as text, never as space.
std::string_view trim(std::string_view s);

// Empty, or white space only, by the rule of trim.
bool is_blank(std::string_view s);

// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte class checks that run over every header of every request, eight bytes
// at a time. below(w, n) has a high bit set iff a byte of w is below n (for
// n up to 128); a borrow can flag a byte wrongly only above one that is.
namespace swar {
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
constexpr std::uint64_t below(std::uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kHigh; }
constexpr std::uint64_t equal(std::uint64_t w, unsigned char c) { return below(w ^ (kOnes * c), 1); }
// Each byte from 'A' to 'Z' lowered, the rest unchanged. No sum carries
// into the next byte: seven bits plus at most 0x3f stay below 0x100.
constexpr std::uint64_t lower(std::uint64_t w) {
  const std::uint64_t low7 = w & ~kHigh;
  const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');
  const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);
  const std::uint64_t upper = from_a & ~past_z & ~w & kHigh;
  return w | (upper >> 2);
}
// From p[i] a word at a time, while eight bytes are left before `end`: the
// index of the first byte `flags(word)` marks (the lowest marked byte of a
// word is exact), else where the words ran out. The caller goes on byte by
// byte from there.
template <class Flags>
std::size_t skip_words(const char* p, std::size_t i, std::size_t end, Flags flags) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= end; i += 8)
      if (const std::uint64_t f = flags(load(p + i)))
        return i + static_cast<std::size_t>(std::countr_zero(f)) / 8;
  }
  return i;
}
// Runs `plain(byte)` over the bytes of each block `suspect(word)` flags and
// over the tail; true when no byte fails.
template <class Suspect, class Plain>
bool all_bytes(std::string_view s, Suspect suspect, Plain plain) {
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    if (suspect(load(p))) {
      for (int i = 0; i < 8; ++i)
        if (!plain(static_cast<unsigned char>(p[i]))) return false;
    }
  }
  for (; n > 0; ++p, --n)
    if (!plain(static_cast<unsigned char>(*p))) return false;
  return true;
}
}  // namespace swar

// Equal but for the case of ASCII letters, for `n` bytes of each; a word at
// a time (the last word may overlap the one before).
inline bool equal_folded(const char* x, const char* y, std::size_t n) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (swar::lower(swar::load(x + i)) != swar::lower(swar::load(y + i))) return false;
    return swar::lower(swar::load(x + n - 8)) == swar::lower(swar::load(y + n - 8));
  }
  for (std::size_t i = 0; i < n; ++i) {
    char c = x[i], d = y[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != d) return false;
  }
  return true;
}

// Equal but for the case of ASCII letters. Header loops call it for every
// field and name: the size, which mostly differs, is compared in place.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && equal_folded(a.data(), b.data(), a.size());
}

// No CR, LF or NUL.
inline bool lacks_cr_lf_nul(std::string_view s) {
  return swar::all_bytes(
      s,
      [](std::uint64_t w) { return (swar::below(w, 1) | swar::equal(w, '\r') | swar::equal(w, '\n')) != 0; },
      [](unsigned char c) { return c != '\r' && c != '\n' && c != 0; });
}

// No control character but tab: nothing below space, no DEL.
inline bool lacks_controls(std::string_view s) {
  return swar::all_bytes(
      s, [](std::uint64_t w) { return (swar::below(w, 0x20) | swar::equal(w, 0x7f)) != 0; },
      [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

// Tab and space to '~' only.
inline bool is_visible_ascii(std::string_view s) {
  return swar::all_bytes(
      s,
      [](std::uint64_t w) { return ((w & swar::kHigh) | swar::below(w, 0x20) | swar::equal(w, 0x7f)) != 0; },
      [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace tv4::text
