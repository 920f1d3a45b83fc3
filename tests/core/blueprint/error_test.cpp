/*
 * Pins the exact user-visible text of ConfigEditorError, RuntimeError and BlueprintError. Each
 * table builds errors through their factories, stores the result of message() and compares it with
 * a literal. BlueprintError can also wrap the other two or an IoError, putting its own prefix
 * before the text of the cause. The last test checks that a wrapped cause can still be read as a
 * typed object and that formatting with fmt gives the prefixed text.
 */
#include "blueprint/error.hpp"

#include <gtest/gtest.h>

namespace {

using tv4::blueprint::BlueprintError;
using tv4::config_editor::ConfigEditorError;
using tv4::fsio::IoError;
using tv4::runtime::RuntimeError;

// The text is held as an owned string because the error that produced it is a temporary, gone once
// its row is built.
struct Case {
  std::string got;
  const char* expected;
};

TEST(CoreErrors, ConfigEditorMessages) {
  // Several factories take two or three strings in a row, so swapped arguments would still
  // compile. The rows use distinct values, such as "aa" for expected and "bb" for got, to make a
  // swap show up in the text.
  const Case cases[] = {
      {ConfigEditorError::io(tv4::fsio::IoError::custom(tv4::fsio::IoError::Kind::Other, "disk full"))
           .message(),
       "io error: disk full"},
      {ConfigEditorError::sqlite("locked").message(), "sqlite error: locked"},
      {ConfigEditorError::json("bad").message(), "json error: bad"},
      {ConfigEditorError::jsonc_parse("x at 1:2").message(), "jsonc parse error: x at 1:2"},
      {ConfigEditorError::toml_parse("t").message(), "toml parse error: t"},
      {ConfigEditorError::yaml_parse("y").message(), "yaml parse error: y"},
      {ConfigEditorError::invalid_patch_path("/a//b").message(), "invalid patch path '/a//b'"},
      {ConfigEditorError::snapshot_not_found("snap_1").message(), "snapshot not found: snap_1"},
      {ConfigEditorError::snapshot_file_missing("snap_1", "/f").message(),
       "snapshot snap_1 has no file '/f'"},
      {ConfigEditorError::invalid_digest("ABC").message(),
       "not a SHA-256 digest of 64 lowercase hex characters: 'ABC'"},
      {ConfigEditorError::rollback_verification("/f", "aa", "bb").message(),
       "rollback sha256 verification failed for '/f': expected aa, got bb"},
  };
  // EXPECT instead of ASSERT lets the loop go on, so one run reports every wrong row, and the
  // printed strings identify the row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CoreErrors, RuntimeMessages) {
  // Durations are printed as raw milliseconds, so 120000 stays "120000ms" and is not turned into
  // minutes. The errno rows rely on the platform's own wording, for example "Permission denied"
  // for EACCES. A message_only error gets no prefix at all.
  const Case cases[] = {
      {RuntimeError::spawn_failed("npm install", tv4::fsio::IoError::from_errno(ENOENT)).message(),
       "failed to spawn process 'npm install': No such file or directory"},
      {RuntimeError::timed_out(3001).message(), "process timed out after 3001ms"},
      {RuntimeError::no_progress(120000).message(),
       "process made no progress for 120000ms (no output, no disk activity)"},
      {RuntimeError::io(tv4::fsio::IoError::from_errno(EACCES)).message(), "io error: Permission denied"},
      {RuntimeError::invalid_shim_name("../x").message(), "invalid shim name '../x'"},
      {RuntimeError::message_only("plain text").message(), "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CoreErrors, BlueprintMessagesAndWrapping) {
  // Prefixes add up with each layer of wrapping. The ENOSPC row goes from IoError through
  // ConfigEditorError to BlueprintError and reads "config editor error: io error: ", then the
  // context, then the system text. An IoError wrapped directly gets just "io error: ". An exit
  // code of -1 is printed as it is, and runtime_unavailable joins its three parts with "; ".
  const Case cases[] = {
      {BlueprintError::signature_verification("bad sig").message(), "signature verification failed: bad sig"},
      {BlueprintError::blueprint_yaml("y").message(), "blueprint yaml parse error: y"},
      {BlueprintError::blueprint_json("j").message(), "blueprint json parse error: j"},
      {BlueprintError(
           ConfigEditorError::io(tv4::fsio::IoError::from_errno(ENOSPC, "failed to write /x/.tmpab12cd")))
           .message(),
       "config editor error: io error: failed to write /x/.tmpab12cd: No space left on device"},
      {BlueprintError(RuntimeError::message_only("plain")).message(), "runtime execution error: plain"},
      {BlueprintError(RuntimeError::timed_out(5)).message(),
       "runtime execution error: process timed out after 5ms"},
      {BlueprintError(tv4::fsio::IoError::from_errno(ENOENT)).message(),
       "io error: No such file or directory"},
      {BlueprintError::conflict("a", "b").message(), "blueprint conflict: 'a' conflicts with active 'b'"},
      {BlueprintError::asset_download("https://h/x", "HTTP 500 Internal Server Error").message(),
       "asset download failed from 'https://h/x': HTTP 500 Internal Server Error"},
      {BlueprintError::asset_sha256_mismatch("/f", "aa", "bb").message(),
       "asset sha256 mismatch for '/f': expected aa, got bb"},
      {BlueprintError::portable_binary_not_found("git").message(),
       "portable binary 'git' not found in sandbox or source path"},
      {BlueprintError::npm_install_failed("x@1", -1, "out").message(),
       "npm package installation failed for 'x@1' (exit=-1): out"},
      {BlueprintError::npm_install_stopped("x@1", "no progress").message(),
       "npm install of 'x@1' was stopped: no progress. Nothing was changed: the previous version, if any, is "
       "still installed"},
      {BlueprintError::runtime_unavailable("Node.js 22.16 or newer is needed", "none was found on PATH",
                                           "downloading one failed: offline")
           .message(),
       "Node.js 22.16 or newer is needed; none was found on PATH; downloading one failed: offline"},
      {BlueprintError::npm_install_not_started("x", "busy").message(),
       "npm install of 'x' was not started: busy"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(CoreErrors, WrappedCausesStayReachable) {
  // Initialising with "=" compiles only while the conversion from RuntimeError is implicit, which
  // the explicit constructor calls in the table above would not reveal.
  BlueprintError e = RuntimeError::no_progress(7);
  EXPECT_EQ(e.kind(), BlueprintError::Kind::Runtime);
  // Has to be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(e.runtime_error(), nullptr);
  EXPECT_EQ(e.runtime_error()->millis(), 7u);
  // The accessor for a cause of another type returns null, so callers must test the pointer or the
  // kind before using it.
  EXPECT_EQ(e.config_editor_error(), nullptr);
  EXPECT_EQ(fmt::format("{}", e),
            "runtime execution error: process made no progress for 7ms (no output, no disk activity)");
}

}  // namespace
