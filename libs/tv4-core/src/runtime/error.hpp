#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "fsio/io_error.hpp"

namespace tv4::runtime {

// The error of the child-process runner.
class RuntimeError {
 public:
  enum class Kind { SpawnFailed, TimedOut, NoProgress, Io, InvalidShimName, Message };

  static RuntimeError spawn_failed(std::string command, fsio::IoError e);
  // TimedOut and NoProgress carry the output the child wrote before it was stopped.
  static RuntimeError timed_out(std::uint64_t elapsed_ms, std::string stdout_text = {},
                                std::string stderr_text = {});
  static RuntimeError no_progress(std::uint64_t idle_ms, std::string stdout_text = {},
                                  std::string stderr_text = {});
  static RuntimeError io(fsio::IoError e);
  static RuntimeError invalid_shim_name(std::string name);
  static RuntimeError message_only(std::string text);

  Kind kind() const { return kind_; }
  // SpawnFailed: the command; InvalidShimName: the name; Message: the text.
  const std::string& text() const { return text_; }
  // TimedOut and NoProgress: milliseconds.
  std::uint64_t millis() const { return millis_; }
  const std::optional<fsio::IoError>& io_error() const { return io_; }
  // TimedOut and NoProgress: what the child printed until it was stopped.
  const std::string& stdout_text() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }
  std::string message() const;

  bool operator==(const RuntimeError&) const = default;

 private:
  explicit RuntimeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::uint64_t millis_ = 0;
  std::optional<fsio::IoError> io_;
  std::string stdout_;
  std::string stderr_;
};

inline std::ostream& operator<<(std::ostream& os, const RuntimeError& e) { return os << e.message(); }

}  // namespace tv4::runtime

template <>
struct fmt::formatter<tv4::runtime::RuntimeError> : fmt::formatter<std::string> {
  auto format(const tv4::runtime::RuntimeError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
