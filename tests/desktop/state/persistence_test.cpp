/*
 * Runs real saves and loads in a temporary directory and checks what ends up in the state file,
 * the vault and the error output. A save hands the relay key to the vault and writes the file with
 * null in its place; a load brings the key back, repairs older content and rewrites the file when
 * a repair calls for it. The fixture turns the system keychain off, so secrets land in vault.json
 * beside the config folder. Rewrites are detected by inode, since a save puts a new file in the
 * old one's place.
 */
#include "state/persistence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/vault/fake_keychain.hpp"
#include "relay_doctor/startup_state.hpp"
#include "sample_state.hpp"
#include "state/data_dir.hpp"
#include "state/seed.hpp"
#include "support/temp_dir.hpp"
#include "vault/keychain.hpp"
#include "vault/vault.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4;
using namespace tv4::state;
using testing::HasSubstr;
using testing::Not;
using tv4::test::file_mode;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

// The state file sits at config/desktop_state.json below the temporary directory, and its vault
// belongs to that directory itself, one level above config. The tests read secrets back through
// data() for this reason.
class StateFiles : public testing::Test {
 protected:
  void SetUp() override {
    // Without this a test could reach the real keychain of the machine. The environment variable
    // is cleared too, so the outer shell cannot change the outcome.
    vault::set_keychain_settings({vault::KeychainSettings::Kind::None, {}});
    ::unsetenv("TV4_VAULT_FILE_ONLY");
  }
  TempDir dir;
  fs::path data() const { return dir.path(); }
  fs::path state_file() const { return dir / "config" / "desktop_state.json"; }

  // A loadable file from a record.
  void write_state(const DesktopState& s) {
    // Bypasses the save on purpose: the vault is not touched and a key in the record stays in
    // plain text in the file, which is the starting point the load tests need.
    fs::create_directories(state_file().parent_path());
    write_file(state_file(), s.serialize_pretty());
  }
  // A load finds nothing to repair in this record and leaves its file alone. Each test changes the
  // one member it is about, so a rewrite can be traced to that change.
  static DesktopState plain() {
    DesktopState s;
    s.api_endpoints = {"https://r.example/v1", "https://r.example/api", "https://r.example/openai"};
    s.first_run_done = true;
    return s;
  }
  // The new file exists next to the old one before it takes its name, so the two cannot share an
  // inode. A changed number therefore proves a rewrite even when the bytes are equal. Gives 0 if
  // the file cannot be examined.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(StateFiles, RelayKeyMovesToTheVaultAndIsNullInTheFile) {
  DesktopState s = plain();
  s.full_api_key = "  sk-relay-1  ";
  ASSERT_TRUE(save_desktop_state(s, state_file()));
  EXPECT_EQ(s.full_api_key, "  sk-relay-1  ");  // the record itself is untouched
  // The vault gets the trimmed key, while the record keeps its spaces.
  EXPECT_EQ(vault::load_secret(data(), "paid_api_key"), "sk-relay-1");
  const std::string text = read_file(state_file());
  EXPECT_THAT(text, HasSubstr("\"full_api_key\": null"));
  EXPECT_THAT(text, Not(HasSubstr("sk-relay")));
  EXPECT_EQ(file_mode(state_file()), 0600u);
  // Compares the whole file with the record minus its key, so any other change made by the save
  // would show up.
  EXPECT_EQ(text, [&] {
    DesktopState f = s;
    f.full_api_key.reset();
    return f.serialize_pretty();
  }());

  // A record without a key clears the slot on every save.
  s.full_api_key = "   ";
  ASSERT_TRUE(save_desktop_state(s, state_file()));
  // Three spaces trim to nothing, which counts as no key. The slot was the last one in use, so the
  // vault file goes away with it.
  EXPECT_FALSE(vault::load_secret(data(), "paid_api_key"));
  EXPECT_FALSE(fs::exists(data() / "vault.json"));
}

