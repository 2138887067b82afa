// Stopping every running container without a daemon: the package's teardown does it before it
// releases what they held, and `veskd down` does it when the service manager stops the service
// because the machine shuts down. Containers keep running through an ordinary stop or restart of
// the service (the next daemon adopts them); at a shutdown nothing adopts them, and a first
// process without a handler for its stop signal ignores it (it is a PID namespace's init), so
// the manager's last sweep would wait its whole time-out for each before killing it.
#pragma once

#include <sys/types.h>

namespace vesk::daemon::cli {

/// Each running container gets its stop signal at once, then SIGKILL after the grace period:
/// all of them together, so the whole stop takes one grace period at most. Prints a line per
/// container ("<prefix>: stopping container <ID>").
void StopRunningContainers(const char* prefix);

/// Whether the init system is taking the machine down (systemd's state "stopping").
bool SystemStopping();

/// Waits up to a bound for the process to be gone; whether it is.
bool WaitGone(pid_t pid);

}  // namespace vesk::daemon::cli
