// The agent path policy: path syntax, keys, classification over a temporary
// home, links into and out of protected places, and the identity re-check.
#include "agent/prepare/path_policy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4::agent::prepare;
using PR = PathRejection;
using PC = ProtectedClass;

TEST(PathSyntax, Table) {
  const struct {
    const char* text;
    std::optional<PR> want;
  } cases[] = {
      {"relative/file.txt", PR::NotAbsolute},
      {"\\temp\\a", PR::NotAbsolute},
      {"C:file", PR::NotAbsolute},
      {"C:\\Users\\me", std::nullopt},
      {"C:/Users/me", std::nullopt},
      {"\\\\server\\share", PR::Unc},
      {"//server/share", PR::Unc},
      {"\\\\", PR::Unc},
      {"\\\\?\\C:\\x", PR::VerbatimPrefix},
      {"\\\\.\\pipe\\x", PR::DeviceNamespace},
      {"\\\\wsl$\\Ubuntu", PR::Wsl},
      {"//WSL.LOCALHOST/x", PR::Wsl},
      {"/Users/me/con.txt", PR::DeviceName},
      {"/Users/me/Aux", PR::DeviceName},
      {"/tmp/COM1.log", PR::DeviceName},
      {"/tmp/lpt\u00B2", PR::DeviceName},
      {"/tmp/nul .txt", PR::DeviceName},
      {"/tmp/COM10", std::nullopt},
      {"/tmp/console", std::nullopt},
      {"/Users/me/notes:v2", PR::AlternateStream},
      {"/Users/me/a.", PR::TrailingDotOrSpace},
      {"/Users/me/a ", PR::TrailingDotOrSpace},
      {"/Users/me/./a/../b", std::nullopt},
      {"/Users/me/GlobalRoot-notes", PR::GlobalRoot},
  };
  for (const auto& c : cases) EXPECT_EQ(check_path_syntax(c.text), c.want) << c.text;
  EXPECT_EQ(path_error(PR::Unc)["code"], "unc");
  EXPECT_EQ(path_error(PR::Unc)["message"], "this kind of path is not accepted");
  EXPECT_EQ(path_error(PR::NotAbsolute)["message"], "give an absolute path");
}

TEST(PathText, NormalisationAndKeys) {
  EXPECT_EQ(normalize_path_text("/a//b/./c/../d"), "/a/b/d");
  EXPECT_EQ(normalize_path_text("/../x"), "/x");
  EXPECT_EQ(normalize_path_text("c:/Users\\me/../You"), "c:\\Users\\You");
  EXPECT_EQ(normalize_path_text("a\\b/../../../c"), "..\\c");
  EXPECT_EQ(path_key_from_bytes("/System/Volumes/Data/Users/x"), path_key_from_bytes("/users/X"));
  // Full Unicode lower-casing, not ASCII only.
  EXPECT_EQ(path_key_from_bytes("/ÄRGER/ΣΟΦΊΑ"), path_key_from_bytes("/ärger/σοφία"));
  EXPECT_EQ(path_key_from_bytes("C:\\A"), path_key_from_bytes("c:/a"));
  EXPECT_FALSE(path_key_from_bytes("C:\\a") == path_key_from_bytes("/a"));
  EXPECT_TRUE(path_key_from_bytes("/a").contains(path_key_from_bytes("/A/b")));
  EXPECT_FALSE(path_key_from_bytes("a").contains(path_key_from_bytes("a/b")));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\x").value(), "C:\\x");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\s").error(), PR::Unc);
  EXPECT_EQ(strip_verbatim_prefix("/plain").value(), "/plain");
  EXPECT_EQ(display_path("/h/me/a/b", "/h/me"), "~/a/b");
  EXPECT_EQ(display_path("/h/meow", "/h/me"), "/h/meow");
}

