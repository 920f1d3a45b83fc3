/*
 * Builds the one record that the reader, writer and persistence tests share. Its values are chosen
 * so that a member lost, reordered or badly escaped on the way changes the result. The golden
 * files and some literal strings in the tests repeat these values, so a change here has to be made
 * there too.
 */
#pragma once

#include "state/desktop_state.hpp"

namespace tv4::test {

// A record with every member set to something other than its default.
inline state::DesktopState full_sample_state() {
  state::DesktopState s;
  s.api_endpoints = {"https://relay.example/v1", "https://relay.example/api", "https://relay.example/openai"};
  s.masked_api_key = "sk-…1234";
  s.full_api_key = "sk-full-1234";
  s.byok_endpoint = "https://byok.example/v1";
  s.byok_configured = true;
  s.byok_anthropic_base = "https://byok.example";
  s.byok_openai_base = "https://byok.example/v1";
  s.partner_mode = true;
  s.relay = state::RelayInfo{
      "byok.example", "https://byok.example", "https://byok.example/v1",
      state::RelayProfile{"p1", "Provider", "https://p.example/docs", "https://p.example/help"}};
  // Written out but not read back, so tests that compare after a load reset it first.
  s.own_endpoint_tools = std::vector<std::string>{"claude-code", "codex"};
  s.byok_needs_reentry = true;
  s.legacy_migrated = true;
  s.account_email = "u@example.com";
  s.account_name = "Ünïcode 名前";
  // This flag and the next two default to true, so false is the value that shows they were carried
  // over. The three after them default to false.
  s.telemetry_enabled = false;
  s.agent_tools_read = false;
  s.agent_tools_change = false;
  s.agent_tools_command = true;
  s.agent_tools_notice_seen = true;
  s.first_run_done = true;
  s.declared_relay = "other";
  s.detected_runtimes = {"Node", "Git"};
  // Inserted before "aider", as the later apps and presets are also out of order, so sorted output
  // cannot come from insertion order. The two tools leave opposite optional members unset.
  s.detected_host_tools["zed"] = {"zed", true, "unconfigured", "/usr/bin/zed", std::nullopt};
  s.detected_host_tools["aider"] = {"aider", false, "baseurl", std::nullopt, "/home/u/.aider.conf.yml"};
  s.installed_apps["codex-desktop"] = {true, true, false, "none", "snap_1"};
  s.installed_apps["claude-code"] = {true, false, true, "byok", std::nullopt};
  s.enabled_presets["preset-b"] = "snap_b";
  s.enabled_presets["preset-a"] = "snap_a";
  // Mixes control characters with short escapes, ones without, a quote, a backslash, a slash and
  // 0x7f. The space before "end" matters: without it the "e" would be read as part of the hex
  // escape.
  s.snapshots.push_back({"snap_2", "claude-code", std::string("ctl:\x01\x1f\b\f\n\r\t\"\\/\x7f end"),
                         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                         "2026-01-31 09:05:00", true});
  // "snap_2" comes before "snap_1": the list must keep its order and not be sorted.
  s.snapshots.push_back({"snap_1", "codex-desktop", "first", "ab", "2026-01-30 08:00:00", false});
  s.doctor_checks.push_back(
      {"local-gateway", "本地网关", "Local gateway", "Шлюз", "ok", "正常", "Fine", "Норма"});
  return s;
}

}  // namespace tv4::test
