#include "endpoints/mirrors.hpp"

#include <gtest/gtest.h>

namespace tv4::endpoints {
void PrintTo(const MirrorSet& m, std::ostream* os) {
  *os << m.region << " " << m.npm_registry << " " << m.node_dist << " " << m.asset_base;
}
}  // namespace tv4::endpoints

namespace {

using namespace tv4::endpoints;

TEST(SelectMirrors, RegionTable) {
  const EndpointSettings defaults;
  const MirrorSet cn{"cn", "https://registry.npmmirror.com", "https://npmmirror.com/mirrors/node",
                     "https://download.tolvane.com"};
  const MirrorSet global{"global", "https://registry.npmjs.org", "https://nodejs.org/dist",
                         "https://download.tolvane.com"};
  MirrorSet ru = global;
  ru.region = "ru";
  struct Case {
    const char* text;
    const MirrorSet& expected;
  };
  const Case cases[] = {
      {"cn", cn},         {"zh", cn},      {"zh-CN", cn},      {"  ZH_tw \t", cn},   {"CN", cn},
      {"ru", ru},         {"ru-RU", ru},   {"RU_ru", ru},      {"en", global},       {"", global},
      {"global", global}, {"zhx", global}, {"russia", global}, {"cn-north", global},
  };
  for (const auto& c : cases) EXPECT_EQ(select_mirrors(c.text, defaults), c.expected) << "'" << c.text << "'";
}

TEST(SelectMirrors, FollowsTheProcessSettings) {
  const EndpointSettings saved = endpoint_settings();
  set_endpoint_settings({.cn_npm_registry = "http://127.0.0.1:1/",
                         .cn_mirror_site = "http://127.0.0.1:5",
                         .public_npm_registry = "http://127.0.0.1:2//",
                         .public_node_site = "http://127.0.0.1:3",
                         .vendor_download_root = "http://127.0.0.1:4/"});
  EXPECT_EQ(select_mirrors("zh-CN"),
            (MirrorSet{"cn", "http://127.0.0.1:1", "http://127.0.0.1:5/mirrors/node", "http://127.0.0.1:4"}));
  EXPECT_EQ(select_mirrors("en"),
            (MirrorSet{"global", "http://127.0.0.1:2", "http://127.0.0.1:3/dist", "http://127.0.0.1:4"}));
  set_endpoint_settings(saved);
  EXPECT_EQ(select_mirrors("en").node_dist, "https://nodejs.org/dist");
}

}  // namespace