TEST(YamlAnchors, AnchorsAndAliasesAreFound) {
  EXPECT_TRUE(yaml_has_no_anchors("a: 1\nb: [x, y]\n"));
  EXPECT_FALSE(yaml_has_no_anchors("a: &x 1\nb: *x\n"));
  EXPECT_FALSE(yaml_has_no_anchors("base: &b {k: v}\n"));
  EXPECT_FALSE(yaml_has_no_anchors("a: [unclosed\n"));
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    data_ = home_ / ".local/share/tolvane";
    for (const auto* d :
         {"Documents/Work/Desktop", ".ssh", "work", "certs", ".claude/projects", ".claude/commands",
          ".npm/_logs", "Library/Application Support/Google/Chrome/Default", "profile/sub", ".aws", "open",
          ".local/share/tolvane/agent-tools-home/notes", ".local/share/tolvane/ui-profile"}) {
      fs::create_directories(home_ / d);
    }
    for (const auto* f :
         {".ssh/config", "work/id_rsa.pub", "certs/server.pem", "profile/Cookies", "profile/sub/a.txt",
          ".claude/settings.json", ".claude/projects/x.jsonl", ".claude/commands/review.md",
          ".claude/notes.md", ".npmrc", ".gitconfig", ".npm/_logs/x.log", "Documents/a.txt",
          "Documents/Work/Desktop/b.txt", ".aws/credentials", "open/plain.txt",
          ".local/share/tolvane/vault.json", ".local/share/tolvane/agent-tools-home/notes/n.txt"}) {
      tv4::test::write_file(home_ / f, "x\n");
    }
    policy_.home = home_.string();
    policy_.app_data_dir = data_.string();
    policy_.personal_folders = {{0, p("Desktop")}, {1, p("Documents")}};
    policy_.tool_dirs = {{0, p(".claude")}};
    policy_.dev_config_files = {p(".npmrc"), p(".gitconfig")};
    policy_.tool_log_dirs = {p(".npm/_logs")};
  }

  std::string p(const char* rel) const { return (home_ / rel).string(); }
  AccessLevel level(const std::string& path) const {
    auto r = resolve_path_kind(path, policy_);
    EXPECT_TRUE(r.has_value()) << path;
    return r ? r->access : AccessLevel{};
  }
  static AccessLevel prot(PC c) { return {0, static_cast<std::uint8_t>(c)}; }

  tv4::test::TempDir dir_;
  fs::path root_, home_, data_;
  PathPolicy policy_;
};

