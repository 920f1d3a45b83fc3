/*
 * Builds the runner's errors and words them. Each factory sets the kind together with the fields
 * that belong to it, and message() relies on that pairing: it dereferences io_ unchecked for
 * SpawnFailed and Io, so a factory for these kinds must fill it.
 */
#include "runtime/error.hpp"

namespace tv4::runtime {

RuntimeError RuntimeError::spawn_failed(std::string command, fsio::IoError e) {
  RuntimeError out(Kind::SpawnFailed);
  out.text_ = std::move(command);
  out.io_ = std::move(e);
  return out;
}
RuntimeError RuntimeError::timed_out(std::uint64_t elapsed_ms, std::string stdout_text,
                                     std::string stderr_text) {
  RuntimeError out(Kind::TimedOut);
  out.millis_ = elapsed_ms;
  out.stdout_ = std::move(stdout_text);
  out.stderr_ = std::move(stderr_text);
  return out;
}
RuntimeError RuntimeError::no_progress(std::uint64_t idle_ms, std::string stdout_text,
                                       std::string stderr_text) {
  // The same fields as a timeout; only what the time measured differs.
  RuntimeError out = timed_out(idle_ms, std::move(stdout_text), std::move(stderr_text));
  out.kind_ = Kind::NoProgress;
  return out;
}
RuntimeError RuntimeError::io(fsio::IoError e) {
  RuntimeError out(Kind::Io);
  out.io_ = std::move(e);
  return out;
}
RuntimeError RuntimeError::invalid_shim_name(std::string name) {
  RuntimeError out(Kind::InvalidShimName);
  out.text_ = std::move(name);
  return out;
}
RuntimeError RuntimeError::message_only(std::string text) {
  RuntimeError out(Kind::Message);
  out.text_ = std::move(text);
  return out;
}

// Captured output is left out of the text; callers who want it read stdout_text() and
// stderr_text().
std::string RuntimeError::message() const {
  switch (kind_) {
    case Kind::SpawnFailed: return fmt::format("failed to spawn process '{}': {}", text_, io_->message());
    case Kind::TimedOut: return fmt::format("process timed out after {}ms", millis_);
    case Kind::NoProgress:
      return fmt::format("process made no progress for {}ms (no output, no disk activity)", millis_);
    case Kind::Io: return fmt::format("io error: {}", io_->message());
    case Kind::InvalidShimName: return fmt::format("invalid shim name '{}'", text_);
    case Kind::Message: return text_;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // that warn about unhandled enumerators point here when a kind is added.
  return {};
}

}  // namespace tv4::runtime
