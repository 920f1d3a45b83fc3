#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "blueprints/manifest.hpp"
#include "digest/digest.hpp"
#include "runtime/process.hpp"
#include "seal/codec.hpp"
#include "seal/ed25519.hpp"
#include "seal/signed_envelope.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::seal::SigningKey;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

void write_pem(const fs::path& path, const SigningKey& key) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(key.seed().data()),
                                   key.seed().size()),
      &EVP_PKEY_free);
  ASSERT_TRUE(pkey);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  ASSERT_TRUE(f);
  ASSERT_EQ(PEM_write_PrivateKey(f.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
}

tv4::runtime::RunOutput run_signer(const fs::path& source, const fs::path& key, const fs::path& out) {
  tv4::runtime::CommandSpec cmd(TV4_CATALOGUE_SIGNER);
  cmd.arg(source.string()).arg(key.string()).arg(out.string());
  auto r = tv4::runtime::run_with_timeout(cmd, std::chrono::seconds(60));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : tv4::runtime::RunOutput{};
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().lexically_relative(dir).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Fixture {
  TempDir dir;
  SigningKey key = SigningKey::generate();
  fs::path source = dir / "catalogue";
  fs::path pem = dir / "key.pem";
  fs::path out = dir / "out";

  Fixture() {
    fs::create_directories(source / "templates/sub");
    write_pem(pem, key);
    write_file(source / "templates/sub/rules.md", "Räume auf.\n");
  }
};

const char* kCatalogue = R"({
  "schema_version": "2.1.0",
  "apps": [{"id": "tool", "actions": [
    {"type": "download_asset", "url": "https://example.com/t.tgz", "target_path": "~/t/",
     "archive_format": "tar.gz", "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"type": "download_asset", "winget_id": "Vendor.Tool"},
    {"type": "write_template_file", "path": "~/R.md", "template_rel": "templates/sub/rules.md"},
    {"type": "write_template_file", "path": "~/I.md", "template_rel": "inline.md"}]}],
  "templates": {"templates/sub/rules.md": {}, "inline.md": {"content_utf8": "inline"}}
})";

TEST(SignCatalogue, FillsTemplatesSignsAndWritesOnlyItsOutputs) {
  Fixture fx;
  write_file(fx.source / "catalogue.json", kCatalogue);
  const auto before = files_below(fx.dir.path());

  const auto run = run_signer(fx.source, fx.pem, fx.out);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto after = files_below(fx.dir.path());
  std::erase_if(after, [](const std::string& f) { return f.starts_with("out/"); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(files_below(fx.out),
            (std::vector<std::string>{"manifest_verifying_key.hex", "signed_manifest.json"}));

  const std::string key_hex = read_file(fx.out / "manifest_verifying_key.hex");
  EXPECT_EQ(key_hex, fx.key.verifying_key().hex() + "\n");
  const std::string envelope = read_file(fx.out / "signed_manifest.json");
  EXPECT_TRUE(envelope.ends_with("}\n"));

  auto m = tv4::blueprints::load_manifest_envelope(envelope, key_hex);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->key_id, "tv4-manifest-prod-2026-v1");
  const auto& steps = m->apps.at("tool").actions;
  EXPECT_EQ(std::get<tv4::blueprint::WriteTemplateFile>(steps[3].action.action).content, "Räume auf.\n");
  EXPECT_EQ(std::get<tv4::blueprint::WriteTemplateFile>(steps[4].action.action).content, "inline");

  // The template entries carry what the reader checks.
  auto parsed = tv4::json::parse_strict(envelope);
  ASSERT_TRUE(parsed);
  auto payload = tv4::seal::decode_signed_envelope(tv4::seal::read_signed_envelope(*parsed).value(),
                                                   fx.key.verifying_key());
  ASSERT_TRUE(payload);
  const auto templates = nlohmann::json::parse(*payload).at("templates");
  EXPECT_EQ(templates.at("templates/sub/rules.md"),
            (nlohmann::json{{"content_utf8", "Räume auf.\n"},
                            {"size_bytes", 12},
                            {"sha256", tv4::digest::sha256_hex("Räume auf.\n")}}));
  EXPECT_EQ(templates.at("inline.md"),
            (nlohmann::json{{"content_utf8", "inline"}, {"sha256", tv4::digest::sha256_hex("inline")}}));

  // Signatures are deterministic: a second run rewrites nothing, so the
  // program is not rebuilt.
  const auto stamp = fs::last_write_time(fx.out / "signed_manifest.json");
  ASSERT_EQ(run_signer(fx.source, fx.pem, fx.out).exit_code, 0);
  EXPECT_EQ(fs::last_write_time(fx.out / "signed_manifest.json"), stamp);
  EXPECT_EQ(read_file(fx.out / "signed_manifest.json"), envelope);
}

TEST(SignCatalogue, FailsTheBuildForWhatCouldNotRunSafely) {
  const std::string ok_download = R"({"type": "download_asset", "url": "https://example.com/a", "dest": "/a",
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})";
  struct Case {
    const char* what;
    std::string catalogue;
    std::string error;
  } cases[] = {
      {"download without sha256",
       R"({"apps": [{"id": "x", "actions": [)" + ok_download +
           R"(, {"type": "download_asset", "url": "https://example.com/b", "dest": "/b"}]}]})",
       "apps entry 'x', action 2: a download by URL needs a sha256 of 64 hexadecimal digits"},
      {"download with a null sha256",
       R"({"presets": [{"id": "p", "actions": [{"type": "download_asset", "url": "u", "sha256": null}]}]})",
       "presets entry 'p', action 1: a download by URL needs a sha256"},
      {"download with a short sha256",
       R"({"apps": [{"id": "x", "actions": [{"type": "download_asset", "url": "u", "sha256": "abc"}]}]})",
       "apps entry 'x', action 1: a download by URL needs a sha256"},
      {"missing template file", R"({"templates": {"templates/none.md": {}}})", "cannot read"},
      {"template outside the catalogue", R"({"templates": {"../key.pem": {}}})",
       "template key '../key.pem' is not a relative path inside the catalogue"},
      {"absolute template path", R"({"templates": {"/etc/hostname": {}}})",
       "template key '/etc/hostname' is not a relative path inside the catalogue"},
      {"stale template digest", R"({"templates": {"t": {"content_utf8": "x", "sha256": "00"}}})",
       "template 't': sha256 does not match its content"},
      {"repeated key", "{\"apps\": [{\"id\": \"x\",\n \"id\": \"y\"}]}",
       "key 'id' given more than once on line 2 column 2"},
      {"not JSON", "{\"apps\": [}", "on line 1 column 11"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    write_file(fx.source / "catalogue.json", c.catalogue);
    const auto run = run_signer(fx.source, fx.pem, fx.out);
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_NE(run.stderr_text.find(c.error), std::string::npos) << c.what << ": " << run.stderr_text;
    EXPECT_FALSE(fs::exists(fx.out)) << c.what;
  }
  // A download from a store needs no digest of ours.
  Fixture fx;
  write_file(fx.source / "catalogue.json",
             R"({"apps": [{"id": "x", "actions": [{"type": "download_asset", "msstore_id": "9X"}]}]})");
  EXPECT_EQ(run_signer(fx.source, fx.pem, fx.out).exit_code, 0);
}

TEST(SignCatalogue, RefusesAKeyThatIsNotEd25519) {
  Fixture fx;
  write_file(fx.source / "catalogue.json", "{}");
  write_file(fx.pem, std::string("-----BEGIN ") + "PRIVATE KEY-----\nAAAA\n-----END " + "PRIVATE KEY-----\n");
  const auto run = run_signer(fx.source, fx.pem, fx.out);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.stderr_text.find("is not an Ed25519 private key in PEM form"), std::string::npos);
}

