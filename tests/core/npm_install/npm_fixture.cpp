/*
 * Builds a throwaway npm prefix and a shell script that takes npm's place in it. The script
 * appends its arguments to argv.log, one per line with "----" closing each call, and the readers
 * here split the log back into calls on that marker. The package helpers write and read
 * package.json files directly under node_modules, without going through the script.
 */
#include "npm_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tv4::test {

namespace fs = std::filesystem;

// Each path is built from the member before it, so the header must keep declaring tmp_, root_ and
// prefix_ in this order.
NpmSandbox::NpmSandbox() : root_(tmp_ / "sandbox"), prefix_(root_ / "runtimes/node/packages") {
  fs::create_directories(prefix_);
  fs::create_directories(root_ / "shims");
}

void NpmSandbox::fake_npm(const std::string& install_body, const std::string& registry_answer) {
  const fs::path npm = root_ / "runtimes/node/bin/npm";
  fs::create_directories(npm.parent_path());
  const std::string log = (tmp_ / "argv.log").string();
  const std::string cache = (tmp_ / "npm-cache").string();
  std::string script = "#!/bin/sh\n";
  // Logging comes before the config branch, so calls() returns config queries as well as installs.
  script += "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n";
  script += "echo '----' >> '" + log + "'\n";
  // The key is read from the third argument, as in "config get registry". The exit keeps the
  // install body from running for a query.
  script += "if [ \"$1\" = config ]; then\n";
  script += "  case \"$3\" in registry) printf '%s\\n' '" + registry_answer + "' ;; cache) echo '" + cache +
            "' ;; esac\n  exit 0\nfi\n";
  // The third argument must be the prefix, or $P and $NM point the test's body at the wrong place.
  script += "P=\"$3\"\nNM=\"$P/node_modules\"\n";
  script += install_body + "\n";
  write_file(npm, script);
  fs::permissions(npm, fs::perms::owner_all);
}

std::vector<std::vector<std::string>> NpmSandbox::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(tmp_ / "argv.log");
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "----") {
      out.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is cleared before the next call is
      // collected.
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

std::vector<std::vector<std::string>> NpmSandbox::install_calls() const {
  auto all = calls();
  // The empty check must come first, because a call without arguments has no c[0].
  std::erase_if(all, [](const auto& c) { return c.empty() || c[0] != "install"; });
  return all;
}

void NpmSandbox::add_package(const std::string& name, const std::string& version,
                             const std::map<std::string, std::string>& deps,
                             const std::map<std::string, std::string>& optional_deps) const {
  nlohmann::json pkg = {{"name", name}, {"version", version}};
  if (!deps.empty()) pkg["dependencies"] = deps;
  if (!optional_deps.empty()) pkg["optionalDependencies"] = optional_deps;
  fs::create_directories(nm() / name);
  write_file(nm() / name / "package.json", pkg.dump());
}

std::optional<std::string> NpmSandbox::version_of(const std::string& name) const {
  std::error_code ec;
  if (!fs::is_regular_file(nm() / name / "package.json", ec)) return std::nullopt;
  // With exceptions turned off, broken JSON gives a discarded value, which the is_object test
  // below turns into nullopt.
  auto j = nlohmann::json::parse(read_file(nm() / name / "package.json"), nullptr, false);
  if (!j.is_object() || !j.contains("version")) return std::nullopt;
  return j["version"].get<std::string>();
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing directory sets ec, which ends the loop at once and leaves the list empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace tv4::test
