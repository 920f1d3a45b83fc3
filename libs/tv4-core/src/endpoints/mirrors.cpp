#include "endpoints/mirrors.hpp"

#include "text/text.hpp"

namespace tv4::endpoints {

MirrorSet select_mirrors(std::string_view region_text) {
  return select_mirrors(region_text, endpoint_settings());
}

MirrorSet select_mirrors(std::string_view region_text, const EndpointSettings& s) {
  const std::string text = text::ascii_lower(text::trim(region_text));
  if (text == "cn" || text == "zh" || text.starts_with("zh-") || text.starts_with("zh_")) {
    return MirrorSet{"cn", s.cn_npm_registry, s.cn_mirror_site + "/mirrors/node", s.vendor_download_root};
  }
  const bool ru = text == "ru" || text.starts_with("ru-") || text.starts_with("ru_");
  return MirrorSet{ru ? "ru" : "global", s.public_npm_registry, s.public_node_site + "/dist",
                   s.vendor_download_root};
}

}  // namespace tv4::endpoints
