/*
 * Picks the npm registry, Node.js download site and vendor root for a region text, which is
 * trimmed and lower-cased first; unknown or empty text gets the global set.
 */
#include "blueprint/mirrors.hpp"

namespace tv4::blueprint {

namespace {

std::string normalise(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

MirrorSet select_mirrors(std::string_view region_text) {
  return select_mirrors(region_text, endpoint_settings());
}

MirrorSet select_mirrors(std::string_view region_text, const EndpointSettings& s) {
  const std::string text = normalise(region_text);
  // "zh-CN" is compared as "zh-cn" and matches. The separator is required, so "zhx" does not.
  if (text == "cn" || text == "zh" || text.starts_with("zh-") || text.starts_with("zh_")) {
    return MirrorSet{"cn", s.cn_npm_registry, s.cn_mirror_site + "/mirrors/node", s.vendor_download_root};
  }
  // The Russian region changes only the set's name; its addresses are the global ones.
  const bool ru = text == "ru" || text.starts_with("ru-") || text.starts_with("ru_");
  return MirrorSet{ru ? "ru" : "global", s.public_npm_registry, s.public_node_site + "/dist",
                   s.vendor_download_root};
}

}  // namespace tv4::blueprint
