#pragma once
// The contract's regular expressions, compiled with RE2 in UTF-8 mode. The
// contract writes code points as \uXXXX, which RE2 does not accept.

#include <re2/re2.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tv4::agent::contract {

// Every unescaped \uXXXX becomes \x{XXXX}.
std::string translate_pattern(std::string_view pattern);
std::expected<std::shared_ptr<const RE2>, std::string> compile_pattern(std::string_view pattern);

}  // namespace tv4::agent::contract
