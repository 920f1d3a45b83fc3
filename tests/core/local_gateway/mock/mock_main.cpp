// Stand-alone mock model upstream for the client-library test and the
// benchmark script: prints its port on the first line and serves until stdin
// closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "mock_upstream.hpp"

int main() {
  tv4::test::MockUpstream mock(tv4::test::model_api_reply, /*record=*/false);
  std::printf("%u\n", mock.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
