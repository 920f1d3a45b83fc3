#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_client/wire.hpp"
#include "kb_store/search.hpp"
#include "partner_mode/code_rewrite.hpp"
#include "state/desktop_state.hpp"

namespace tv4::partner_mode {

// The description of the user's relay that goes with a cloud turn in
// partner mode.
using ProviderContext = cloud_client::ProviderContext;

nlohmann::ordered_json to_json(const ProviderContext& ctx);

enum class JsonMode { Text, Code };

// A value of the same shape with its strings in partner form.
nlohmann::json rewrite_json_strings(const nlohmann::json& value, JsonMode mode,
                                    const PartnerRewriteContext& ctx);

// Hits shaped for the mode: partner mode (a relay is saved) drops denied
// guides and rewrites texts and artifacts; relay context drops denied guides
// and strips sales sentences; otherwise nothing changes.
std::vector<kb_store::KbSearchHit> filter_kb_hits(std::vector<kb_store::KbSearchHit> hits,
                                                  const std::optional<state::RelayInfo>& relay,
                                                  bool relay_context, std::string_view lang);

// Every optional value has passed the sharing checks.
std::optional<ProviderContext> provider_context(const state::DesktopState& state);

}  // namespace tv4::partner_mode

namespace tv4::kb_store {

// The hits whose guide the partner denylist withholds removed, order kept.
std::vector<KbSearchHit> drop_denied_hits(std::vector<KbSearchHit> hits);

}  // namespace tv4::kb_store
