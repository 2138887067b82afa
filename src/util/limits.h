// The open-file limit of a process that holds many descriptors (the daemon: DNS sockets,
// connections, log follows), and the one its children get back. The soft limit is raised to the
// hard one at start; every program started through the process runner, and a container's init,
// gets the soft limit found before, since programs that use select() break above 1024.
#pragma once

#include <sys/resource.h>

namespace vesk {

/// Raises the soft RLIMIT_NOFILE to the hard limit and keeps the value found for the children.
/// Once per process, before any thread starts; a failure leaves both as they were.
void RaiseOpenFileLimit();

/// The limit a child gets back, or null when RaiseOpenFileLimit did not change it. Only reads
/// memory, so a child between clone and exec may call it.
const rlimit* ChildOpenFileLimit();

}  // namespace vesk
