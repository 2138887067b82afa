// The init of a container whose VeskFile says INIT on. Process 1 of a PID namespace gets no
// signal it has no handler for, so a program that installs none (busybox sleep, most node or
// python programs) as process 1 outlives every stop signal until the kill at the end of the
// grace period, and orphans re-parented to it stay zombies unless it waits for them. Here
// process 1 forks: the child goes on to become the start script, and process 1 stays behind as a
// small init that passes the stop and terminal signals on to that child, reaps every process
// that ends in the namespace, and ends with the child's status as a shell reports it (the code,
// or 128 plus the signal, since process 1 cannot end itself by a signal). When it ends, the
// kernel kills whatever else still runs in the namespace.
//
// This runs only in veskd executed as the init (the fork would otherwise happen in the clone
// that shares the daemon's memory, which must exec before the daemon's thread goes on), after
// the root steps and before the script's exec.
#pragma once

#include <sys/types.h>

namespace vesk::container {

/// The marker in the init's environment that selects this mode.
inline constexpr const char* kInitChildMarker = "_VESK_INIT_CHILD";

/// Forks. Returns 0 in the child (which then executes the script with the signal mask it had),
/// -1 with errno when the fork failed; in process 1 it does not return.
pid_t BecomeInitOfChild() noexcept;

}  // namespace vesk::container
