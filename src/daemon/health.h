// The heartbeat: while the server runs, one health record a cycle (every 5 seconds) as a JSON line
// on standard output. Each check looks at the live system (the bridge vesk0, ip_forward, the nat
// chain VESK and its jumps, the control socket and its server); nothing is kept between cycles.
#pragma once

#include <chrono>
#include <string>

namespace vesk::daemon {

inline constexpr int kHealthy = 200;
inline constexpr int kUnhealthy = 500;
inline constexpr std::chrono::seconds kHeartbeatInterval{5};

struct healthStatus {
  std::string Time;  // local "15:04:05"
  int Bridge = kUnhealthy;
  int IPForward = kUnhealthy;
  int NAT = kUnhealthy;
  int Socket = kUnhealthy;
  int Daemon = kUnhealthy;
};

/// The record as one compact JSON object, keys time, bridge, ip_forward, nat, socket, daemon.
std::string EncodeHealth(const healthStatus& status);

/// Runs for ever: sleep, check, print. The pause is kHeartbeatInterval unless the test setting
/// VESK_HEARTBEAT_MS (milliseconds) asks for another.
[[noreturn]] void startHeartbeat();

healthStatus checkSystemHealth();
int checkBridge();
int checkIPForward();
int checkNAT();
int checkSocket();
int checkDaemon();

}  // namespace vesk::daemon
