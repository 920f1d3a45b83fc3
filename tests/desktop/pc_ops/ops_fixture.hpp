#pragma once

// The desktop server in sandbox mode for the operation routes, and the
// helpers that read its streams and compare them with golden files.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/server/desktop_server.hpp"
#include "pc_ops/pending_ops.hpp"
#include "snapshot_store/store.hpp"
#include "support/scoped_env.hpp"

namespace tv4::test {

struct Frame {
  std::string event;
  nlohmann::ordered_json data;  // the members in the order they were sent
};

inline std::vector<Frame> frames_of(const std::string& body) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    const std::string block = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? body.size() : end + 2;
    const std::size_t nl = block.find('\n');
    if (block.rfind("event: ", 0) != 0 || nl == std::string::npos) continue;
    out.push_back({block.substr(7, nl - 7), nlohmann::ordered_json::parse(block.substr(nl + 7))});
  }
  return out;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares with tests/desktop/pc_ops/golden/<name>; TV4_UPDATE_GOLDEN=1 rewrites it.
inline void expect_golden(const std::string& name, const std::string& text) {
  const std::filesystem::path path =
      std::filesystem::path(TV4_SOURCE_DIR) / "tests/desktop/pc_ops/golden" / name;
  if (const char* update = std::getenv("TV4_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, read_text(path)) << "golden " << name;
}

struct OpsServer : DesktopServer {
  OpsServer()
      : home(std::make_unique<ScopedEnv>("HOME", (dir.path() / "home").string())),
        vault_file(std::make_unique<ScopedEnv>("TV4_VAULT_FILE_ONLY", "1")) {
    std::filesystem::create_directories(dir.path() / "home");
    // The cache cleanup sweeps TMPDIR and LOCALAPPDATA: only ever our own.
    std::filesystem::create_directories(dir.path() / "os-tmp");
    envs.push_back(std::make_unique<ScopedEnv>("TMPDIR", (dir.path() / "os-tmp").string()));
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "USERPROFILE", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "http_proxy", "https_proxy"})
      envs.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    // Nothing can listen on port 1 without privileges: the probe fails at once.
    pc_ops::pending_ops().cloud_probe_url = "http://127.0.0.1:1/healthz";
    state.core->with([&](app_state::CoreContext& c) {
      c.scan_real_home = false;
      c.snapshot_store = snapshot_store::open(dir.path() / "snapshots.db").value();
      c.endpoint_scanner = [](const app_state::CoreContext&) { return std::vector<std::string>{}; };
    });
  }
  ~OpsServer() { pc_ops::pending_ops() = pc_ops::PendingOps{}; }

  std::string token() const { return "x-tolvane-token: " + state.session_token + "\r\n"; }
  std::string json_headers() const { return token() + "Content-Type: application/json\r\n"; }
  std::optional<RawResponse> execute(const std::string& body) {
    return request("POST", "/api/ops/execute", json_headers(), body);
  }
  std::optional<RawResponse> stream(const std::string& body) {
    return request("POST", "/api/ops/stream", json_headers(), body);
  }

  // The stream as one line per frame: elapsed_ms, the state, restore-point
  // ids, dates and the sandbox path masked.
  std::string transcript(const std::string& body) const {
    std::string out;
    for (auto f : frames_of(body)) {
      if (f.data.contains("elapsed_ms")) f.data["elapsed_ms"] = "*";
      if (f.data.contains("state")) f.data["state"] = "<state>";
      out += f.event + " " + mask(f.data.dump()) + "\n";
    }
    return out;
  }
  std::string mask(std::string text) const;

  std::unique_ptr<ScopedEnv> home;
  std::unique_ptr<ScopedEnv> vault_file;
  std::vector<std::unique_ptr<ScopedEnv>> envs;
};

}  // namespace tv4::test
