#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::main {

// What the relaunch of a translocated bundle needs from the operating system.
class TranslocationPlatform {
 public:
  virtual ~TranslocationPlatform() = default;
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  // The bundle's original location when the system runs it translocated.
  virtual std::optional<std::string> original_bundle_path(const std::filesystem::path& bundle) const = 0;
  virtual std::filesystem::path xattr_program() const = 0;
  virtual std::filesystem::path open_program() const = 0;
  // HOME, empty when unset.
  virtual std::string home() const = 0;
  virtual uid_t real_uid() const = 0;
  // Whole seconds since the Unix epoch; 0 before it.
  virtual std::uint64_t now_seconds() const = 0;
};

// The running system. Nothing here ever runs translocated, so the bundle's
// original location is never available.
const TranslocationPlatform& system_translocation_platform();

// A component exactly "AppTranslocation".
bool is_translocated_path(std::string_view path);
// "/System/Volumes/Data/<rest>" becomes "/<rest>".
std::string data_volume_form(std::string_view path);
// The marker holds a time within 60 seconds of now.
bool marker_is_recent(std::string_view marker_text, std::uint64_t now);

// The bundle's original location: E must be B/Contents/MacOS/<name> with B
// ending in ".app", and the system must report B as translocated.
std::optional<std::string> translocation_real_path(const std::filesystem::path& executable,
                                                   const TranslocationPlatform& platform);

struct TranslocationDecision {
  enum class Kind { StillTranslocated, Refused, Relaunch };
  Kind kind = Kind::Refused;
  std::string reason;  // when refused
  std::string path;    // where to relaunch from
  bool operator==(const TranslocationDecision&) const = default;
};

struct TranslocationFacts {
  std::optional<std::string> real_path;  // already in data-volume form
  bool metadata_ok = false;
  uid_t owner = 0;
  std::string home;
  uid_t real_uid = 0;
  bool marker_recent = false;
};
TranslocationDecision decide_translocation(const TranslocationFacts& facts);

enum class TranslocationOutcome { Continue, Relaunched };

// Relaunches a translocated bundle from its real location after clearing the
// quarantine attribute there; every outcome is one warning line. Relaunched
// means the process is to end with status 0.
TranslocationOutcome handle_app_translocation(const std::filesystem::path& data_dir,
                                              const std::vector<std::string>& args,
                                              const TranslocationPlatform& platform);

}  // namespace tv4::main
