// route_localnet as the host had it: the daemon turns it on so that published ports answer on
// 127.0.0.1, and records the value it found before its first change, so that removing the
// package (veskd teardown) puts the host's own setting back. The record lives under
// /var/run/vesk: the kernel's value goes back to its default on a reboot, and so does the record.
#pragma once

#include "util/error.h"

namespace vesk::daemon {

inline constexpr const char* kRouteLocalnet = "/proc/sys/net/ipv4/conf/all/route_localnet";
inline constexpr const char* kRouteLocalnetRecord = "/var/run/vesk/route_localnet.before";

/// Records the current value unless a record exists already (a later start finds its own "1").
Status RecordRouteLocalnet();
/// Writes the recorded value back and removes the record; nothing happens without one.
Status RestoreRouteLocalnet();

}  // namespace vesk::daemon
