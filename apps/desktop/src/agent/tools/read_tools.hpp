/*
 * Declares the folder listing, the name search and the dispatcher for read tool calls, with the
 * helpers they share. Functions that can fail on their arguments return a variant holding either
 * the value or a finished error object, to be returned as it is. A listing gathers its entries in
 * a ListingState that the caller passes from folder to folder.
 */
#pragma once
// The read-only agent tools and their single entry point. Every result, error
// or not, leaves through the result fitting.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/prepare/prepare.hpp"

namespace tv4::agent::tools::fs_tools {

bool wildcard_match(std::string_view pattern, std::string_view text);
bool deadline_passed(std::chrono::steady_clock::time_point deadline);
std::string normalize_path_key(std::string_view text);

// Shared by the calls that make up one listing: entries are appended, and the flags are set but
// not reset. `truncated` covers both a reached cap and a passed deadline.
struct ListingState {
  nlohmann::json entries = nlohmann::json::array();
  bool truncated = false;
  bool personal = false;
};

// `path` is the parent's canonical path plus the name; it still has to be resolved before use.
struct SubfolderItem {
  std::string name;
  std::string path;
};

std::vector<SubfolderItem> list_dir_entries(const agent::prepare::ResolvedPath& folder,
                                            std::string_view prefix,
                                            const std::optional<std::string>& pattern, std::size_t cap,
                                            const agent::prepare::ReadCallContext& context,
                                            ListingState& state);

}  // namespace tv4::agent::tools::fs_tools

namespace tv4::agent::tools::sys {
std::variant<agent::prepare::ResolvedPath, nlohmann::json> resolve_reveal_folder(
    std::string_view path, const agent::prepare::PathPolicy& policy);
}

namespace tv4::agent::tools {

std::variant<std::optional<std::string>, nlohmann::json> pattern_arg(const nlohmann::json& input,
                                                                     std::string_view name);
nlohmann::json list_dir(const nlohmann::json& input, const prepare::ReadCallContext& context);
nlohmann::json find_files(const nlohmann::json& input, const prepare::ReadCallContext& context);
nlohmann::json execute_read_tool(const cloud_client::ToolCall& call, const prepare::ReadCallContext& context);

}  // namespace tv4::agent::tools
