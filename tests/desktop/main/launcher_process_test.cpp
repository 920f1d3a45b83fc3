// The built program started for real: launcher, background server and hand-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_fixture.hpp"

namespace {

using namespace tv4::test::program;

TEST_F(ProgramTest, LauncherStartsOneBackgroundServerAndHandsOverToIt) {
  set_env("TV4_NO_BROWSER", "1");
  const std::string data_arg = "--data-dir=" + data.string();
  ASSERT_EQ(run({data_arg}), 0);

  daemon = wait_for_daemon();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(cmdline_args(daemon),
            (std::vector<std::string>{"--daemon", "--port=" + std::to_string(port), data_arg}));
  EXPECT_EQ(::getsid(daemon), daemon);  // a session of its own
  EXPECT_EQ(tv4::instance::read_ui_port(data), port);

  ASSERT_EQ(run({data_arg}), 0);
  EXPECT_EQ(children(), std::vector<pid_t>{daemon});  // no second server, not even one that ended
  EXPECT_TRUE(tv4::instance::probe_healthz(port));
}

TEST_F(ProgramTest, LauncherOpensAppWindowsSizedByTab) {
  install_fake_browser();
  const std::string data_arg = "--data-dir=" + data.string();
  ASSERT_EQ(run({data_arg, "--tab", "tray"}), 0);
  daemon = wait_for_daemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(eventually([&] { return browser_starts().size() == 1; }));

  // The profile follows --data-dir; a browser run by root needs --no-sandbox.
  const std::string profile = (data / "ui-profile").string();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/?tab=";
  std::vector<std::string> want{"--app=" + base + "tray&shell=app", "--window-size=356,510",
                                "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"};
  if (::geteuid() == 0) want.push_back("--no-sandbox");
  EXPECT_EQ(browser_starts()[0], want);
  EXPECT_TRUE(fs::is_directory(profile));

  // The stand-in holds no profile lock, so the wake answers needs_launch and
  // the second start opens one more.
  ASSERT_EQ(run({data_arg, "--lang=ru"}), 0);
  ASSERT_TRUE(eventually([&] { return browser_starts().size() == 2; }));
  std::vector<std::string> apps;
  for (const auto& s : browser_starts()) apps.push_back(s.at(0) + " " + s.at(1));
  EXPECT_THAT(apps, ::testing::UnorderedElementsAre(
                        "--app=" + base + "tray&shell=app --window-size=356,510",
                        "--app=" + base + "ask&lang=ru&shell=app --window-size=1180,760"));
}

TEST_F(ProgramTest, SecondStartWakesTheLockHolderOnce) {
  set_env("TV4_NO_BROWSER", "1");
  auto lock = tv4::main::acquire_instance_lock(data / "tolvane.lock");
  ASSERT_TRUE(lock.file.has_value());
  FakeHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /healthz ")) return FakeHttpServer::reply("200 OK", "ok", "text/plain");
    return FakeHttpServer::reply("204 No Content");
  });
  write_file(data / "ui.port", std::to_string(server.port()) + "\n");

  ASSERT_EQ(run({"--data-dir=" + data.string()}), 0);
  EXPECT_EQ(server.request_lines(),
            (std::vector<std::string>{"GET /healthz HTTP/1.1", "GET /api/window/wake?tab=ask HTTP/1.1"}));
  EXPECT_TRUE(children().empty());
}

TEST_F(ProgramTest, HelpPrintsTheOptionsAndWakesNothing) {
  set_env("TV4_NO_BROWSER", "1");
  auto lock = tv4::main::acquire_instance_lock(data / "tolvane.lock");
  ASSERT_TRUE(lock.file.has_value());
  FakeHttpServer server(
      [](const std::string&) { return FakeHttpServer::reply("200 OK", "ok", "text/plain"); });
  write_file(data / "ui.port", std::to_string(server.port()) + "\n");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--data-dir=" + data.string(), "-h", "--daemon"}}) {
    ASSERT_EQ(run(args), 0);
  }
  EXPECT_TRUE(server.request_lines().empty());
  EXPECT_TRUE(children().empty());
  EXPECT_THAT(stdout_text(), ::testing::HasSubstr("--data-dir"));
  EXPECT_THAT(stdout_text(), ::testing::HasSubstr("--help"));
  EXPECT_EQ(stderr_text(), "");
}

TEST_F(ProgramTest, ServerRoleKeepsToOneInstanceAndFallsBackToAFreePort) {
  // The asked port is taken: a daemon binds another one and publishes it.
  FakeHttpServer occupant([](const std::string&) { return std::string(); });
  set_env("TV4_UI_PORT", std::to_string(occupant.port()));
  const std::string data_arg = "--data-dir=" + data.string();
  const pid_t pid = start({"--daemon", data_arg});
  ASSERT_GT(pid, 0);
  daemon = pid;
  ASSERT_TRUE(eventually([&] { return tv4::instance::read_ui_port(data).has_value(); }));
  const auto bound = *tv4::instance::read_ui_port(data);
  EXPECT_NE(bound, occupant.port());
  EXPECT_TRUE(tv4::instance::probe_healthz(bound));

  // A second server on the same data directory ends at once and leaves ui.port alone.
  EXPECT_EQ(run({"--no-window", data_arg}), 0);
  EXPECT_EQ(tv4::instance::read_ui_port(data), bound);

  // Without --daemon a taken port is not replaced: that server just ends.
  TempDir other;
  EXPECT_EQ(run({"--headless", "--data-dir=" + other.path().string()}), 0);
  EXPECT_FALSE(fs::exists(other / "ui.port"));
}

}  // namespace
