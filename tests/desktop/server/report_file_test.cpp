#include "server/report_file.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_server.hpp"
#include "seal/codec.hpp"
#include "server/replies.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/handle.hpp"
#include "vault/keychain.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Waits a little for a file a detached child writes.
std::optional<std::string> wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) {
      std::this_thread::sleep_for(50ms);  // let the writer finish its line
      return read_file(p);
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

TEST(SafeReportName, KeepsAsciiNameCharactersAndTheTwoEndings) {
  struct Case {
    std::string proposed;
    std::optional<std::string> want;
  } cases[] = {
      {"usage-2026-12-19.png", "usage-2026-12-19.png"},
      {"report_v2.pdf", "report_v2.pdf"},
      {"../../etc/cron.d/x.png", std::nullopt},  // slashes go, the ".." stays and is refused
      {"a/../b.png", std::nullopt},
      {"/tmp/evil.png", "tmpevil.png"},
      {"usage.PNG", std::nullopt},
      {"usage.png.exe", std::nullopt},
      {"用量报告.pdf", ".pdf"},
      {"my report (1).png", "myreport1.png"},
      {"", std::nullopt},
      {"报告", std::nullopt},
      {"x.pdf\n", "x.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_report_name(c.proposed), c.want) << c.proposed;
}

class ReportWriter : public ::testing::Test {
 protected:
  void SetUp() override { vault::set_keychain_settings({vault::KeychainSettings::Kind::None, {}}); }
  test::TempDir t;
  fs::path home = t / "home";
  fs::path data = t / "data";
  test::ScopedEnv home_env{"HOME", home.string()};
  test::ScopedEnv path_env{"PATH", (t / "bin").string()};
};

TEST_F(ReportWriter, DesktopThenDownloadsThenTheDataDirectory) {
  test::ScopedEnv config_env{"XDG_CONFIG_HOME", std::nullopt};
  // The user's own folders as xdg-user-dirs names them in another language.
  const std::string localized =
      "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
  struct Case {
    std::vector<std::string> folders;  // made under HOME first
    std::optional<std::string> home_value;
    fs::path want_dir;
    std::string user_dirs;  // ~/.config/user-dirs.dirs; none when empty
  } cases[] = {
      {{"Desktop", "Downloads"}, std::nullopt, home / "Desktop"},
      {{"Downloads"}, std::nullopt, home / "Downloads"},
      {{}, std::nullopt, data / "reports"},
      {{"Desktop"}, std::string(""), data / "reports"},  // no HOME
      {{"Desktop", "Рабочий стол", "Загрузки"}, std::nullopt, home / "Рабочий стол", localized},
      {{"Desktop", "Загрузки"}, std::nullopt, home / "Загрузки", localized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_dir.string());
    fs::remove_all(home);
    fs::remove_all(data);
    for (const auto& f : c.folders) fs::create_directories(home / f);
    if (!c.user_dirs.empty()) write_file(home / ".config/user-dirs.dirs", c.user_dirs);
    if (c.folders.empty()) write_file(home / "Desktop", "a file, not a folder");
    std::optional<test::ScopedEnv> no_home;
    if (c.home_value) no_home.emplace("HOME", *c.home_value);
    auto saved = write_report_file("%PDF-1.7", "r.pdf", data, false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, c.want_dir / "r.pdf");
    EXPECT_EQ(read_file(*saved), "%PDF-1.7");
    EXPECT_EQ(names_in(c.want_dir), std::vector<std::string>{"r.pdf"});
  }
}

TEST_F(ReportWriter, RefusalsWriteNothing) {
  struct Case {
    std::string bytes;
    std::string name;
    std::string error;
  } cases[] = {
      {"", "r.png", "invalid export payload size"},
      {std::string(kMaxReportBytes + 1, 'x'), "r.png", "invalid export payload size"},
      {"png", "../r.png", "only .png and .pdf filenames are allowed"},
      {"png", "r.PNG", "only .png and .pdf filenames are allowed"},
  };
  for (const auto& c : cases) {
    auto r = write_report_file(c.bytes, c.name, data, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(data / "reports"));
  EXPECT_FALSE(fs::exists(t / "r.png"));
  // The upper bound itself is accepted, and a second save replaces the first.
  ASSERT_TRUE(write_report_file(std::string(kMaxReportBytes, 'x'), "big.png", data, false));
  auto again = write_report_file("small", "big.png", data, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(*again), "small");
}

TEST_F(ReportWriter, AWriteThatRunsOutOfSpaceLeavesNoPartialFile) {
  ASSERT_TRUE(write_report_file("the earlier report", "r.png", data, false));
  // A file size limit makes the write fail part-way, as a full disk does.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_report_file(std::string(64 * 1024, 'p'), "r.png", data, false);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write report file: File too large");
  EXPECT_EQ(names_in(data / "reports"), std::vector<std::string>{"r.png"});
  EXPECT_EQ(read_file(data / "reports" / "r.png"), "the earlier report");
}

// The route with a fake file manager on PATH that records its arguments.
class SaveReport : public ReportWriter {
 protected:
  void SetUp() override {
    ReportWriter::SetUp();
    fs::create_directories(home / "Desktop");
    fake("dbus-send", 0);
    fake("xdg-open", 0);
  }
  void fake(const std::string& name, int code) {
    write_file(t / "bin" / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                     (t / (name + ".argv")).string() + "'\nexit " + std::to_string(code) +
                                     "\n");
    fs::permissions(t / "bin" / name, fs::perms(0755));
  }
  std::optional<test::RawResponse> post(const nlohmann::json& body, bool token = true) {
    return s.request("POST", "/api/report/save-file",
                     "Content-Type: application/json\r\n" +
                         (token ? "x-tolvane-token: " + s.state.session_token + "\r\n" : std::string()),
                     body.dump());
  }
  void sign_in() { s.state.cloud.desktop_session_token->set("dst_example"); }
  test::DesktopServer s;
};

TEST_F(SaveReport, SignedOutUsersGetTheLoginReplyAndNothingIsWritten) {
  s.state.cloud.desktop_session_token->set("   ");  // blank counts as none
  auto res = post({{"filename", "r.png"}, {"content_base64", "iVBORw=="}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401u);
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->body,
            R"({"action":"require_login","code":"LOGIN_REQUIRED","error":"login_required","message":)" +
                nlohmann::json(std::string(login_required_text("zh"))).dump() + "}");
  EXPECT_EQ(names_in(home / "Desktop"), std::vector<std::string>{});
  const auto events = s.state.telemetry->queue->with([](auto& q) { return std::vector(q.begin(), q.end()); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_name, "auth_gate_hit");
  EXPECT_EQ(events[0].target, "report_export");
  EXPECT_EQ(events[0].result, "blocked_login");
  EXPECT_EQ(events[0].locale, "zh");
}

TEST_F(SaveReport, DecodesStrictBase64AndSavesTheFile) {
  sign_in();
  struct Case {
    std::string content;
    unsigned status;
    std::string reply;
  } cases[] = {
      {"iVBORw", 400, "invalid base64 payload: invalid length 6"},
      {"iVBO Rw==", 400, "invalid base64 payload: invalid length 9"},
      {"iVB ORw=", 400, "invalid base64 payload: invalid symbol 32 at offset 3"},
      {"iVBORx==", 400, "invalid base64 payload: non-zero trailing bits at offset 5"},
      {"iVBORw_=", 400, "invalid base64 payload: invalid symbol 95 at offset 6"},
      {"", 400, "invalid export payload size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto res = post({{"filename", "r.png"}, {"content_base64", c.content}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, c.reply);
  }
  EXPECT_EQ(names_in(home / "Desktop"), std::vector<std::string>{});

  const std::string pdf("%PDF-1.7\n\x00\xff binary", 18);
  auto res =
      post({{"filename", "用量报告.pdf"}, {"content_base64", "\n " + seal::base64_encode(pdf) + " \t"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  const fs::path saved = home / "Desktop" / ".pdf";
  EXPECT_EQ(res->body, R"({"ok":true,"saved_path":)" + nlohmann::json(saved.string()).dump() +
                           R"(,"bytes":)" + std::to_string(pdf.size()) + "}");
  EXPECT_EQ(read_file(saved), pdf);
  // Shown in the file manager by default.
  const auto shown = wait_for_file(t / "dbus-send.argv");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown,
            "--session\n--print-reply\n--dest=org.freedesktop.FileManager1\n--type=method_call\n"
            "/org/freedesktop/FileManager1\norg.freedesktop.FileManager1.ShowItems\narray:string:file://" +
                saved.string() + "\nstring:\n");
}

TEST_F(SaveReport, RevealFallsBackToTheFolderAndCanBeTurnedOff) {
  sign_in();
  auto quiet = post({{"filename", "a.png"}, {"content_base64", "iVBORw=="}, {"reveal", false}});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->status, 200u);
  EXPECT_FALSE(wait_for_file(t / "dbus-send.argv", 500ms));

  fake("dbus-send", 1);  // no file manager answers on the bus
  auto shown = post({{"filename", "b c.png"}, {"content_base64", "iVBORw=="}});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200u);
  const auto opened = wait_for_file(t / "xdg-open.argv");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (home / "Desktop").string() + "\n");
  EXPECT_NE(read_file(t / "dbus-send.argv")
                .find("array:string:file://" + (home / "Desktop").string() + "/bc.png\n"),
            std::string::npos);
}

TEST_F(SaveReport, LoopbackCheckComesBeforeTheGate) {
  auto res = post({{"filename", "r.png"}, {"content_base64", "iVBORw=="}}, false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401u);
  EXPECT_EQ(res->body, "unauthorized loopback request");
  auto missing = post({{"content_base64", "iVBORw=="}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422u);
  EXPECT_EQ(missing->body,
            "Failed to deserialize the JSON body into the target type: missing field `filename`");
  EXPECT_TRUE(s.state.telemetry->queue->with([](auto& q) { return q.empty(); }));
}

}  // namespace
}  // namespace tv4::server
