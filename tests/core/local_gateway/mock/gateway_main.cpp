// The gateway alone in front of one upstream, for the benchmark script:
//   tv4_gateway_runner <upstream base> [I/O threads]
// prints its port and its token, one a line, and serves until stdin closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "http/async.hpp"
#include "local_gateway/gateway.hpp"
#include "local_gateway/token.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <upstream base> [io threads]\n", argv[0]);
    return 2;
  }
  using namespace tv4;
  const std::string base = argv[1];
  http::RuntimeOptions rt;
  if (argc > 2) rt.io_threads = static_cast<unsigned>(std::stoul(argv[2]));
  http::Runtime runtime(rt);
  local_gateway::LocalGatewayConfig config;
  config.local_token = local_gateway::new_gateway_token();
  config.active_upstream =
      local_gateway::GatewayUpstream{"Bench", base, base + "/v1", "sk-bench", base + "/gemini", false};
  config.port = 0;
  const std::string token = config.local_token;
  auto gw = local_gateway::start(runtime, std::move(config));
  if (!gw) {
    std::fprintf(stderr, "%s\n", gw.error().message().c_str());
    return 1;
  }
  std::printf("%u\n%s\n", gw->port(), token.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
