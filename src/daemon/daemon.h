// The three commands of veskd: up (prepare the host, then serve), down (stop a running daemon
// through its pid file) and status (ask the running daemon whether it answers). `up` refuses to
// start without root, and before any step while another daemon answers on the socket or the pid
// file names a live veskd; it opens the image libraries (api/libraries.h), turns on forwarding,
// makes the nat chain, sets the image store, the container roots and the volume store that exist
// to 0700 (whatever an earlier daemon left), cleans up what an earlier run left (cleanup.h), brings
// up the networks and their hosts files, listens again on the published TCP ports of the
// containers still running (container::AdoptListeners; a port it cannot take is a "Warning: "
// line), writes /var/run/veskd.pid and serves. `down` recognises the daemon as the process
// listening on the control socket (/proc/net/unix), else by "veskd up" in its arguments, never a
// container's init, and keeps socket and pid file when it refuses a live process.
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