TEST_F(PolicyTest, ClassifiesTheHome) {
  const struct {
    const char* rel;
    AccessLevel want;
  } cases[] = {
      {".ssh/config", prot(PC::Credentials)},
      {"work/id_rsa.pub", prot(PC::Credentials)},
      {"certs/server.pem", prot(PC::Credentials)},
      {"Library/Application Support/Google/Chrome", prot(PC::Browser)},
      {"Library/Application Support/Google/Chrome/Default", prot(PC::Browser)},
      {"profile", prot(PC::Browser)},
      {"profile/sub/a.txt", prot(PC::Browser)},
      {".claude/settings.json", {1, kOpenToolConfig}},
      {".claude/projects/x.jsonl", prot(PC::AiHistory)},
      {".claude/commands/review.md", {1, kOpenToolConfig}},
      {".claude/notes.md", {3, 0}},
      {".npmrc", {1, kOpenDevConfig}},
      {".gitconfig", {1, kOpenDevConfig}},
      {".npm/_logs/x.log", {1, kOpenToolLog}},
      {"Documents/a.txt", {2, 1}},
      {"Documents/Work/Desktop/b.txt", {2, 1}},
      {"open/plain.txt", {3, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(level(p(c.rel)), c.want) << c.rel;
  // Through the raw components, although the normalised form is not protected.
  EXPECT_EQ(access_level(p(".ssh/../notes"), policy_, regular_file_marker), prot(PC::Credentials));
  EXPECT_EQ(access_level("/Applications/Foo.app/Contents/Info.plist", policy_, regular_file_marker),
            (AccessLevel{1, kOpenProgramFile}));
}

TEST_F(PolicyTest, SandboxHomeAloneLeavesOurDataClass) {
  EXPECT_EQ(level(p(".local/share/tolvane/vault.json")), prot(PC::Tolvane));
  EXPECT_EQ(level(p(".local/share/tolvane/ui-profile")), prot(PC::Tolvane));
  policy_.app_data_exempt = (data_ / "agent-tools-home").string();
  EXPECT_EQ(level(p(".local/share/tolvane/agent-tools-home/notes/n.txt")), (AccessLevel{3, 0}));
  EXPECT_EQ(level(p(".local/share/tolvane/agent-tools-home")), (AccessLevel{3, 0}));
  EXPECT_EQ(level(p(".local/share/tolvane/vault.json")), prot(PC::Tolvane));
  EXPECT_EQ(level(p(".local/share/tolvane/ui-profile")), prot(PC::Tolvane));
  EXPECT_EQ(level(p(".local/share/tolvane")), prot(PC::Tolvane));
}

// Another Tolvane's data folder (a second instance, a sandbox, a copy) is
// known by what it holds, wherever it lies.
TEST_F(PolicyTest, AnotherDataFolderIsOursToo) {
  for (const auto* f :
       {"sandbox-b/vault.json", "sandbox-b/config/desktop_state.json", "sandbox-b/logs/a.log",
        "inst2/config/desktop_state.json", "inst2/notes.md", "inst3/state/snapshots.db", "inst3/tmp/x.txt",
        "near/vault.json/x.txt", "near/plain.txt", ".claude/commands/inst4/vault.json"}) {
    tv4::test::write_file(home_ / f, "x\n");
  }
  fs::create_symlink(home_ / "inst2", home_ / "open/inst2-link");
  const struct {
    const char* rel;
    AccessLevel want;
  } cases[] = {
      {"sandbox-b", prot(PC::Tolvane)},
      {"sandbox-b/vault.json", prot(PC::Tolvane)},
      {"sandbox-b/logs/a.log", prot(PC::Tolvane)},
      {"inst2/notes.md", prot(PC::Tolvane)},
      {"inst2/config", prot(PC::Tolvane)},
      {"inst3/tmp/x.txt", prot(PC::Tolvane)},
      {"open/inst2-link/notes.md", prot(PC::Tolvane)},
      {".claude/commands/inst4", prot(PC::Tolvane)},
      // A folder named like a marker is no marker, and the folder around a
      // data folder stays what it was.
      {"near/plain.txt", {3, 0}},
      {"open", {3, 0}},
      {".claude/commands/review.md", {1, kOpenToolConfig}},
  };
  for (const auto& c : cases) EXPECT_EQ(level(p(c.rel)), c.want) << c.rel;

  // Inside the sandbox home that our own data folder exempts, another data
  // folder is still protected.
  policy_.app_data_exempt = (data_ / "agent-tools-home").string();
  tv4::test::write_file(data_ / "agent-tools-home/copy/state/snapshots.db", "x\n");
  EXPECT_EQ(level(p(".local/share/tolvane/agent-tools-home/notes/n.txt")), (AccessLevel{3, 0}));
  EXPECT_EQ(level(p(".local/share/tolvane/agent-tools-home/copy")), prot(PC::Tolvane));
  EXPECT_EQ(level(p(".local/share/tolvane/agent-tools-home/copy/state/snapshots.db")), prot(PC::Tolvane));
}

TEST_F(PolicyTest, LinksIntoAndOutOfProtectedPlaces) {
  fs::create_symlink(home_ / ".aws", home_ / "open/aws-link");
  fs::create_symlink(home_ / "open/plain.txt", home_ / ".ssh/out-link");
  EXPECT_EQ(level(p("open/aws-link/credentials")), prot(PC::Credentials));
  EXPECT_EQ(level(p(".ssh/out-link")), prot(PC::Credentials));
  auto r = resolve_path_kind(p("open/aws-link"), policy_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->canonical, p(".aws"));
}

TEST_F(PolicyTest, RefusesWhatCannotBeResolved) {
  EXPECT_EQ(resolve_path_kind(p("open/none.txt"), policy_).error(), PR::NotFound);
  EXPECT_EQ(resolve_path_kind(p("open/plain.txt") + std::string(1, '\0'), policy_).error(), PR::NotFound);
  EXPECT_EQ(resolve_path(p("open/plain.txt") + std::string(1, '\0'), policy_).error()["code"], "not_found");
  const std::string bad = p("open/") + "\xff\xfe";
  tv4::test::write_file(bad, "x");
  EXPECT_EQ(resolve_path_kind(bad, policy_).error(), PR::NotFound);
}

TEST_F(PolicyTest, IdentityRecheck) {
  auto message = [&](const ResolvedPath& r) {
    auto fd = recheck_identity(r, policy_);
    if (fd) {
      ::close(*fd);
      return std::string("ok");
    }
    return fd.error().message;
  };
  const std::string file = p("open/plain.txt");
  auto r = resolve_path_kind(file, policy_).value();
  EXPECT_EQ(message(r), "ok");

  auto prot_r = resolve_path_kind(p(".ssh/config"), policy_).value();
  EXPECT_EQ(message(prot_r), "denied path (Credentials)");
  auto no_id = r;
  no_id.identity.reset();
  EXPECT_EQ(message(no_id), "no file identity");

  // Replaced by another file.
  tv4::test::write_file(file + ".new", "y\n");
  fs::rename(file + ".new", file);
  EXPECT_EQ(message(r), "the file changed after it was checked");

  // A file of the same identity reached under another canonical name.
  r = resolve_path_kind(file, policy_).value();
  auto moved = r;
  fs::create_directories(home_ / "open2");
  fs::rename(file, home_ / "open2/plain.txt");
  fs::create_symlink(home_ / "open2/plain.txt", file);
  // The final link is not followed at open.
  EXPECT_NE(message(moved), "ok");
  fs::remove(file);
  fs::create_directory_symlink(home_ / "open2", home_ / "open3");
  moved = resolve_path_kind(p("open2/plain.txt"), policy_).value();
  moved.canonical = p("open3/plain.txt");
  EXPECT_EQ(message(moved), "the file moved after it was checked");

  // A browser marker appearing beside the file changes its zone.
  auto z = resolve_path_kind(p("open2/plain.txt"), policy_).value();
  tv4::test::write_file(home_ / "open2/Cookies", "c");
  EXPECT_EQ(message(z), "the file's zone changed after it was checked");
}

}  // namespace
