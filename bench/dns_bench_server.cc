// The network DNS server as the daemon runs it, for bench/dns_bench.sh: brings up vesk0 (bridge,
// rules, DNS on its gateway), gives the container "web" an address, prints "ready <gateway>
// <address>" and serves until its standard input closes. Run only inside the test sandbox.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "network/network.h"

int main() {
  using namespace vesk::network;
  if (const char* s = std::getenv("VESK_SANDBOXED"); s == nullptr || std::string(s) != "1") {
    fmt::print(stderr, "dns_bench_server: run inside tests/harness/sandbox\n");
    return 1;
  }
  auto mgr = NewNetworkManager();
  if (!mgr) {
    fmt::print(stderr, "dns_bench_server: {}\n", mgr.error().message());
    return 1;
  }
  if (auto up = mgr->EnsureDefaultNetwork(); !up) {
    fmt::print(stderr, "dns_bench_server: {}\n", up.error().message());
    return 1;
  }
  auto ip = NewIPAM(*mgr).AllocateIP(kDefaultNetwork, "bench-1", "web");
  if (!ip) {
    fmt::print(stderr, "dns_bench_server: {}\n", ip.error().message());
    return 1;
  }
  fmt::print("ready {} {}\n", mgr->GetNetwork(kDefaultNetwork)->gateway, *ip);
  std::fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  StopDNS(kDefaultNetwork);
  return 0;
}