TEST_F(StateFiles, AStateFileGivenByItsBareNameKeepsItsVaultInTheWorkingDirectory) {
  // The save and every other vault user derive the vault directory by the
  // same rule, so they meet on the same keychain item and the same file.
  struct InDir {
    // Restores the working directory in the destructor, so a failed ASSERT that leaves the test
    // early does not carry the change into later tests. It also runs before the fixture deletes
    // the temporary directory.
    fs::path old = fs::current_path();
    explicit InDir(const fs::path& d) { fs::current_path(d); }
    ~InDir() { fs::current_path(old); }
  } in_dir(dir.path());
  const fs::path file = "desktop_state.json";
  const std::string account = vault::keychain_account(vault_dir_for(file), "paid_api_key");
  DesktopState s = plain();
  s.full_api_key = "sk-bare";
  {
    // Lives in its own block because the second half of the test needs the keychain to be off
    // again.
    tv4::test::FakeKeychain kc(vault::KeychainSettings::Kind::SecurityTool);
    ASSERT_TRUE(save_desktop_state(s, file));
    auto calls = kc.calls();
    ASSERT_FALSE(calls.empty());
    // The account name travels in the tool's standard input, so that is where the test looks for
    // it. It must equal the name computed from the vault directory above.
    EXPECT_THAT(calls[0].stdin_text, HasSubstr("-a \"" + account + "\""));
  }
  // Without a keychain the secret lands in ./vault.json, not in the state file.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save_desktop_state(s, file));
  // Falling back to the vault file is a normal path and gives no warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(vault::load_secret(vault_dir_for(file), "paid_api_key"), "sk-bare");
  EXPECT_TRUE(fs::exists(dir / "vault.json"));
  EXPECT_THAT(read_file(dir / "desktop_state.json"), Not(HasSubstr("sk-bare")));
}

TEST_F(StateFiles, FailingVaultKeepsTheKeyInTheFileWithTheWarning) {
  // Valid JSON, but a list at the top where the vault expects an object, so reading the vault
  // fails.
  write_file(data() / "vault.json", "[\"corrupt\"]");
  DesktopState s = plain();
  s.full_api_key = "sk-kept";
  testing::internal::CaptureStderr();
  // The save still succeeds: losing the key would be worse than keeping it in the file, so it is
  // written there and the warning says so.
  ASSERT_TRUE(save_desktop_state(s, state_file()));
  const std::string err = testing::internal::GetCapturedStderr();
  // Asks the vault for its own error text, so the expected warning follows the vault's wording and
  // is not repeated here.
  auto reason = vault::read_vault_file(data());
  ASSERT_FALSE(reason);
  EXPECT_EQ(err, "[Tolvane] warning: failed to persist paid_api_key in credential vault (" + reason.error() +
                     "); preserving key in desktop_state.json\n");
  EXPECT_THAT(read_file(state_file()), HasSubstr("\"full_api_key\": \"sk-kept\""));
}