// Unless a release passes its own key, the build signs with one made in its
// build tree; no private key is ever part of the sources.
TEST(SignCatalogue, TheBuildsKeyLivesInTheBuildTree) {
#ifndef TV4_CATALOGUE_KEY_GIVEN
  const fs::path key = fs::path(TV4_BINARY_DIR) / "catalogue-signing/ed25519-private.pem";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(tv4::test::file_mode(key), 0600u);
  EXPECT_NE(read_file(key).find("PRIVATE KEY"), std::string::npos);
#endif

  if (!fs::exists(fs::path(TV4_SOURCE_DIR) / ".git")) GTEST_SKIP() << "not a git checkout";
  tv4::runtime::CommandSpec grep("git");
  grep.arg("-C").arg(TV4_SOURCE_DIR).arg("grep").arg("-l").arg("-E").arg("BEGIN (ENCRYPTED )?PRIVATE KEY");
  auto found = tv4::runtime::run_with_timeout(grep, std::chrono::seconds(60));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->stdout_text, "") << "private keys among the tracked files";
  tv4::runtime::CommandSpec status("git");
  status.arg("-C").arg(TV4_SOURCE_DIR).arg("status").arg("--porcelain").arg("--untracked-files=all");
  auto changed = tv4::runtime::run_with_timeout(status, std::chrono::seconds(60));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->stdout_text.find(".pem"), std::string::npos) << changed->stdout_text;
}

}  // namespace
