#pragma once

#include <string>
#include <string_view>

#include "endpoints/endpoint_settings.hpp"

namespace tv4::endpoints {

// The endpoints of one download region.
struct MirrorSet {
  std::string region;  // "cn", "ru" or "global"
  std::string npm_registry;
  std::string node_dist;
  std::string asset_base;

  bool operator==(const MirrorSet&) const = default;
};

// The region's endpoints under the process-wide endpoint settings.
MirrorSet select_mirrors(std::string_view region_text);
MirrorSet select_mirrors(std::string_view region_text, const EndpointSettings& settings);

}  // namespace tv4::endpoints