TEST_F(StateFiles, TranslocationPathsAreBlankedWithTheirCount) {
  DesktopState s = plain();
  s.detected_host_tools["codex"] = {"codex", true, "baseurl",
                                    "/private/var/x/AppTranslocation/ABC/d/Codex.app", std::nullopt};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(save_desktop_state(s, state_file()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Tolvane] dropped 1 App Translocation path(s) from the saved state\n");
  const std::string text = read_file(state_file());
  EXPECT_THAT(text, Not(HasSubstr("AppTranslocation")));
  EXPECT_TRUE(text.starts_with("{\n  \"account_email\": null,\n"));  // written from the generic value
  auto back = DesktopState::deserialize(text);
  ASSERT_TRUE(back);
  // The path becomes an empty string, not null. The text above has its keys sorted, and the reader
  // accepts that order just as well.
  EXPECT_EQ(back->detected_host_tools.at("codex").binary_path, "");
}

// Blanking works on values, so a path used as a map key survives it. The count printed is then 0,
// and the save is refused unless the old file already holds such a path.
TEST_F(StateFiles, TranslocationPathInAKeyIsRefusedUnlessTheOldFileHasOne) {
  DesktopState s = plain();
  s.installed_apps["/x/AppTranslocation/y"] = {true, true, false, "none", std::nullopt};

  // The first pass has no old file, the second a clean one. Neither contains the path, so both
  // saves must fail, and the second must leave the old text as it was.
  for (bool old_exists : {false, true}) {
    if (old_exists) {
      fs::create_directories(state_file().parent_path());
      write_file(state_file(), "{\"clean\": true}");
    }
    testing::internal::CaptureStderr();
    auto r = save_desktop_state(s, state_file());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Tolvane] dropped 0 App Translocation path(s) from the saved state\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing to save a temporary macOS App Translocation path");
    EXPECT_EQ(r.error().kind, tv4::fsio::IoError::Kind::InvalidData);
    if (old_exists) {
      EXPECT_EQ(read_file(state_file()), "{\"clean\": true}");
    }
  }

  write_file(state_file(), "{\"old\": \"/a/AppTranslocation/b\"}");
  testing::internal::CaptureStderr();
  // The old file now contains such a path, so the save makes nothing worse and goes through, key
  // included.
  EXPECT_TRUE(save_desktop_state(s, state_file()));
  // Called to end the capture, not for its text: googletest allows one stderr capture at a time.
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(read_file(state_file()), HasSubstr("\"/x/AppTranslocation/y\": {"));
}

TEST_F(StateFiles, CountTranslocationPathsWalksValuesNotKeys) {
  nlohmann::json v = nlohmann::json::parse(
      R"({"/AppTranslocation/key": ["a", "/x/AppTranslocation/1", {"k": "/y/AppTranslocation/2"}], "n": 5})");
  // The call both counts and blanks in place. Of the four strings here, the key is not counted,
  // "a" does not match, and the two nested values give 2.
  EXPECT_EQ(count_translocation_paths(v), 2u);
  EXPECT_EQ(v, nlohmann::json::parse(R"({"/AppTranslocation/key": ["a", "", {"k": ""}], "n": 5})"));
}

TEST_F(StateFiles, SaveFailuresLeaveTheOldFile) {
  // The parent cannot be created.
  write_file(dir / "blocker", "");
  // "blocker" is an ordinary file, so no directory can be made below it.
  auto r = save_desktop_state(plain(), dir / "blocker" / "config" / "desktop_state.json");
  EXPECT_FALSE(r);

  // The rename fails: the target is a non-empty directory.
  const fs::path target = dir / "config" / "desktop_state.json";
  fs::create_directories(target / "inside");
  r = save_desktop_state(plain(), target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, tv4::fsio::IoError::Kind::Os);
  // The failed save had already written its temporary file, and it must be gone again: the target
  // is the one entry left in the folder.
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(e.path().filename(), "desktop_state.json") << "left over: " << e.path();
  }
  testing::internal::CaptureStderr();
  // This form returns nothing to the caller, so the failure shows up as a warning on stderr with
  // the path in it.
  save_desktop_state_logged(plain(), target);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::StartsWith("[Tolvane] warning: failed to save " + target.string() + ": "));
}

