// `veskd teardown`, run by the package's prerm when the package is removed, after the daemon has
// stopped (its containers were stopped through it while it ran): it stops the containers still
// running without a daemon, releases what they held (the start-up clean-up), deletes the bridges
// of the saved networks with their rules, the chains VESK and VESK-LOOPBACK, and puts
// route_localnet back as the host had it. Images, volumes and the network records stay, so a
// reinstall finds them. Not listed in the help: it is the package's step, not a user's.
#pragma once

#include "util/error.h"

namespace vesk::daemon::cli {

/// Refuses while a daemon answers on the socket; otherwise best effort, reporting on stdout.
vesk::Status TearDown();

}  // namespace vesk::daemon::cli
