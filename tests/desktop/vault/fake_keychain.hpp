#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "vault/keychain.hpp"

namespace tv4::test {

// A stand-in keychain program: records every call's argv and stdin, answers
// lookups from the file "found" and exits with the status in "exit".
class FakeKeychain {
 public:
  struct Call {
    std::vector<std::string> argv;  // without the program itself
    std::string stdin_text;
  };

  explicit FakeKeychain(vault::KeychainSettings::Kind kind) {
    std::filesystem::create_directories(dir_ / "calls");
    const std::string d = dir_.path().string();
    write_file(program(),
               "#!/bin/sh\n"
               "d='" +
                   d +
                   "'\n"
                   "n=$(ls \"$d/calls\" | wc -l)\n"
                   "n=$(printf '%03d' $((n / 2)))\n"
                   "printf '%s\\n' \"$@\" > \"$d/calls/$n.argv\"\n"
                   "cat > \"$d/calls/$n.stdin\"\n"
                   "case \"$1\" in find-generic-password|lookup)\n"
                   "  if [ -f \"$d/found\" ]; then cat \"$d/found\"; else exit 44; fi;;\n"
                   "esac\n"
                   "exit $(cat \"$d/exit\" 2>/dev/null || echo 0)\n");
    ::chmod(program().c_str(), 0755);
    vault::set_keychain_settings({kind, program()});
  }
  ~FakeKeychain() { vault::set_keychain_settings({vault::KeychainSettings::Kind::None, {}}); }

  std::filesystem::path program() const { return dir_ / "keychain-tool"; }
  void set_found(const std::string& text) { write_file(dir_ / "found", text); }
  void set_exit(int status) { write_file(dir_ / "exit", std::to_string(status)); }

  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int i = 0;; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03d", i);
      const auto argv_file = dir_ / "calls" / (std::string(name) + ".argv");
      if (!std::filesystem::exists(argv_file)) break;
      Call c;
      std::string text = read_file(argv_file);
      std::size_t start = 0;
      for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        c.argv.push_back(text.substr(start, nl - start));
      }
      c.stdin_text = read_file(dir_ / "calls" / (std::string(name) + ".stdin"));
      out.push_back(std::move(c));
    }
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace tv4::test
