#pragma once
// An agent turn against the fake cloud: the desktop router with the agent
// tools switched on, a home of its own, a cloud that plays one answer per
// leg, and a streamed ask read frame by frame while the test answers cards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ask_server.hpp"
#include "snapshot_store/store.hpp"
#include "support/fake_cloud.hpp"
#include "support/raw_http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::test {

inline std::string tool_call(std::string_view id, std::string_view name, const nlohmann::json& input) {
  return sse("tool_call", nlohmann::json{{"call_id", id}, {"name", name}, {"input", input}}.dump());
}
inline std::string leg_done(std::string_view stop, std::string_view loop_id, std::string_view reply = "r") {
  nlohmann::json d{{"reply", reply}, {"stop", stop}};
  if (!loop_id.empty()) d["loop_id"] = loop_id;
  return sse("done", d.dump());
}
inline std::string delta(std::string_view text) {
  return sse("delta", nlohmann::json{{"text", text}}.dump());
}
// "c_" and twelve hex digits made from a number.
inline std::string cid(unsigned n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "c_%012x", n);
  return buf;
}

// One answer per leg, in order; legs past the script end the turn.
struct AgentCloud {
  using Leg = std::function<FakeCloud::Answer(const FakeCloud::Call&)>;
  std::vector<Leg> legs;
  std::atomic<std::size_t> next{0};
  FakeCloud cloud{[this](const FakeCloud::Call& c) {
    if (c.path == "/v1/quill/session/init") return sealed(200, R"({"session_token":"s1","expires_in":3600})");
    if (c.path == "/v1/quill/turn/stream" || c.path == "/v1/quill/turn/continue") {
      const std::size_t i = next++;
      if (i < legs.size()) return legs[i](c);
      return event_stream({{leg_done("end_turn", "", "fin"), {}}});
    }
    return sealed(404, "{}");
  }};
  static Leg parts(std::vector<std::string> pieces) {
    return [pieces](const FakeCloud::Call&) {
      std::vector<FakeCloud::StreamPart> p;
      for (const auto& s : pieces) p.push_back({s, {}});
      return event_stream(std::move(p));
    };
  }
  std::vector<nlohmann::json> sent(std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (const auto& c : cloud.calls())
      if (c.path == path && c.opened) out.push_back(nlohmann::json::parse(c.opened->plaintext));
    return out;
  }
  std::vector<nlohmann::json> continues() const { return sent("/v1/quill/turn/continue"); }
  // The results of the n-th continue request, by call id.
  std::map<std::string, nlohmann::json> results(std::size_t n = 0) const {
    std::map<std::string, nlohmann::json> out;
    const auto c = continues();
    if (n >= c.size()) return out;
    for (const auto& r : c[n]["tool_results"]) {
      nlohmann::json v = r;
      v["content"] = nlohmann::json::parse(r["content"].get<std::string>());
      out[r["call_id"].get<std::string>()] = v;
    }
    return out;
  }
};

struct AgentServer {
  explicit AgentServer(AgentCloud& c, const std::function<void(app_state::AppState&)>& tune = {})
      : home_env("HOME", home.path().string()),
        sandbox_env("TV4_SANDBOX_MODE", std::nullopt),
        server(
            c.cloud.base(), false,
            [](state::DesktopState& s) {
              s.agent_tools_read = true;
              s.agent_tools_change = true;
            },
            tune) {}
  std::string home_path(const std::string& rel) const { return (home.path() / rel).string(); }

  TempDir home;
  ScopedEnv home_env;
  ScopedEnv sandbox_env;
  AskServer server;
};

// A streamed ask read as it arrives (HTTP/1.0: the body is the bare frames).
struct LiveAsk {
  LiveAsk(const AgentServer& s, const nlohmann::json& body) : conn(s.server.server->port()) {
    std::string req = s.server.request_text("/api/tiko/ask/stream", body);
    req.replace(req.find("HTTP/1.1"), 8, "HTTP/1.0");
    conn.send(req);
  }
  std::vector<Frame> frames() const {
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return {};
    return sse_frames(raw.substr(head_end + 4));
  }
  // Reads until `want` holds for the frames so far, or the stream ends.
  bool wait_for(const std::function<bool(const std::vector<Frame>&)>& want,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (want(frames())) return true;
      raw += conn.read_some(std::chrono::milliseconds(100));
    }
    return want(frames());
  }
  std::optional<Frame> first(std::string_view event) {
    for (const auto& f : frames())
      if (f.event == event) return f;
    return std::nullopt;
  }
  std::optional<Frame> wait_event(std::string_view event) {
    wait_for([&](const std::vector<Frame>& fs) {
      return std::ranges::any_of(fs, [&](const Frame& f) { return f.event == event; });
    });
    return first(event);
  }
  std::optional<Frame> wait_done() { return wait_event("done"); }

  RawConn conn;
  std::string raw;
};

// POST /api/agent/decision, optionally without the token or from another origin.
inline unsigned decide(const AgentServer& s, const nlohmann::json& body, bool token = true,
                       const char* origin = nullptr) {
  std::string req = s.server.request_text("/api/agent/decision", body, token);
  if (origin) req.insert(req.find("\r\n") + 2, std::string("Origin: ") + origin + "\r\n");
  auto res = raw_exchange(s.server.server->port(), req, std::chrono::seconds(30));
  if (!res) return 0;
  // Only the JSON extractor's own refusals carry a text.
  if (res->status != 422) {
    EXPECT_EQ(res->body, "") << res->status;
  }
  return res->status;
}

inline nlohmann::json answer(const Frame& card, bool approve = true) {
  return nlohmann::json{{"call_id", card.value["call_id"]},
                        {"nonce", card.value["nonce"]},
                        {"digest", card.value["digest"]},
                        {"approve", approve}};
}

// POST /api/agent/undo; the answer's status and body.
inline std::pair<unsigned, std::string> undo(const AgentServer& s, const std::string& undo_id) {
  auto res = s.server.post("/api/agent/undo", nlohmann::json{{"undo_id", undo_id}});
  if (!res) return {0, ""};
  return {res->status, res->body};
}

// A restore-point store in the server's data folder, for the change tools.
inline void use_snapshot_store(app_state::AppState& st) {
  auto store = snapshot_store::open(st.data_dir / "snapshots.db").value();
  st.core->with([&](app_state::CoreContext& c) {
    c.snapshot_store = store;
    c.scan_real_home = false;
  });
}

}  // namespace tv4::test
