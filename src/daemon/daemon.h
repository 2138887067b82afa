// The three commands of veskd: up (prepare the host, then serve; refused before any step while
// another daemon answers on the socket or the pid file names a live veskd), down (stop a running
// daemon through its pid file) and status (ask the running daemon whether it answers).
#pragma once

#include "util/error.h"

namespace vesk::daemon {

inline constexpr const char* kPidFile = "/var/run/veskd.pid";

/// Turns on IPv4 forwarding and route_localnet (published ports answer on 127.0.0.1).
vesk::Status enableForwarding();

// The commands live apart so that the function Status does not hide the result type of the
// same name inside vesk::daemon.
namespace cli {
vesk::Status Up();
vesk::Status Down();
vesk::Status Status();
/// `veskd doctor`: the host report on standard output; fails when a check fails.
vesk::Status Doctor();
}  // namespace cli

}  // namespace vesk::daemon
