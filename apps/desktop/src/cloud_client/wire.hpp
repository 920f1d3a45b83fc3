#pragma once

// The JSON bodies of the cloud assistant, as they travel inside the sealed
// envelope. Writers keep the key order and leave absent values out; readers
// are strict: a missing required key, a repeated key or a wrong type makes
// the whole body invalid.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kb_store/search.hpp"

namespace tv4::cloud_client {

inline constexpr std::string_view kWireAppVersion = "0.14.2";
inline constexpr std::string_view kWireOs = "macos";

struct ChatHistoryTurn {
  std::string role;  // "user" or "assistant"
  std::string content;
  bool operator==(const ChatHistoryTurn&) const = default;
};

// The user's own relay and its matched preset, sent in partner mode.
struct ProviderContext {
  std::string mode = "partner";
  std::string relay_host;
  std::optional<std::string> anthropic_base;
  std::optional<std::string> openai_base;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_name;
  std::optional<std::string> docs_url;
  std::optional<std::string> support_url;
  bool operator==(const ProviderContext&) const = default;
};

struct Capabilities {
  std::uint8_t agent_tools = 0;
  std::vector<std::string> tools;
};

struct OsSummary {
  std::string os = std::string(kWireOs);
  std::string app_version = std::string(kWireAppVersion);
  std::vector<std::string> detected_tools;
};

struct CloudQuillTurnRequest {
  std::string session_token;
  std::string ui_lang;
  std::string intent_type;
  std::optional<std::string> target_app;
  std::string user_input;
  OsSummary os_summary;
  std::vector<ChatHistoryTurn> history;
  std::optional<ProviderContext> provider_context;
  // Written only as true, and only without a provider context.
  bool relay_context = false;
  std::optional<Capabilities> capabilities;
};

struct SessionInitRequest {
  std::string device_id_hash;
  std::string app_version = std::string(kWireAppVersion);
  std::string os_version = std::string(kWireOs);
  std::optional<std::string> desktop_session_token;
};

struct SessionInitResponse {
  std::string session_token;
  std::uint64_t expires_in = 86'400;
};

struct CloudKbReferenceWire : kb_store::KbLayers {
  std::string doc_id;
  std::string title;
  std::optional<std::string> blueprint_id;
  double rrf_score = 0.0;
  std::optional<std::string> source;
  std::optional<std::string> slug;
  std::optional<std::string> target_app;
};

struct SuggestedPcOp {
  std::string op_id;
  std::string label;
  std::string summary;
  nlohmann::json params;  // null when absent
  std::string risk = "safe";
  bool operator==(const SuggestedPcOp&) const = default;
};

struct CloudQuillTurnResponse {
  std::string reply;
  std::string action = "reply_only";
  std::vector<CloudKbReferenceWire> kb_references;
  std::vector<SuggestedPcOp> suggested_ops;
};

// Compact JSON bodies; the error is the writer's (text that is not UTF-8).
std::expected<std::string, std::string> write_turn_request(const CloudQuillTurnRequest& request);
std::expected<std::string, std::string> write_session_init_request(const SessionInitRequest& request);

// Readers of the opened reply bytes; the error is the reader's message.
std::expected<CloudQuillTurnResponse, std::string> read_turn_response(std::string_view body);
std::expected<SessionInitResponse, std::string> read_session_init_response(std::string_view body);

// Whether a document's target systems fit this machine (always macOS):
// "compatible", "os_mismatch", "version_mismatch", or none without targets.
std::optional<std::string> host_match(const std::optional<std::string>& version_warning,
                                      const std::vector<nlohmann::json>& applicable_targets);

// The first `max_chars` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);

std::vector<kb_store::KbSearchHit> kb_hits_from_references(std::vector<CloudKbReferenceWire> references);

}  // namespace tv4::cloud_client
