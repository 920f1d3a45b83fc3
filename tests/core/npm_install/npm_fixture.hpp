#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tv4::test {

// A sandbox with an npm prefix and a fake npm in runtimes/node/bin that
// records every call's arguments, answers "config get" and runs a test's
// shell body for "install" (with $P set to the prefix).
class NpmSandbox {
 public:
  NpmSandbox();

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& prefix() const { return prefix_; }
  std::filesystem::path nm() const { return prefix_ / "node_modules"; }
  std::filesystem::path tmp(std::string_view rel) const { return tmp_ / rel; }

  void fake_npm(const std::string& install_body,
                const std::string& registry_answer = "https://registry.npmjs.org/");
  // Every call's arguments, in call order.
  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::vector<std::string>> install_calls() const;

  // node_modules/<name>/package.json with a version and dependencies.
  void add_package(const std::string& name, const std::string& version,
                   const std::map<std::string, std::string>& deps = {},
                   const std::map<std::string, std::string>& optional_deps = {}) const;
  std::optional<std::string> version_of(const std::string& name) const;

 private:
  TempDir tmp_;
  std::filesystem::path root_;
  std::filesystem::path prefix_;
};

// The sorted entry names of a directory ("" entries for none).
std::vector<std::string> entries(const std::filesystem::path& dir);

}  // namespace tv4::test
