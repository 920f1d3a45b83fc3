#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "vault/keychain.hpp"

namespace tv4::test {

// A Secret Service stand-in that keeps one item per account, as secret-tool
// would: store reads the secret from standard input, lookup prints it, clear
// removes it. With break_stores() a store claims success and keeps nothing.
class FakeKeyring {
 public:
  FakeKeyring() {
    std::filesystem::create_directories(dir_ / "items");
    write_file(program(),
               "#!/bin/sh\n"
               "d='" +
                   dir_.path().string() +
                   "'\n"
                   "cmd=$1; shift\n"
                   "[ \"$cmd\" = store ] && shift\n"
                   "f=\"$d/items/$4\"\n"
                   "case $cmd in\n"
                   "  store) if [ -f \"$d/broken\" ]; then cat >/dev/null; else cat > \"$f\"; fi;;\n"
                   "  lookup) if [ -f \"$f\" ]; then cat \"$f\"; else exit 1; fi;;\n"
                   "  clear) rm -f \"$f\";;\n"
                   "esac\n");
    ::chmod(program().c_str(), 0755);
    vault::set_keychain_settings({vault::KeychainSettings::Kind::SecretService, program()});
  }
  ~FakeKeyring() { vault::set_keychain_settings({vault::KeychainSettings::Kind::None, {}}); }
  FakeKeyring(const FakeKeyring&) = delete;
  FakeKeyring& operator=(const FakeKeyring&) = delete;

  std::filesystem::path program() const { return dir_ / "secret-tool"; }
  std::optional<std::string> item(const std::string& account) const {
    const auto file = dir_ / "items" / account;
    if (!std::filesystem::exists(file)) return std::nullopt;
    return read_file(file);
  }
  void set_item(const std::string& account, const std::string& secret) {
    write_file(dir_ / "items" / account, secret);
  }
  void break_stores() { write_file(dir_ / "broken", ""); }

 private:
  TempDir dir_;
};

}  // namespace tv4::test
