/*
 * Tears down what the daemon set up, in a fixed order. It refuses unless it runs as root and no
 * daemon answers the ping. It then stops live containers, runs the start-up clean-up, and removes
 * each saved network's bridge with its ports and rules. Finally it drops the VESK jumps and chains
 * and restores route_localnet. After the refusal checks, failures are skipped or printed as
 * warnings, and TearDown still returns success.
 */
#include "daemon/teardown.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "container/container.h"
#include "container/record.h"
#include "container/stop.h"
#include "daemon/cleanup.h"
#include "daemon/localnet.h"
#include "daemon/socket.h"
#include "daemon/stop_all.h"
#include "global/socket.h"
#include "network/dns_servers.h"
#include "network/ip_command.h"
#include "network/iptables.h"
#include "network/iptables_client.h"
#include "network/manager.h"
#include "util/dir.h"
#include "util/files.h"
#include "util/io.h"

namespace vesk::daemon::cli {
namespace {

using namespace std::chrono_literals;

void Say(std::string_view line) {
  fmt::print("{}", line);
  std::fflush(stdout);
}

bool DaemonAnswers() {
  // A daemon counts only if it accepts within 1 s and answers exactly "pong". MSG_NOSIGNAL makes a
  // closed peer an error rather than SIGPIPE, and any failure lets teardown go ahead.
  auto conn = sockDial(global::RuntimeSocket(), 1000ms);
  if (!conn) return false;
  if (send(conn->get(), "ping", 4, MSG_NOSIGNAL) != 4) return false;
  char buf[16];
  const ssize_t n = io::Read(conn->get(), buf, sizeof buf);
  return n == 4 && std::string_view(buf, 4) == "pong";
}

// Every copy of a rule goes: an older version or a hand may have added one twice.
void DeleteRule(std::vector<std::string> rule) {
  rule.push_back("--wait");
  // Each successful -D removes one copy. The loop ends at the first failure, meaning no copy is
  // left, or after 8 deletions.
  for (int copies = 0; copies < 8 && network::RunIPTables(rule); ++copies) {
  }
}

void DeleteChains() {
  // The jumps go before -F and -X because iptables will not delete a chain that is still
  // referenced or not empty.
  DeleteRule({"-t", "nat", "-D", "PREROUTING", "-j", "VESK"});
  DeleteRule({"-t", "nat", "-D", "OUTPUT", "-j", "VESK"});
  DeleteRule({"-t", "filter", "-D", "INPUT", "-j", network::kLoopbackChain});
  for (const auto& [table, chain] :
       {std::pair<std::string, std::string>{"nat", "VESK"}, {"filter", network::kLoopbackChain}}) {
    IgnoreError(network::RunIPTables({"-t", table, "-F", chain, "--wait"}), "may be gone");
    IgnoreError(network::RunIPTables({"-t", table, "-X", chain, "--wait"}), "may be gone");
  }
}

void DeleteBridges() {
  auto manager = network::NewNetworkManager();
  if (!manager) return;
  auto nets = manager->ListNetworks();
  if (!nets) return;
  for (const auto& net : *nets) {
    Say(fmt::format("Teardown: removing bridge {}\n", net.name));
    for (const auto& port : network::ipcmd::BridgePorts(net.name))
      network::ipcmd::LinkDel(port);
    network::ipcmd::LinkDel(net.name);
    removeNetworkRules(net.name, net.subnet);
  }
}

}  // namespace

vesk::Status TearDown() {
  if (geteuid() != 0) return Fail(Error("veskd teardown must run as root"));
  if (DaemonAnswers()) {
    return Fail(
        Errorf("a daemon answers on {}: stop it first (veskd down)", global::RuntimeSocket()));
  }
  StopRunningContainers("Teardown");
  // What the stopped containers held: roots and their mounts, addresses, names, forwards.
  InitCleanUp();
  DeleteBridges();
  DeleteChains();
  if (auto restored = RestoreRouteLocalnet(); !restored) {
    fmt::print("Warning: {}\n", restored.error().message());
  }
  return {};
}

}  // namespace vesk::daemon::cli
