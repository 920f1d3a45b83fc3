// The fake cloud as a program, for the browser tests: it opens the session,
// and answers every streamed turn with two deltas, the second held back until
// the file named by the first argument exists. Prints "PORT <n>" and runs
// until its standard input closes.
//
// With "--agent PATH LOG" it plays an agent turn instead: the first leg asks
// for read_text_file of PATH, with markup in its reason; every continue body
// it receives is appended to LOG as one line of JSON, and answered with a
// closing leg.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fake_cloud.hpp"

namespace {

// The markup a web page must show as text, never run.
constexpr std::string_view kMarkupNote =
    "<img src=x onerror=\"window.__pwned=1\"> I need the account number.";

tv4::test::FakeCloud::Answer agent_turn(const tv4::test::FakeCloud::Call& c, const std::string& path,
                                        const std::filesystem::path& log) {
  using tv4::test::sse;
  if (c.path == "/v1/quill/session/init")
    return tv4::test::sealed(200, R"({"session_token":"web-session","expires_in":3600})");
  if (c.path == "/v1/quill/turn/stream") {
    const nlohmann::json call = {{"call_id", "c_0000000000a1"},
                                 {"name", "read_text_file"},
                                 {"input", {{"path", path}, {"reason", kMarkupNote}}}};
    return tv4::test::event_stream(
        {{sse("delta", R"({"text":"Let me look at the file."})"), {}},
         {sse("tool_call", call.dump()), {}},
         {sse("done", R"({"reply":"Let me look at the file.","loop_id":"loop-web","stop":"tool_use"})"),
          {}}});
  }
  if (c.path == "/v1/quill/turn/continue") {
    {
      std::ofstream out(log, std::ios::app);
      out << (c.opened ? c.opened->plaintext : std::string("{}")) << '\n';
    }
    return tv4::test::event_stream(
        {{sse("delta", R"({"text":"The file is read."})"), {}},
         {sse("done", R"({"reply":"The file is read.","loop_id":"loop-web","stop":"end_turn"})"), {}}});
  }
  return tv4::test::sealed(404, "{}");
}

int serve(const tv4::test::FakeCloud& cloud) {
  std::cout << "PORT " << cloud.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--agent") {
    const std::string path = argv[2];
    const std::filesystem::path log = argv[3];
    tv4::test::FakeCloud cloud(
        [path, log](const tv4::test::FakeCloud::Call& c) { return agent_turn(c, path, log); });
    return serve(cloud);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RELEASE_FILE | --agent PATH LOG\n", argv[0]);
    return 2;
  }
  const std::filesystem::path release = argv[1];
  tv4::test::FakeCloud cloud([release](const tv4::test::FakeCloud::Call& c) {
    using tv4::test::sse;
    if (c.path == "/v1/quill/session/init")
      return tv4::test::sealed(200, R"({"session_token":"web-session","expires_in":3600})");
    if (c.path != "/v1/quill/turn/stream") return tv4::test::sealed(404, "{}");
    const std::string reply =
        "Hello from the **cloud**. <img src=x onerror=\"window.__pwned=1\"> [run](javascript:alert(1))";
    return tv4::test::event_stream(
        {{sse("trace",
              R"({"id":"cloud_kb","status":"done","matched_count":1,"titles":["Codex CLI"],"elapsed_ms":3})"),
          {}},
         {sse("delta", R"({"text":"Hello from the **cloud**. "})"), {}},
         {sse("delta",
              nlohmann::json{{"text", reply.substr(std::string("Hello from the **cloud**. ").size())}}
                  .dump()),
          [release] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }},
         {sse("done",
              nlohmann::json{{"reply", reply},
                             {"kb_references", {{{"doc_id", "kb-advanced-mcp"}, {"title", "MCP servers"}}}},
                             {"suggested_ops",
                              {{{"op_id", "inspect_pc_health"},
                                {"label", "Inspect PC health & AI runtimes"},
                                {"summary", "Scans disk and ports"}}}}}
                  .dump()),
          {}}});
  });
  return serve(cloud);
}
