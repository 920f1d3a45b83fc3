#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace tv4::test {

// A git that knows one setting: "config --get K" prints it (exit 1 when
// unset), "config --unset K" removes it, "config K V" sets it. Every call is
// appended to a log, so a test sees what ran.
struct FakeGit {
  explicit FakeGit(const std::filesystem::path& dir)
      : program(dir / "bin" / "git"), value_file(dir / "git-value"), log_file(dir / "git-log") {
    write_file(program,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$*\" >> '" +
                   log_file.string() +
                   "'\n"
                   "v='" +
                   value_file.string() +
                   "'\n"
                   "case \"$1 $2\" in\n"
                   "  'config --get') [ -f \"$v\" ] || exit 1; cat \"$v\" ;;\n"
                   "  'config --unset') rm -f \"$v\" ;;\n"
                   "  'config --fail') exit 3 ;;\n"
                   "  'config --hang') sleep 30 ;;\n"
                   "  config*) printf '%s\\n' \"$3\" > \"$v\" ;;\n"
                   "esac\n");
    ::chmod(program.c_str(), 0755);
  }

  void set(const std::optional<std::string>& value) const {
    std::error_code ec;
    if (value) {
      write_file(value_file, *value + "\n");
    } else {
      std::filesystem::remove(value_file, ec);
    }
  }
  std::optional<std::string> value() const {
    if (!std::filesystem::exists(value_file)) return std::nullopt;
    std::string v = read_file(value_file);
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  std::string log() const { return std::filesystem::exists(log_file) ? read_file(log_file) : std::string(); }
  void clear_log() const {
    std::error_code ec;
    std::filesystem::remove(log_file, ec);
  }

  std::filesystem::path program;
  std::filesystem::path value_file;
  std::filesystem::path log_file;
};

}  // namespace tv4::test
