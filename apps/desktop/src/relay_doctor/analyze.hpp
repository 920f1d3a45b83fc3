/*
 * Declares the steps that turn relay settings, proxy definitions and a tool's environment into
 * findings. Small classifiers and lookups over single names, settings and URLs sit beside four
 * rule passes, which return nothing and report through the `findings` vector passed in last.
 * Inputs come in as const references or views, so that vector is the only caller data a pass can
 * change.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "own_endpoint/relay_settings.hpp"
#include "own_endpoint/tool_env.hpp"
#include "relay_doctor/model.hpp"
#include "relay_doctor/profile.hpp"
#include "relay_doctor/proxy.hpp"

namespace tv4::relay_doctor::analyze {

using profile::ProviderProfile;

inline constexpr std::string_view kTools[] = {"claude-code", "codex-cli"};
inline constexpr std::string_view kOfficialApiHosts[] = {"api.anthropic.com", "api.openai.com"};

enum class BaseStyle { None, Anthropic, Openai };

bool is_base_url_name(std::string_view name);
BaseStyle base_style(const own_endpoint::RelaySetting& s);
bool is_codex_env_key_name(std::string_view name);
bool is_tool_key(std::string_view tool, const own_endpoint::RelaySetting& s);
std::string var_label(std::string_view name);

// The flags hold no setting names, so position is their only link to `settings`. Reordering or
// filtering that vector afterwards makes a mask meaningless.
std::vector<bool> relevance_mask(const std::vector<own_endpoint::RelaySetting>& settings,
                                 const ProviderProfile& profile);
std::vector<own_endpoint::RelaySetting> relevant_settings(
    const std::vector<own_endpoint::RelaySetting>& settings, const ProviderProfile& profile);

// The raw pointer gives the caller no ownership; treat it as usable only while `definitions` stays
// alive and unmodified.
const own_endpoint::ProxyDefinition* find_definition(
    const std::vector<own_endpoint::ProxyDefinition>& definitions, const std::vector<std::string_view>& names,
    std::string_view tool, bool case_insensitive);
std::pair<const own_endpoint::ProxyDefinition*, const own_endpoint::ProxyDefinition*> tool_proxy_definitions(
    const std::vector<own_endpoint::ProxyDefinition>& definitions, std::string_view tool,
    std::string_view base, bool case_insensitive);

// Tuples compare left to right, so the first flag outweighs the number and the number outweighs
// the last flag: (false, 5, true) sorts before (true, 0, false).
std::tuple<bool, int, bool> key_rank(const own_endpoint::RelaySetting& s);
std::optional<std::string> protocol_path(std::string_view url);

void push_unique(std::vector<Finding>& findings, Finding finding);

void credential_rules(std::string_view tool, const std::vector<own_endpoint::RelaySetting>& relevant,
                      const ProviderProfile& profile, const own_endpoint::ToolEnv& env,
                      std::vector<Finding>& findings);
// Takes the full settings list plus a mask, so both arguments must describe the same vector in the
// same order.
void format_rules(const std::vector<own_endpoint::RelaySetting>& settings, const std::vector<bool>& relevant,
                  const ProviderProfile& profile, std::vector<Finding>& findings);
void proxy_state_rules(const std::vector<own_endpoint::ProxyDefinition>& definitions,
                       const LocalProxyState& state, const own_endpoint::ToolEnv& env,
                       const ProviderProfile& profile,
                       const std::vector<own_endpoint::RelaySetting>& settings,
                       std::vector<Finding>& findings);
void codex_rules(const own_endpoint::ToolEnv& env, const std::vector<own_endpoint::RelaySetting>& settings,
                 const ProviderProfile& profile, std::vector<Finding>& findings);

}  // namespace tv4::relay_doctor::analyze