// A leftover is deleted when its name has the prefix of this state file, it is a regular file and
// it is old enough. Each entry below except the first breaks exactly one of these conditions.
TEST_F(StateFiles, StaleTemporaryFilesAreRemovedByAgeAndType) {
  const fs::path cfg = state_file().parent_path();
  fs::create_directories(cfg);
  // Uses lutimes so that a link's own time is set and not that of its target. A negative argument
  // gives a time in the future. It has to run after the write, which would reset the time.
  auto aged = [](const fs::path& p, int seconds_ago) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    timeval times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
    ::lutimes(p.c_str(), times);
  };
  write_file(cfg / ".desktop_state.json.AbC123.tmp", "old");
  // 61 seconds is past the limit and 30 seconds, used next, is not, so the limit lies between
  // them.
  aged(cfg / ".desktop_state.json.AbC123.tmp", 61);
  write_file(cfg / ".desktop_state.json.Young1.tmp", "young");
  aged(cfg / ".desktop_state.json.Young1.tmp", 30);
  write_file(cfg / ".desktop_state.json.Futur1.tmp", "future");
  // A time one hour ahead gives a negative age, which must not count as old.
  aged(cfg / ".desktop_state.json.Futur1.tmp", -3600);
  fs::create_directory(cfg / ".desktop_state.json.Dir123.tmp");
  aged(cfg / ".desktop_state.json.Dir123.tmp", 120);
  write_file(dir / "link-target", "x");
  // The target is aged as well as the link, so that the type is the sole reason for the link to
  // stay. It lives outside the folder that is listed below.
  aged(dir / "link-target", 120);
  fs::create_symlink(dir / "link-target", cfg / ".desktop_state.json.Link12.tmp");
  aged(cfg / ".desktop_state.json.Link12.tmp", 120);
  write_file(cfg / ".other.json.AbC123.tmp", "other");
  aged(cfg / ".other.json.AbC123.tmp", 120);

  remove_stale_temp_files(state_file());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(cfg)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".desktop_state.json.Young1.tmp", ".desktop_state.json.Futur1.tmp",
                                         ".desktop_state.json.Dir123.tmp", ".desktop_state.json.Link12.tmp",
                                         ".other.json.AbC123.tmp"}));
  EXPECT_TRUE(fs::exists(dir / "link-target"));
}

TEST_F(StateFiles, NamesOfTheTemporaryFileAndTheDirectory) {
  EXPECT_EQ(temp_file_prefix("/d/config/desktop_state.json"), ".desktop_state.json.");
  // A path ending in a slash has no file name, and the default name steps in. In the next case the
  // byte 0xFF is not valid UTF-8 and becomes the three-byte replacement character.
  EXPECT_EQ(temp_file_prefix("/d/config/"), ".desktop_state.json.");
  EXPECT_EQ(temp_file_prefix("/d/x\xff.json"), ".x\xEF\xBF\xBD.json.");
  // A bare name has an empty parent path, which is turned into "." so it can be used as a
  // directory.
  EXPECT_EQ(state_file_dir("desktop_state.json"), ".");
  EXPECT_EQ(state_file_dir("/d/config/desktop_state.json"), "/d/config");
}

TEST_F(StateFiles, LoadMigratesAPlainKeyIntoTheVault) {
  DesktopState s = plain();
  s.full_api_key = " sk-file ";
  write_state(s);
  LoadedState loaded = relay_doctor::load_desktop_state(state_file());
  EXPECT_TRUE(loaded.existed);
  EXPECT_EQ(loaded.state.full_api_key, "sk-file");
  EXPECT_EQ(vault::load_secret(data(), "paid_api_key"), "sk-file");
  // Compared with the untrimmed original minus its key: the load rewrites the file to take the key
  // out and changes nothing else in it.
  DesktopState scrubbed = s;
  scrubbed.full_api_key.reset();
  EXPECT_EQ(read_file(state_file()), scrubbed.serialize_pretty());
  // The record was written with no checks, and the file compared above still has none: the five
  // are filled in for the loaded state alone.
  EXPECT_EQ(loaded.state.doctor_checks.size(), 5u);
}

TEST_F(StateFiles, LoadKeepsThePlainKeyWhenTheVaultFails) {
  // An unfinished JSON object makes the vault unreadable, so the key has nowhere to go.
  write_file(data() / "vault.json", "{");
  DesktopState s = plain();
  s.full_api_key = "sk-file";
  write_state(s);
  const std::string before = read_file(state_file());
  testing::internal::CaptureStderr();
  LoadedState loaded = relay_doctor::load_desktop_state(state_file());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              testing::StartsWith("[Tolvane] warning: failed to migrate full_api_key into credential vault "
                                  "(invalid vault.json format: "));
  EXPECT_THAT(err, testing::EndsWith("); keeping desktop_state.json un-scrubbed\n"));
  EXPECT_EQ(loaded.state.full_api_key, "sk-file");
  // The key is taken out of the file after the vault has accepted it. With the vault failing, the
  // file stays byte for byte the same and the caller still gets the key.
  EXPECT_EQ(read_file(state_file()), before);
}

