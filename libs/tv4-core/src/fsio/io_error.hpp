#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace tv4::fsio {

// The failure of a file-system or OS call: an errno value (0 when the error
// was made up by our own code) and the text shown to the user.
struct IoError {
  enum class Kind { Os, InvalidData, InvalidInput, NotFound, TimedOut, Other };

  Kind kind = Kind::Other;
  int code = 0;
  std::string text;

  // strerror(code), optionally after a short context such as "failed to write /x".
  static IoError from_errno(int code, std::string_view context = {});
  static IoError custom(Kind kind, std::string text);

  const std::string& message() const { return text; }
  bool operator==(const IoError&) const = default;
};

}  // namespace tv4::fsio
