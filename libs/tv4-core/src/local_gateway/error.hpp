/*
 * Carries one start-up failure as a kind plus a text, which message() joins into a single line.
 * The constructor is private, so new errors are made through the named factories. The stream
 * operator and the fmt formatter both go through message(), so an error reads the same either way.
 */
#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>

namespace tv4::local_gateway {

// Why the gateway could not start.
class LocalGatewayError {
 public:
  enum class Kind { Io, HttpClient, InvalidToken, Crypto };

  static LocalGatewayError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static LocalGatewayError http_client(std::string text) { return {Kind::HttpClient, std::move(text)}; }
  // Takes no text, so a rejected token cannot end up in the message; the stored prefix gives "must
  // start with 'tv4_loc_'".
  static LocalGatewayError invalid_token() { return {Kind::InvalidToken, "tv4_loc_"}; }
  static LocalGatewayError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }

  Kind kind() const { return kind_; }
  std::string message() const {
    switch (kind_) {
      case Kind::Io: return fmt::format("io error: {}", text_);
      case Kind::HttpClient: return fmt::format("http client error: {}", text_);
      case Kind::InvalidToken: return fmt::format("invalid local token: must start with '{}'", text_);
      case Kind::Crypto: return fmt::format("crypto error: {}", text_);
    }
    return text_;
  }

 private:
  LocalGatewayError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

inline std::ostream& operator<<(std::ostream& os, const LocalGatewayError& e) { return os << e.message(); }

}  // namespace tv4::local_gateway

// parse() is inherited, so string specs such as {:>40} apply to the whole message.
template <>
struct fmt::formatter<tv4::local_gateway::LocalGatewayError> : fmt::formatter<std::string> {
  auto format(const tv4::local_gateway::LocalGatewayError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