TEST_F(StateFiles, LoadTakesTheKeyFromTheVaultWithoutRewriting) {
  ASSERT_TRUE(vault::store_secret(data(), "paid_api_key", "sk-vault"));
  DesktopState s = plain();
  // Spaces alone count as no key, so the load looks in the vault. It finds the key there and has
  // no reason to write the file.
  s.full_api_key = "  ";
  write_state(s);
  const ino_t before = inode(state_file());
  LoadedState loaded = relay_doctor::load_desktop_state(state_file());
  EXPECT_EQ(loaded.state.full_api_key, "sk-vault");
  EXPECT_EQ(inode(state_file()), before);
}

TEST_F(StateFiles, FirstRunIsInferredOnlyForFilesWithoutTheKey) {
  // A file that lacks first_run_done gets its value from signs of earlier use: a secret in the
  // vault or a pair of byok base addresses. A member that is present wins, even when it says
  // false, as the last row shows with a secret in the vault.
  struct Case {
    const char* name;
    bool key_in_file;
    const char* vault_slot;  // a secret stored before the load, or none
    bool byok_pair;
    bool expect_done;
    bool expect_saved;
  } cases[] = {
      {"byok_key_in_vault", false, "byok_api_key", false, true, true},
      {"session_token_in_vault", false, "desktop_session_token", false, true, true},
      {"byok_base_pair", false, nullptr, true, true, true},
      {"no_signs_of_use", false, nullptr, false, false, false},
      {"key_present_false", true, "byok_api_key", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own directory, so a secret stored for one row cannot count as a sign of use
    // in the next.
    TempDir d;
    const fs::path file = d / "config" / "desktop_state.json";
    fs::create_directories(file.parent_path());
    DesktopState s = plain();
    s.first_run_done = false;
    if (c.byok_pair) {
      s.byok_configured = true;
      s.byok_anthropic_base = "https://byok.example";
      s.byok_openai_base = "https://byok.example/v1";
    }
    std::string text = s.serialize_pretty();
    if (!c.key_in_file) {
      // Must match the indented form exactly, with two leading spaces and the line break. Removing
      // the whole line keeps the JSON valid, because another member follows it.
      const std::string member = "  \"first_run_done\": false,\n";
      text.erase(text.find(member), member.size());
    }
    write_file(file, text);
    if (c.vault_slot) {
      ASSERT_TRUE(vault::store_secret(d.path(), c.vault_slot, "secret"));
    }
    const ino_t before = inode(file);
    LoadedState loaded = relay_doctor::load_desktop_state(file);
    EXPECT_EQ(loaded.state.first_run_done, c.expect_done);
    // An inferred true is written back at once, so the next load reads the member and does not
    // infer again. Without an inference the file is left alone.
    EXPECT_EQ(inode(file) != before, c.expect_saved);
    if (c.expect_saved) {
      EXPECT_THAT(read_file(file), HasSubstr("\"first_run_done\": true"));
    }
  }
}

TEST_F(StateFiles, LoadNormalisesTheByokEndpoint) {
  // An endpoint that is not a web address is dropped and the user is asked again through
  // byok_needs_reentry. A usable one is trimmed, its scheme and host are lowercased, and the user
  // part, default port 443, query and fragment go. The path stays, so "/v1/" keeps its final
  // slash.
  struct Case {
    const char* name;
    const char* endpoint;
    std::optional<std::string> expected;
    bool saved;
  } cases[] = {
      {"not_a_url", "not a url", std::nullopt, true},
      {"other_scheme", "ftp://relay.example", std::nullopt, true},
      {"normalised", "  HTTPS://User:pw@Relay.Example:443/v1/?q=1#f ", "https://relay.example/v1/", true},
      {"already_normal", "https://relay.example/v1", "https://relay.example/v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path file = d / "config" / "desktop_state.json";
    fs::create_directories(file.parent_path());
    DesktopState s = plain();
    s.byok_endpoint = c.endpoint;
    s.byok_configured = true;
    write_file(file, s.serialize_pretty());
    const ino_t before = inode(file);
    LoadedState loaded = relay_doctor::load_desktop_state(file);
    EXPECT_EQ(loaded.state.byok_endpoint, c.expected);
    // In the last row the endpoint needs no change and the file is not rewritten, although the
    // checks below find derived bases in the loaded state. Deriving them does not cause a save by
    // itself.
    EXPECT_EQ(inode(file) != before, c.saved);
    if (c.expected) {
      // Missing bases are derived from the endpoint, and the relay follows.
      EXPECT_EQ(loaded.state.byok_anthropic_base, "https://relay.example");
      // Both accepted rows give the same bases: the path "/v1/" or "/v1" is taken off for the
      // first one and kept as "/v1" for this one.
      EXPECT_EQ(loaded.state.byok_openai_base, "https://relay.example/v1");
      ASSERT_TRUE(loaded.state.relay);
      EXPECT_EQ(loaded.state.relay->host, "relay.example");
      EXPECT_TRUE(loaded.state.partner_mode);
      EXPECT_FALSE(loaded.state.byok_needs_reentry);
    } else {
      EXPECT_TRUE(loaded.state.byok_needs_reentry);
    }
  }
}

TEST_F(StateFiles, RejectedFileStartsWithTheSeedAndIsCopiedAsideOnceBeforeTheFirstSave) {
  // Three ways to be refused: valid JSON with text after it, a missing required member, and a byte
  // that is not UTF-8.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"trailing_text", plain().serialize_pretty() + "\nextra"},
      {"required_missing", "{\"byok_configured\": false}"},
      {"not_utf8", "{\"a\": \"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const fs::path file = d / "config" / "desktop_state.json";
    fs::create_directories(file.parent_path());
    write_file(file, c.text);
    LoadedState loaded = relay_doctor::load_desktop_state(file);
    EXPECT_TRUE(loaded.existed);
    EXPECT_EQ(read_file(file), c.text);                // untouched by the load
    EXPECT_TRUE(loaded.state.installed_apps.empty());  // the seed claims no install
    EXPECT_EQ(loaded.state.api_endpoints.universal_v1, "https://relay.tolvane.com/v1");

    // The copy is made by this save, not by the load. Without it, saving the seed would destroy
    // the one remaining trace of the old content.
    ASSERT_TRUE(save_desktop_state(loaded.state, file));
    fs::path rejected = file;
    // Appends to the whole name, giving desktop_state.json.rejected.
    rejected += ".rejected";
    EXPECT_EQ(read_file(rejected), c.text);
    EXPECT_EQ(file_mode(rejected), 0600u);
    EXPECT_TRUE(DesktopState::deserialize(read_file(file)));

    loaded.state.account_name = "changed";
    ASSERT_TRUE(save_desktop_state(loaded.state, file));
    // By now the file holds a loadable state, so the second save has nothing to put aside and the
    // first copy survives.
    EXPECT_EQ(read_file(rejected), c.text);  // copied once only
  }
}

TEST_F(StateFiles, MissingFileGivesTheSeedAndNoRejectedCopy) {
  // A Codex configuration in the home folder once kept a made-up install and
  // restore point on a fresh start.
  TempDir home;
  write_file(home / ".codex" / "config.toml", "model = \"x\"\n");
  const char* old_home = std::getenv("HOME");
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", home.path().c_str(), 1);
  // HOME is put back right after this call and before the checks, so a failing ASSERT cannot leave
  // the changed value behind.
  LoadedState loaded = relay_doctor::load_desktop_state(state_file());
  if (saved) {
    ::setenv("HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_FALSE(loaded.existed);
  EXPECT_TRUE(loaded.state.installed_apps.empty());
  EXPECT_TRUE(loaded.state.snapshots.empty());
  ASSERT_TRUE(save_desktop_state(loaded.state, state_file()));
  // The path had no file before the save, so there was nothing to copy aside.
  EXPECT_FALSE(fs::exists(dir / "config" / "desktop_state.json.rejected"));
}

TEST_F(StateFiles, AnOldSeedsSamplesAreDroppedOnLoadAndEverythingElseStays) {
  // Equals the record an old seed wrote. The load compares more than the app's name, so a
  // codex-desktop record that differs in its binding or its snapshot id is kept.
  const InstalledAppRecord sample_app{true, true, false, "none", std::string(kSampleSnapshotId)};
  // Here the id alone does not decide: a restore point with this id but another summary stays.
  const SnapshotRecord sample_snap{kSampleSnapshotId,     kSampleAppId, kSampleSnapshotSummary, "e4",
                                   "2026-01-02 03:04:05", false};
  const SnapshotRecord other_snap{"snap_0123", "claude-code",         "Before installing Claude Code",
                                  "ab",        "2026-01-02 03:04:05", false};
  // The record and the restore point are judged separately. In bound_codex_record the app stays
  // while its sample point goes; in same_id_other_summary it is the other way round.
  struct Case {
    const char* name;
    std::optional<InstalledAppRecord> codex;
    std::vector<SnapshotRecord> snapshots;
    bool codex_kept;
    std::vector<std::string> kept_snapshots;
  } cases[] = {
      {"both_samples", sample_app, {sample_snap, other_snap}, false, {"snap_0123"}},
      {"sample_point_only", std::nullopt, {other_snap, sample_snap}, false, {"snap_0123"}},
      // The user's own runs changed the record: it is theirs now.
      {"bound_codex_record",
       InstalledAppRecord{true, true, true, "byok", std::string(kSampleSnapshotId)},
       {sample_snap},
       true,
       {}},
      {"real_codex_install",
       InstalledAppRecord{true, true, false, "none", std::string("snap_77")},
       {},
       true,
       {}},
      {"same_id_other_summary",
       sample_app,
       {SnapshotRecord{kSampleSnapshotId, kSampleAppId, "my own note", "e4", "2026-01-02 03:04:05", false}},
       false,
       {kSampleSnapshotId}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopState s = plain();
    // Present in every row to show that an unrelated app passes through unchanged.
    s.installed_apps["claude-code"] = {true, true, true, "tv4", std::string("snap_0123")};
    if (c.codex) s.installed_apps["codex-desktop"] = *c.codex;
    s.snapshots = c.snapshots;
    write_state(s);
    LoadedState loaded = relay_doctor::load_desktop_state(state_file());
    EXPECT_EQ(loaded.state.installed_apps.contains("codex-desktop"), c.codex_kept);
    EXPECT_EQ(loaded.state.installed_apps.at("claude-code"), s.installed_apps.at("claude-code"));
    std::vector<std::string> ids;
    for (const auto& r : loaded.state.snapshots) ids.push_back(r.snapshot_id);
    // Compares a list, so the order of the remaining points counts too. In the first two rows the
    // sample stands before and after the other point, with the same result.
    EXPECT_EQ(ids, c.kept_snapshots);
    // What was dropped stays dropped: the file itself no longer holds it.
    EXPECT_EQ(read_file(state_file()).find(kSampleSnapshotSummary) != std::string::npos,
              std::ranges::any_of(loaded.state.snapshots, [](const SnapshotRecord& r) {
                return r.summary == kSampleSnapshotSummary;
              }));
  }
}

TEST_F(StateFiles, FullRecordSurvivesSaveAndLoad) {
  DesktopState s = tv4::test::full_sample_state();
  s.byok_configured = false;  // keeps the relay refresh from recomputing the relay
  s.relay.reset();
  s.partner_mode = false;
  s.byok_needs_reentry = false;
  // The key leaves the record's file here and comes back from the vault in the load, so the final
  // comparison covers that detour as well.
  ASSERT_TRUE(save_desktop_state(s, state_file()));
  LoadedState loaded = relay_doctor::load_desktop_state(state_file());
  s.own_endpoint_tools.reset();
  // Taken from the loaded state because the load sets its own checks, so the sample's one check
  // would not match.
  s.doctor_checks = loaded.state.doctor_checks;
  EXPECT_EQ(loaded.state, s);
}

}  // namespace
